// Cloudflare API v4: zones by name, DNS records under the zone; an API token or the account e-mail with the
// global API key.
#include "acme/providers/common.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;

class Cloudflare : public DnsProvider {
 public:
  Cloudflare(const Credentials& c, VendorOptions o)
      : token_(Get(c, "api_token")), email_(Get(c, "auth_email")), key_(Get(c, "auth_key")), o_(std::move(o)),
        client_(o_.outgoing) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    OrderedJson body = {{"type", "TXT"}, {"name", ChallengeName(domain)}, {"content", DNS01Value(key_auth)},
                        {"ttl", 120}};
    auto r = call("POST", "/zones/" + net::PathEscape(*zone) + "/dns_records", body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string name = ChallengeName(domain), value = DNS01Value(key_auth);
    // A name may hold more records than one page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = call("GET", "/zones/" + net::PathEscape(*zone) + "/dns_records?type=TXT&name=" +
                                  net::QueryEscape(name) + "&per_page=100&page=" + std::to_string(page), "");
      if (!list) return base::Fail(list.error());
      const OrderedJson* result = Member(*list, "result");
      if (!result || !result->is_array() || result->empty()) break;
      for (const OrderedJson& rec : *result) {
        if (Str(rec, "name") != name || Str(rec, "type") != "TXT") continue;
        std::string content = Str(rec, "content");
        if (content != value && content != "\"" + value + "\"") continue;
        auto del = call("DELETE", "/zones/" + net::PathEscape(*zone) + "/dns_records/" +
                                      net::PathEscape(Str(rec, "id")), "");
        if (!del) return base::Fail(del.error());
        return {};
      }
      const OrderedJson* pages = Path(*list, {"result_info", "total_pages"});
      if (!pages || !pages->is_number_integer() || page >= pages->get<int64_t>()) break;
    }
    return {};  // already gone
  }

 private:
  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      auto r = call("GET", "/zones?name=" + net::QueryEscape(cand), "");
      if (!r) return base::Fail(r.error());
      const OrderedJson* result = Member(*r, "result");
      if (!result || !result->is_array()) continue;
      for (const OrderedJson& z : *result) {
        if (Str(z, "name") == cand && !Str(z, "id").empty()) return Str(z, "id");
      }
    }
    return base::Fail("cloudflare: 找不到 " + domain + " 所在的zone");
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.method = method;
    req.url = o_.api_base + path;
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!token_.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + token_);
    } else {
      req.headers.emplace_back("X-Auth-Email", email_);
      req.headers.emplace_back("X-Auth-Key", key_);
    }
    auto resp = Send("cloudflare", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = ParseReply("cloudflare", *resp);
    if (!j) return j;
    const OrderedJson* ok = Member(*j, "success");
    if (!Is2xx(*resp) || !ok || !ok->is_boolean() || !ok->get<bool>()) {
      std::string msg;
      if (const OrderedJson* errs = Member(*j, "errors"); errs && errs->is_array()) {
        for (const OrderedJson& e : *errs) {
          if (!msg.empty()) msg += "; ";
          msg += Str(e, "code") + ": " + Str(e, "message");
        }
      }
      if (msg.empty()) msg = BodySnippet(resp->body);
      return base::Fail("cloudflare: HTTP " + std::to_string(resp->status) + ": " + msg);
    }
    return j;
  }

  std::string token_, email_, key_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewCloudflare(const Credentials& c, const VendorOptions& o) {
  if (vendor::Get(c, "api_token").empty() &&
      (vendor::Get(c, "auth_email").empty() || vendor::Get(c, "auth_key").empty())) {
    return base::Fail("cloudflare: 需要API Token，或Global Key邮箱与Global API Key");
  }
  return std::make_unique<Cloudflare>(c, o);
}

}  // namespace acme
