// Azure DNS: a client-credentials token from the identity platform, then the management API's TXT record
// sets. A PUT replaces the whole set, so values are merged in and taken out one at a time.
#include <algorithm>

#include "acme/providers/json_access.h"
#include "acme/providers/names.h"
#include "acme/providers/vendors.h"
#include "base/text.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;

constexpr char kApiVersion[] = "2018-05-01";

class Azure : public CheckableProvider {
 public:
  Azure(const DnsCredentials& c, VendorOptions o)
      : sub_(CredentialValue(c, "subscription_id")), rg_(CredentialValue(c, "resource_group")),
        client_id_(CredentialValue(c, "client_id")), secret_(CredentialValue(c, "client_secret")),
        tenant_(CredentialValue(c, "tenant_id")), zone_(CredentialValue(c, "zone_name")), o_(std::move(o)),
        client_(o_.Outgoing) {}

  std::chrono::seconds PropagationTimeout() const override { return o_.Propagation.Timeout; }
  std::chrono::seconds PollingInterval() const override { return o_.Propagation.Interval; }

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    return change(domain, DNS01Value(key_auth), true);
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    return change(domain, DNS01Value(key_auth), false);
  }
  // The token is the sign-in. A zone named in the credentials must hold the record and is read; otherwise it
  // is found in the resource group's list.
  base::Result<std::string> CheckZone(const std::string& domain) override {
    auto record = vendor::LocateChallenge("azuredns", domain, vendor::ResolverOptions(o_), o_.Deadline);
    if (!record) return base::Fail(record.error());
    auto token = accessToken();
    if (!token) return base::Fail(token.error());
    auto zone = findZone(*token, record->ZoneSearch);
    if (!zone || zone_.empty()) return zone;
    const std::string name = base::ToLowerASCII(record->Name), lower_zone = base::ToLowerASCII(*zone);
    if (name != lower_zone && !name.ends_with("." + lower_zone)) {
      return base::Fail(base::Error("azuredns: " + record->Name + " 不在DNS区域 " + *zone + " 中", &kCheckNoZone));
    }
    auto read = call(*token, "GET", zonesPath() + "/" + net::PercentEncode(*zone) + "?api-version=" + kApiVersion, "",
                     false);
    if (!read) return base::Fail(read.error());
    return zone;
  }

 private:
  base::Status change(const std::string& domain, const std::string& value, bool add) {
    auto record = vendor::LocateChallenge("azuredns", domain, vendor::ResolverOptions(o_));
    if (!record) return base::Fail(record.error());
    auto token = accessToken();
    if (!token) return base::Fail(token.error());
    auto zone = findZone(*token, record->ZoneSearch);
    if (!zone) return base::Fail(zone.error());
    std::string url = zonesPath() + "/" + net::PercentEncode(*zone) + "/TXT/" +
                      net::PercentEncode(vendor::RelativeName(record->Name, *zone)) + "?api-version=" + kApiVersion;
    auto current = call(*token, "GET", url, "", true);
    if (!current) return base::Fail(current.error());
    std::vector<std::string> values;
    const OrderedJson* recs = vendor::Path(*current, {"properties", "TXTRecords"});
    if (recs && recs->is_array()) {
      for (const OrderedJson& r : *recs) {
        const OrderedJson* v = Member(r, "value");
        if (!v || !v->is_array()) continue;
        std::string joined;
        for (const OrderedJson& part : *v) joined += Str(&part);
        values.push_back(joined);
      }
    }
    auto it = std::find(values.begin(), values.end(), value);
    if (add) {
      if (it != values.end()) return {};
      values.push_back(value);
    } else {
      if (it == values.end()) return {};
      values.erase(it);
      if (values.empty()) {
        auto del = call(*token, "DELETE", url, "", false);
        if (!del) return base::Fail(del.error());
        return {};
      }
    }
    OrderedJson txt = OrderedJson::array();
    for (const std::string& v : values) txt.push_back({{"value", OrderedJson::array({v})}});
    OrderedJson body = {{"properties", {{"TTL", 60}, {"TXTRecords", txt}}}};
    auto put = call(*token, "PUT", url, body.dump(), false);
    if (!put) return base::Fail(put.error());
    return {};
  }

  std::string zonesPath() const {
    return "/subscriptions/" + net::PercentEncode(sub_) + "/resourceGroups/" + net::PercentEncode(rg_) +
           "/providers/Microsoft.Network/dnsZones";
  }

  // The longest zone of the resource group that holds search. The list comes in pages joined by "nextLink";
  // only its path and query are followed, on our own base address, so the token never goes anywhere else.
  base::Result<std::string> findZone(const std::string& token, const std::string& search) {
    if (!zone_.empty()) return zone_;
    std::vector<std::string> names;
    std::string path = zonesPath() + "?api-version=" + kApiVersion;
    for (int page = 0; page < 1000 && !path.empty(); ++page) {
      auto list = call(token, "GET", path, "", false);
      if (!list) return base::Fail(list.error());
      if (const OrderedJson* value = Member(*list, "value"); value && value->is_array()) {
        for (const OrderedJson& z : *value) names.push_back(Str(z, "name"));
      }
      path = LocalPart(Str(*list, "nextLink"));
    }
    for (const std::string& cand : vendor::ZoneCandidates(search)) {
      for (const std::string& name : names) {
        if (base::ToLowerASCII(name) == cand) return name;
      }
    }
    return base::Fail(base::Error("azuredns: 找不到 " + search + " 所在的DNS区域", &kCheckNoZone));
  }

  // "/path?query" of an absolute address ("" for none).
  static std::string LocalPart(const std::string& link) {
    size_t scheme = link.find("://");
    if (scheme == std::string::npos) return link.starts_with("/") ? link : "";
    size_t slash = link.find('/', scheme + 3);
    return slash == std::string::npos ? "" : link.substr(slash);
  }

  base::Result<std::string> accessToken() {
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = o_.AuthBase + "/" + net::PercentEncode(tenant_) + "/oauth2/v2.0/token";
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.Body = "client_id=" + net::PercentEncode(client_id_) + "&client_secret=" + net::PercentEncode(secret_) +
               "&grant_type=client_credentials&scope=" + net::PercentEncode("https://management.azure.com/.default");
    auto resp = vendor::Send("azuredns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = vendor::ParseReply("azuredns", *resp);
    if (!j) return base::Fail(j.error());
    std::string token = Str(*j, "access_token");
    if (!vendor::Is2xx(*resp) || token.empty()) {
      std::string msg = Str(*j, "error_description");
      if (msg.empty()) msg = Str(*j, "error");
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      // The identity platform refuses a wrong secret, client or tenant (invalid_client, unauthorized_client,
      // invalid_request) with 400 or 401.
      return base::Fail(vendor::Refusal("azuredns: 获取访问令牌失败 (HTTP " + std::to_string(resp->Status) + "): " + msg,
                                        resp->Status));
    }
    return token;
  }

  // absent_ok: a 404 reads as an empty object (a record set that does not exist yet).
  base::Result<OrderedJson> call(const std::string& token, const std::string& method, const std::string& path,
                                 std::string body, bool absent_ok) {
    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path;
    req.Body = std::move(body);
    req.Headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"},
                   {"Content-Type", "application/json"}};
    auto resp = vendor::Send("azuredns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (absent_ok && resp->Status == 404) return OrderedJson::object();
    if (!vendor::Is2xx(*resp)) {
      std::string msg = vendor::BodySnippet(resp->Body);
      if (auto j = base::ParseJSON(resp->Body); j && vendor::Path(*j, {"error", "message"})) {
        msg = Str(*vendor::Path(*j, {"error"}), "code") + ": " + Str(*vendor::Path(*j, {"error"}), "message");
      }
      // 401 a token the management API refuses, 403 AuthorizationFailed (no role on the scope), 404 a
      // subscription, resource group or zone that does not exist.
      const base::ErrorKind* kind = resp->Status == 403 ? &kCheckForbidden
                                    : resp->Status == 404 ? &kCheckNoZone
                                                          : nullptr;
      return base::Fail(vendor::Refusal("azuredns: HTTP " + std::to_string(resp->Status) + ": " + msg, resp->Status, kind));
    }
    if (base::TrimSpace(resp->Body).empty()) return OrderedJson::object();
    return vendor::ParseReply("azuredns", *resp);
  }

  std::string sub_, rg_, client_id_, secret_, tenant_, zone_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewAzuredns(const DnsCredentials& c, const VendorOptions& o) {
  std::string missing;
  for (const char* k : {"subscription_id", "resource_group", "client_id", "client_secret", "tenant_id"}) {
    if (CredentialValue(c, k).empty()) missing += (missing.empty() ? "" : ", ") + std::string(k);
  }
  if (!missing.empty()) return base::Fail("azuredns: 缺少凭证: " + missing);
  return std::make_unique<Azure>(c, o);
}

}  // namespace acme
