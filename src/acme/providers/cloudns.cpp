// ClouDNS: form-posted methods answering JSON with "status"; the API user's auth-id or a sub-user's
// sub-auth-id, with the password. Parameters go in the body so the password never appears in a URL.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Str;
using Params = std::vector<std::pair<std::string, std::string>>;

class Cloudns : public ZoneTxtProvider<std::string> {
 public:
  Cloudns(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("cloudns", "DNS区域", o), id_(CredentialValue(c, "auth_id")),
        sub_id_(CredentialValue(c, "sub_auth_id")), password_(CredentialValue(c, "auth_password")),
        o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    auto r = call("dns/get-zone-info.json", {{"domain-name", candidate}}, true);
    if (!r) return base::Fail(r.error());
    if (Str(*r, "status") != "Failed" && Str(*r, "name") == candidate) return candidate;
    return std::nullopt;
  }

  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string host = vendor::RelativeName(name, zone);
    auto r = call("dns/add-record.json", {{"domain-name", zone}, {"record-type", "TXT"}, {"host", host},
                                          {"record", value}, {"ttl", "60"}});
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string host = vendor::RelativeName(name, zone);
    auto list = call("dns/records.json", {{"domain-name", zone}, {"host", host}, {"type", "TXT"}});
    if (!list) return base::Fail(list.error());
    if (!list->is_object()) return {};  // an empty list comes back as []
    for (auto it = list->begin(); it != list->end(); ++it) {
      const OrderedJson& rec = it.value();
      if (Str(rec, "type") != "TXT" || Str(rec, "host") != host || Str(rec, "record") != value) continue;
      std::string id = Str(rec, "id");
      if (id.empty()) id = it.key();
      auto del = call("dns/delete-record.json", {{"domain-name", zone}, {"record-id", id}});
      if (!del) return base::Fail(del.error());
      return {};
    }
    return {};
  }

  // soft_fail: a "Failed" status is returned as the reply instead of an error (a zone lookup miss).
  base::Result<OrderedJson> call(const std::string& method, Params params, bool soft_fail = false) const {
    if (!sub_id_.empty()) {
      params.insert(params.begin(), {"sub-auth-id", sub_id_});
    } else {
      params.insert(params.begin(), {"auth-id", id_});
    }
    params.insert(params.begin() + 1, {"auth-password", password_});
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = o_.APIBase + "/" + method;
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.Body = vendor::FormBody(params);
    auto resp = vendor::Send("cloudns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = vendor::ParseReply("cloudns", *resp);
    if (!j) return j;
    bool failed = Str(*j, "status") == "Failed";
    bool auth_failed = Str(*j, "statusDescription").find("auth") != std::string::npos;
    if (!vendor::Is2xx(*resp) || (failed && (!soft_fail || auth_failed))) {
      std::string msg = Str(*j, "statusDescription");
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      return base::Fail(vendor::Refusal("cloudns: " + msg, resp->Status));
    }
    return j;
  }

  std::string id_, sub_id_, password_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewCloudns(const DnsCredentials& c, const VendorOptions& o) {
  if ((CredentialValue(c, "auth_id").empty() && CredentialValue(c, "sub_auth_id").empty()) ||
      CredentialValue(c, "auth_password").empty()) {
    return base::Fail("cloudns: 缺少Auth ID（或Sub Auth ID）或Auth Password");
  }
  return std::make_unique<Cloudns>(c, o);
}

}  // namespace acme
