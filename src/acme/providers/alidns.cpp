// Alibaba Cloud DNS: RPC-style actions signed with HMAC-SHA1 over the sorted, RFC 3986-encoded parameters.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/signing.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"
#include "base/base64.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;
using Params = std::vector<std::pair<std::string, std::string>>;

// Alibaba Cloud's common error codes: the key or the signature refused, or the key valid but not allowed
// (RAM policy, risk control, an unverified account).
const base::ErrorKind* aliRefusalKind(const std::string& code) {
  if (code.starts_with("InvalidAccessKeyId") || code == "SignatureDoesNotMatch" || code == "IncompleteSignature") {
    return &kCheckRejected;
  }
  if (code.starts_with("Forbidden") || code.starts_with("Forbedden") || code == "ActionUnauthorized") {
    return &kCheckForbidden;
  }
  return nullptr;
}

class Alidns : public ZoneTxtProvider<std::string> {
 public:
  Alidns(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("alidns", "域名", o), id_(CredentialValue(c, "access_key_id")),
        secret_(CredentialValue(c, "access_key_secret")), o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    auto r = call("DescribeDomains", {{"KeyWord", candidate}, {"SearchMode", "EXACT"}, {"PageSize", "100"}});
    if (!r) return base::Fail(r.error());
    const OrderedJson* domains = vendor::Path(*r, {"Domains", "Domain"});
    if (!domains || !domains->is_array()) return std::nullopt;
    for (const OrderedJson& d : *domains) {
      if (Str(d, "DomainName") == candidate) return candidate;
    }
    return std::nullopt;
  }

  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    auto r = call("AddDomainRecord", {{"DomainName", zone}, {"RR", vendor::RelativeName(name, zone)},
                                      {"Type", "TXT"}, {"Value", value}, {"TTL", "600"}});
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string rr = vendor::RelativeName(name, zone);
    // The name may hold more records than a page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = call("DescribeSubDomainRecords", {{"SubDomain", name}, {"DomainName", zone},
                                                    {"Type", "TXT"}, {"PageSize", "100"},
                                                    {"PageNumber", std::to_string(page)}});
      if (!list) return base::Fail(list.error());
      const OrderedJson* records = vendor::Path(*list, {"DomainRecords", "Record"});
      if (!records || !records->is_array() || records->empty()) break;
      for (const OrderedJson& rec : *records) {
        if (Str(rec, "Type") != "TXT" || Str(rec, "RR") != rr || Str(rec, "Value") != value) continue;
        auto del = call("DeleteDomainRecord", {{"RecordId", Str(rec, "RecordId")}});
        if (!del) return base::Fail(del.error());
        return {};
      }
      const OrderedJson* total = Member(*list, "TotalCount");
      if (!total || !total->is_number_integer() || page * 100 >= total->get<int64_t>()) break;
    }
    return {};
  }

  base::Result<OrderedJson> call(const std::string& action, Params params) const {
    params.insert(params.end(), {{"Action", action},
                                 {"Version", "2015-01-09"},
                                 {"Format", "JSON"},
                                 {"AccessKeyId", id_},
                                 {"SignatureMethod", "HMAC-SHA1"},
                                 {"SignatureVersion", "1.0"},
                                 {"SignatureNonce", vendor::NewUUID()},
                                 {"Timestamp", vendor::ExtendedISODate()}});
    std::string query = vendor::CanonicalQuery(params);
    std::string to_sign = "POST&%2F&" + net::PercentEncode(query);
    std::string signature = base::Base64Encode(base::HmacSHA1(secret_ + "&", to_sign));
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = o_.APIBase + "/";
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.Body = query + "&Signature=" + net::PercentEncode(signature);
    auto resp = vendor::Send("alidns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = vendor::ParseReply("alidns", *resp);
    if (!j) return j;
    if (!vendor::Is2xx(*resp) || Member(*j, "Code")) {
      std::string code = Str(*j, "Code"), msg = Str(*j, "Message");
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      return base::Fail(vendor::Refusal("alidns: " + action + " 失败 (HTTP " + std::to_string(resp->Status) +
                                            "): " + code + (code.empty() ? "" : ": ") + msg,
                                        resp->Status, aliRefusalKind(code)));
    }
    return j;
  }

  std::string id_, secret_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewAlidns(const DnsCredentials& c, const VendorOptions& o) {
  if (CredentialValue(c, "access_key_id").empty() || CredentialValue(c, "access_key_secret").empty()) {
    return base::Fail("alidns: 缺少AccessKey ID或AccessKey Secret");
  }
  return std::make_unique<Alidns>(c, o);
}

}  // namespace acme
