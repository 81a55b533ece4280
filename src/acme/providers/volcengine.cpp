// Volcengine TrafficRoute DNS: the zone by exact name, TXT records created and deleted one by one.
#include "acme/providers/volc_client.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;

class Volcengine : public DnsProvider {
 public:
  explicit Volcengine(VolcClient::Settings s) : client_(std::move(s)) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    OrderedJson body = {{"ZID", zone->first}, {"Host", RelativeName(ChallengeName(domain), zone->second)},
                        {"Type", "TXT"}, {"Value", DNS01Value(key_auth)}, {"TTL", 600}};
    auto r = client_.Post("CreateRecord", body);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string host = RelativeName(ChallengeName(domain), zone->second), value = DNS01Value(key_auth);
    // The name may hold more records than a page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = client_.Get("ListRecords", {{"ZID", std::to_string(zone->first)}, {"Host", host}, {"Type", "TXT"},
                                              {"SearchMode", "exact"}, {"PageSize", "500"},
                                              {"PageNumber", std::to_string(page)}});
      if (!list) return base::Fail(list.error());
      const OrderedJson* records = Member(*list, "Records");
      if (!records || !records->is_array() || records->empty()) break;
      for (const OrderedJson& rec : *records) {
        if (Str(rec, "Host") != host || Str(rec, "Value") != value || Str(rec, "RecordID").empty()) continue;
        auto del = client_.Post("DeleteRecord", {{"RecordID", Str(rec, "RecordID")}});
        if (!del) return base::Fail(del.error());
        return {};
      }
      const OrderedJson* total = Member(*list, "TotalCount");
      if (!total || !total->is_number_integer() || page * 500 >= total->get<int64_t>()) break;
    }
    return {};
  }

 private:
  // The zone's ZID and name.
  base::Result<std::pair<int64_t, std::string>> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      auto r = client_.Get("ListZones", {{"Key", cand}, {"SearchMode", "exact"}});
      if (!r) return base::Fail(r.error());
      const OrderedJson* zones = Member(*r, "Zones");
      if (!zones || !zones->is_array()) continue;
      for (const OrderedJson& z : *zones) {
        const OrderedJson* zid = Member(z, "ZID");
        if (Str(z, "ZoneName") == cand && zid && zid->is_number_integer()) {
          return std::make_pair(zid->get<int64_t>(), cand);
        }
      }
    }
    return base::Fail("volcengine: 找不到 " + domain + " 所在的zone");
  }

  VolcClient client_;
};

}  // namespace

ProviderResult NewVolcengine(const Credentials& c, const VendorOptions& o) {
  VolcClient::Settings s;
  s.access_key = vendor::Get(c, "access_key");
  s.secret_key = vendor::Get(c, "secret_key");
  if (s.access_key.empty() || s.secret_key.empty()) return base::Fail("volcengine: 缺少AccessKey ID或Secret Access Key");
  s.base = o.api_base;
  s.timeout = o.timeout;
  s.outgoing = o.outgoing;
  return std::make_unique<Volcengine>(std::move(s));
}

}  // namespace acme
