// Bunny DNS: zones under /dnszone, records added and removed one by one; the account's access key.
#include "acme/providers/common.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;

class Bunny : public DnsProvider {
 public:
  Bunny(std::string key, VendorOptions o) : key_(std::move(key)), o_(std::move(o)), client_(o_.outgoing) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    OrderedJson body = {{"Type", 3}, {"Name", relative(domain, zone->second)}, {"Value", DNS01Value(key_auth)},
                        {"Ttl", 120}};
    auto r = call("PUT", "/dnszone/" + zone->first + "/records", body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    auto z = call("GET", "/dnszone/" + zone->first, "");
    if (!z) return base::Fail(z.error());
    std::string name = relative(domain, zone->second), value = DNS01Value(key_auth);
    const OrderedJson* records = Member(*z, "Records");
    if (!records || !records->is_array()) return {};
    for (const OrderedJson& rec : *records) {
      std::string type = Str(rec, "Type");
      if ((type != "3" && type != "TXT") || Str(rec, "Name") != name || Str(rec, "Value") != value) continue;
      auto del = call("DELETE", "/dnszone/" + zone->first + "/records/" + net::PathEscape(Str(rec, "Id")), "");
      if (!del) return base::Fail(del.error());
      return {};
    }
    return {};
  }

 private:
  static std::string relative(const std::string& domain, const std::string& zone) {
    std::string r = RelativeName(ChallengeName(domain), zone);
    return r == "@" ? "" : r;
  }

  // The zone's id and name.
  base::Result<std::pair<std::string, std::string>> findZone(const std::string& domain) const {
    // The search matches parts of names too ("example.com" finds "myexample.com"): read every page.
    for (const std::string& cand : ZoneCandidates(domain)) {
      for (int page = 1; page <= 1000; ++page) {
        auto r = call("GET", "/dnszone?page=" + std::to_string(page) + "&perPage=1000&search=" +
                                 net::QueryEscape(cand), "");
        if (!r) return base::Fail(r.error());
        const OrderedJson* items = Member(*r, "Items");
        if (!items || !items->is_array()) break;
        for (const OrderedJson& z : *items) {
          if (Str(z, "Domain") == cand && !Str(z, "Id").empty()) return std::make_pair(Str(z, "Id"), cand);
        }
        const OrderedJson* more = Member(*r, "HasMoreItems");
        if (items->empty() || !more || !more->is_boolean() || !more->get<bool>()) break;
      }
    }
    return base::Fail("bunny: 找不到 " + domain + " 所在的DNS区域");
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.method = method;
    req.url = o_.api_base + path;
    req.body = std::move(body);
    req.headers = {{"AccessKey", key_}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
    auto resp = Send("bunny", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!Is2xx(*resp)) {
      std::string msg = BodySnippet(resp->body);
      if (auto j = base::ParseJSON(resp->body); j && !Str(*j, "Message").empty()) {
        msg = Str(*j, "ErrorKey") + ": " + Str(*j, "Message");
      }
      return base::Fail("bunny: HTTP " + std::to_string(resp->status) + ": " + msg);
    }
    if (resp->body.empty()) return OrderedJson::object();
    return ParseReply("bunny", *resp);
  }

  std::string key_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewBunny(const Credentials& c, const VendorOptions& o) {
  std::string key = vendor::Get(c, "api_key");
  if (key.empty()) return base::Fail("bunny: 缺少API Key");
  return std::make_unique<Bunny>(key, o);
}

}  // namespace acme
