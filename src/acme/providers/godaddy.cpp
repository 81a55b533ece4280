// GoDaddy Domains API v1: TXT values appended with PATCH; removing one value rewrites the remaining set.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"
#include "base/text.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;

class Godaddy : public ZoneTxtProvider<std::string> {
 public:
  Godaddy(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("godaddy", "域名", o),
        auth_("sso-key " + CredentialValue(c, "api_key") + ":" + CredentialValue(c, "api_secret")),
        o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    net::HttpRequest req;
    req.URL = o_.APIBase + "/v1/domains/" + net::PercentEncode(candidate);
    req.Headers = {{"Authorization", auth_}, {"Accept", "application/json"}};
    auto resp = vendor::Send("godaddy", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (resp->Status == 404) return std::nullopt;
    if (!vendor::Is2xx(*resp)) return base::Fail(refusal(*resp));
    return candidate;
  }

  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    OrderedJson body = OrderedJson::array();
    body.push_back({{"type", "TXT"}, {"name", vendor::RelativeName(name, zone)},
                    {"data", value}, {"ttl", 600}});
    auto r = call("PATCH", "/v1/domains/" + net::PercentEncode(zone) + "/records", body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string path = "/v1/domains/" + net::PercentEncode(zone) + "/records/TXT/" +
                       net::PercentEncode(vendor::RelativeName(name, zone));
    auto list = call("GET", path, "");
    if (!list) return base::Fail(list.error());
    if (!list->is_array()) return base::Fail("godaddy: 无法解析的记录列表");
    OrderedJson keep = OrderedJson::array();
    bool found = false;
    for (const OrderedJson& rec : *list) {
      if (!found && Str(rec, "data") == value) {
        found = true;
        continue;
      }
      const OrderedJson* ttl = Member(rec, "ttl");
      keep.push_back({{"data", Str(rec, "data")}, {"ttl", ttl && ttl->is_number() ? *ttl : OrderedJson(600)}});
    }
    if (!found) return {};
    auto r = keep.empty() ? call("DELETE", path, "") : call("PUT", path, keep.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  // 401 UNABLE_TO_AUTHENTICATE refuses the key; 403 ACCESS_DENIED ("Authenticated user is not allowed
  // access") is an account the API is closed to.
  static base::Error refusal(const net::HttpResponse& resp) {
    std::string msg = vendor::BodySnippet(resp.Body);
    if (auto j = base::ParseJSON(resp.Body); j && !Str(*j, "message").empty()) {
      msg = Str(*j, "code") + ": " + Str(*j, "message");
    }
    return vendor::Refusal("godaddy: HTTP " + std::to_string(resp.Status) + ": " + msg, resp.Status,
                           resp.Status == 403 ? &kCheckForbidden : nullptr);
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path;
    req.Body = std::move(body);
    req.Headers = {{"Authorization", auth_}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
    auto resp = vendor::Send("godaddy", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!vendor::Is2xx(*resp)) return base::Fail(refusal(*resp));
    if (base::TrimSpace(resp->Body).empty()) return OrderedJson::object();
    return vendor::ParseReply("godaddy", *resp);
  }

  std::string auth_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewGodaddy(const DnsCredentials& c, const VendorOptions& o) {
  if (CredentialValue(c, "api_key").empty() || CredentialValue(c, "api_secret").empty()) {
    return base::Fail("godaddy: 缺少API Key或API Secret");
  }
  return std::make_unique<Godaddy>(c, o);
}

}  // namespace acme
