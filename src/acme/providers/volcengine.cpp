// Volcengine TrafficRoute DNS: the zone by exact name, TXT records created and deleted one by one.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/volc_client.h"
#include "acme/providers/zone_txt.h"
#include "base/text.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;
// The zone's ZID and name.
using VolcZone = std::pair<int64_t, std::string>;

VolcClient::Settings settingsFor(std::string access_key, std::string secret_key, const VendorOptions& o) {
  VolcClient::Settings s;
  s.Base = o.APIBase;
  s.AccessKey = std::move(access_key);
  s.SecretKey = std::move(secret_key);
  s.Timeout = o.Timeout;
  s.Deadline = o.Deadline;
  s.Outgoing = o.Outgoing;
  return s;
}

class Volcengine : public ZoneTxtProvider<VolcZone> {
 public:
  Volcengine(VolcClient::Settings s, const VendorOptions& o)
      : ZoneTxtProvider("volcengine", "zone", o), client_(std::move(s)) {}

 private:
  base::Result<std::optional<VolcZone>> ZoneNamed(const std::string& candidate) const override {
    auto r = client_.Get("ListZones", {{"Key", candidate}, {"SearchMode", "exact"}});
    if (!r) return base::Fail(r.error());
    const OrderedJson* zones = Member(*r, "Zones");
    if (!zones || !zones->is_array()) return std::nullopt;
    for (const OrderedJson& z : *zones) {
      const OrderedJson* zid = Member(z, "ZID");
      if (Str(z, "ZoneName") == candidate && zid && zid->is_number_integer()) {
        return std::make_pair(zid->get<int64_t>(), candidate);
      }
    }
    return std::nullopt;
  }

  base::Status AddValue(const VolcZone& zone, const std::string& name, const std::string& value) override {
    OrderedJson body = {{"ZID", zone.first}, {"Host", vendor::RelativeName(name, zone.second)},
                        {"Type", "TXT"}, {"Value", value}, {"TTL", 600}};
    auto r = client_.Post("CreateRecord", body);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const VolcZone& zone, const std::string& name, const std::string& value) override {
    std::string host = vendor::RelativeName(name, zone.second);
    // The name may hold more records than a page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = client_.Get("ListRecords", {{"ZID", std::to_string(zone.first)}, {"Host", host}, {"Type", "TXT"},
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

  VolcClient client_;
};

}  // namespace

ProviderResult NewVolcengine(const DnsCredentials& c, const VendorOptions& o) {
  std::string ak = CredentialValue(c, "access_key"), sk = CredentialValue(c, "secret_key");
  if (ak.empty() || sk.empty()) return base::Fail("volcengine: 缺少AccessKey ID或Secret Access Key");
  return std::make_unique<Volcengine>(settingsFor(std::move(ak), std::move(sk), o), o);
}

base::Status CleanVolcengineStale(const DnsCredentials& c, const std::string& zone, const std::string& challenge,
                                  const VendorOptions& o, int& deleted) {
  std::string ak = base::TrimSpace(CredentialValue(c, "access_key"));
  std::string sk = base::TrimSpace(CredentialValue(c, "secret_key"));
  if (ak.empty() || sk.empty()) return {};
  VolcClient client(settingsFor(std::move(ak), std::move(sk), o));
  auto zones = client.Get("ListZones", {{"Key", zone}, {"SearchMode", "exact"}});
  if (!zones) return base::Fail(zones.error());
  const OrderedJson* total = Member(*zones, "Total");
  if (!total) total = Member(*zones, "TotalCount");
  const OrderedJson* list = Member(*zones, "Zones");
  if (!total || !total->is_number() || total->get<double>() == 0 || !list || !list->is_array() || list->empty()) {
    return {};
  }
  const OrderedJson* zid = Member(list->front(), "ZID");
  if (!zid || !zid->is_number_integer()) return base::Fail("zone " + base::Quote(zone) + " 的ZID为空");
  std::string host = challenge;
  if (host.ends_with("." + zone)) host = host.substr(0, host.size() - zone.size() - 1);
  auto records = client.Get("ListRecords", {{"ZID", std::to_string(zid->get<int64_t>())},
                                            {"Host", host},
                                            {"Type", "TXT"},
                                            {"SearchMode", "exact"}});
  if (!records) return base::Fail(records.error());
  const OrderedJson* recs = Member(*records, "Records");
  if (!recs || !recs->is_array()) return {};
  for (const OrderedJson& rec : *recs) {
    std::string id = Str(rec, "RecordID");
    if (id.empty()) continue;
    auto del = client.Post("DeleteRecord", {{"RecordID", id}});
    if (!del) return base::Fail(del.error());
    ++deleted;
  }
  return {};
}

}  // namespace acme
