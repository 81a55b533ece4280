// GoDaddy Domains API v1: TXT values appended with PATCH; removing one value rewrites the remaining set.
#include "acme/providers/common.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;

class Godaddy : public DnsProvider {
 public:
  Godaddy(const Credentials& c, VendorOptions o)
      : auth_("sso-key " + Get(c, "api_key") + ":" + Get(c, "api_secret")), o_(std::move(o)), client_(o_.outgoing) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    OrderedJson body = OrderedJson::array();
    body.push_back({{"type", "TXT"}, {"name", RelativeName(ChallengeName(domain), *zone)},
                    {"data", DNS01Value(key_auth)}, {"ttl", 600}});
    auto r = call("PATCH", "/v1/domains/" + net::PathEscape(*zone) + "/records", body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string path = "/v1/domains/" + net::PathEscape(*zone) + "/records/TXT/" +
                       net::PathEscape(RelativeName(ChallengeName(domain), *zone));
    auto list = call("GET", path, "");
    if (!list) return base::Fail(list.error());
    if (!list->is_array()) return base::Fail("godaddy: 无法解析的记录列表");
    std::string value = DNS01Value(key_auth);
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

 private:
  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      net::HttpRequest req;
      req.url = o_.api_base + "/v1/domains/" + net::PathEscape(cand);
      req.headers = {{"Authorization", auth_}, {"Accept", "application/json"}};
      auto resp = Send("godaddy", client_, std::move(req), o_);
      if (!resp) return base::Fail(resp.error());
      if (resp->status == 404) continue;
      if (!Is2xx(*resp)) return base::Fail(errorText(*resp));
      return cand;
    }
    return base::Fail("godaddy: 找不到 " + domain + " 所在的域名");
  }

  static std::string errorText(const net::HttpResponse& resp) {
    std::string msg = BodySnippet(resp.body);
    if (auto j = base::ParseJSON(resp.body); j && !Str(*j, "message").empty()) {
      msg = Str(*j, "code") + ": " + Str(*j, "message");
    }
    return "godaddy: HTTP " + std::to_string(resp.status) + ": " + msg;
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.method = method;
    req.url = o_.api_base + path;
    req.body = std::move(body);
    req.headers = {{"Authorization", auth_}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
    auto resp = Send("godaddy", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!Is2xx(*resp)) return base::Fail(errorText(*resp));
    if (base::TrimSpace(resp->body).empty()) return OrderedJson::object();
    return ParseReply("godaddy", *resp);
  }

  std::string auth_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewGodaddy(const Credentials& c, const VendorOptions& o) {
  if (vendor::Get(c, "api_key").empty() || vendor::Get(c, "api_secret").empty()) {
    return base::Fail("godaddy: 缺少API Key或API Secret");
  }
  return std::make_unique<Godaddy>(c, o);
}

}  // namespace acme
