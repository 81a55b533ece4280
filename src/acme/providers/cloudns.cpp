// ClouDNS: form-posted methods answering JSON with "status"; the API user's auth-id or a sub-user's
// sub-auth-id, with the password. Parameters go in the body so the password never appears in a URL.
#include "acme/providers/common.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;
using Params = std::vector<std::pair<std::string, std::string>>;

class Cloudns : public DnsProvider {
 public:
  Cloudns(const Credentials& c, VendorOptions o)
      : id_(Get(c, "auth_id")), sub_id_(Get(c, "sub_auth_id")), password_(Get(c, "auth_password")),
        o_(std::move(o)), client_(o_.outgoing) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string host = RelativeName(ChallengeName(domain), *zone);
    auto r = call("dns/add-record.json", {{"domain-name", *zone}, {"record-type", "TXT"}, {"host", host},
                                          {"record", DNS01Value(key_auth)}, {"ttl", "60"}});
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string host = RelativeName(ChallengeName(domain), *zone), value = DNS01Value(key_auth);
    auto list = call("dns/records.json", {{"domain-name", *zone}, {"host", host}, {"type", "TXT"}});
    if (!list) return base::Fail(list.error());
    if (!list->is_object()) return {};  // an empty list comes back as []
    for (auto it = list->begin(); it != list->end(); ++it) {
      const OrderedJson& rec = it.value();
      if (Str(rec, "type") != "TXT" || Str(rec, "host") != host || Str(rec, "record") != value) continue;
      std::string id = Str(rec, "id");
      if (id.empty()) id = it.key();
      auto del = call("dns/delete-record.json", {{"domain-name", *zone}, {"record-id", id}});
      if (!del) return base::Fail(del.error());
      return {};
    }
    return {};
  }

 private:
  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      auto r = call("dns/get-zone-info.json", {{"domain-name", cand}}, true);
      if (!r) return base::Fail(r.error());
      if (Str(*r, "status") != "Failed" && Str(*r, "name") == cand) return cand;
    }
    return base::Fail("cloudns: 找不到 " + domain + " 所在的DNS区域");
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
    req.method = "POST";
    req.url = o_.api_base + "/" + method;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    for (const auto& [k, v] : params) {
      if (!req.body.empty()) req.body += "&";
      req.body += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
    auto resp = Send("cloudns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = ParseReply("cloudns", *resp);
    if (!j) return j;
    bool failed = Str(*j, "status") == "Failed";
    bool auth_failed = Str(*j, "statusDescription").find("auth") != std::string::npos;
    if (!Is2xx(*resp) || (failed && (!soft_fail || auth_failed))) {
      std::string msg = Str(*j, "statusDescription");
      if (msg.empty()) msg = BodySnippet(resp->body);
      return base::Fail("cloudns: " + msg);
    }
    return j;
  }

  std::string id_, sub_id_, password_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewCloudns(const Credentials& c, const VendorOptions& o) {
  if ((vendor::Get(c, "auth_id").empty() && vendor::Get(c, "sub_auth_id").empty()) ||
      vendor::Get(c, "auth_password").empty()) {
    return base::Fail("cloudns: 缺少Auth ID（或Sub Auth ID）或Auth Password");
  }
  return std::make_unique<Cloudns>(c, o);
}

}  // namespace acme
