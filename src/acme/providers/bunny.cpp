// Bunny DNS: zones under /dnszone, records added and removed one by one; the account's access key.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;
// The zone's id and name.
using BunnyZone = std::pair<std::string, std::string>;

class Bunny : public ZoneTxtProvider<BunnyZone> {
 public:
  Bunny(std::string key, VendorOptions o)
      : ZoneTxtProvider("bunny", "DNS区域", o), key_(std::move(key)), o_(std::move(o)),
        client_(o_.Outgoing) {}

 private:
  // The search matches parts of names too ("example.com" finds "myexample.com"): read every page.
  base::Result<std::optional<BunnyZone>> ZoneNamed(const std::string& candidate) const override {
    for (int page = 1; page <= 1000; ++page) {
      auto r = call("GET", "/dnszone?page=" + std::to_string(page) + "&perPage=1000&search=" +
                               net::PercentEncode(candidate), "");
      if (!r) return base::Fail(r.error());
      const OrderedJson* items = Member(*r, "Items");
      if (!items || !items->is_array()) break;
      for (const OrderedJson& z : *items) {
        if (Str(z, "Domain") == candidate && !Str(z, "Id").empty()) return std::make_pair(Str(z, "Id"), candidate);
      }
      const OrderedJson* more = Member(*r, "HasMoreItems");
      if (items->empty() || !more || !more->is_boolean() || !more->get<bool>()) break;
    }
    return std::nullopt;
  }

  base::Status AddValue(const BunnyZone& zone, const std::string& name, const std::string& value) override {
    OrderedJson body = {{"Type", 3}, {"Name", relative(name, zone.second)}, {"Value", value}, {"Ttl", 120}};
    auto r = call("PUT", "/dnszone/" + zone.first + "/records", body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const BunnyZone& zone, const std::string& name, const std::string& value) override {
    auto z = call("GET", "/dnszone/" + zone.first, "");
    if (!z) return base::Fail(z.error());
    std::string relative_name = relative(name, zone.second);
    const OrderedJson* records = Member(*z, "Records");
    if (!records || !records->is_array()) return {};
    for (const OrderedJson& rec : *records) {
      std::string type = Str(rec, "Type");
      if ((type != "3" && type != "TXT") || Str(rec, "Name") != relative_name || Str(rec, "Value") != value) continue;
      auto del = call("DELETE", "/dnszone/" + zone.first + "/records/" + net::PercentEncode(Str(rec, "Id")), "");
      if (!del) return base::Fail(del.error());
      return {};
    }
    return {};
  }

  static std::string relative(const std::string& name, const std::string& zone) {
    std::string r = vendor::RelativeName(name, zone);
    return r == "@" ? "" : r;
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path;
    req.Body = std::move(body);
    req.Headers = {{"AccessKey", key_}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
    auto resp = vendor::Send("bunny", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!vendor::Is2xx(*resp)) {
      std::string msg = vendor::BodySnippet(resp->Body);
      if (auto j = base::ParseJSON(resp->Body); j && !Str(*j, "Message").empty()) {
        msg = Str(*j, "ErrorKey") + ": " + Str(*j, "Message");
      }
      return base::Fail(vendor::Refusal("bunny: HTTP " + std::to_string(resp->Status) + ": " + msg, resp->Status));
    }
    if (resp->Body.empty()) return OrderedJson::object();
    return vendor::ParseReply("bunny", *resp);
  }

  std::string key_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewBunny(const DnsCredentials& c, const VendorOptions& o) {
  std::string key = CredentialValue(c, "api_key");
  if (key.empty()) return base::Fail("bunny: 缺少API Key");
  return std::make_unique<Bunny>(key, o);
}

}  // namespace acme
