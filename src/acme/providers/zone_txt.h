// The shape most hosting APIs share: find the zone that holds the challenge record by asking for each
// candidate suffix in turn, then add the TXT value there, or find it and delete it again. The record is at
// the challenge name, or where its CNAME chain ends (vendor::LocateChallenge). A vendor says only how to ask
// for one zone and how to add and remove a value.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "acme/dns_provider.h"
#include "acme/providers/exchange.h"
#include "acme/providers/names.h"

namespace acme {

template <class Zone>
class ZoneTxtProvider : public DnsProvider {
 public:
  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) final {
    auto record = vendor::LocateChallenge(vendor_, domain, dns_);
    if (!record) return base::Fail(record.error());
    auto zone = findZone(record->ZoneSearch);
    if (!zone) return base::Fail(zone.error());
    return AddValue(*zone, record->Name, DNS01Value(key_auth));
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) final {
    auto record = vendor::LocateChallenge(vendor_, domain, dns_);
    if (!record) return base::Fail(record.error());
    auto zone = findZone(record->ZoneSearch);
    if (!zone) return base::Fail(zone.error());
    return RemoveValue(*zone, record->Name, DNS01Value(key_auth));
  }
  std::chrono::seconds PropagationTimeout() const override { return timing_.Timeout; }
  std::chrono::seconds PollingInterval() const override { return timing_.Interval; }

 protected:
  // vendor names the service in messages; zone_word is what it calls a zone ("zone", "域名", ...).
  ZoneTxtProvider(std::string vendor, std::string zone_word, const VendorOptions& o)
      : vendor_(std::move(vendor)), zone_word_(std::move(zone_word)), timing_(o.Propagation),
        dns_(vendor::ResolverOptions(o)) {}

  // The zone named exactly candidate, or nothing when the account holds none by that name. A failure ends
  // the search.
  virtual base::Result<std::optional<Zone>> ZoneNamed(const std::string& candidate) const = 0;
  // name is the record's name (no final dot), in zone; value is the challenge's TXT value, unquoted.
  // Removing a value that is not there is no failure.
  virtual base::Status AddValue(const Zone& zone, const std::string& name, const std::string& value) = 0;
  virtual base::Status RemoveValue(const Zone& zone, const std::string& name, const std::string& value) = 0;

 private:
  base::Result<Zone> findZone(const std::string& search) const {
    for (const std::string& candidate : vendor::ZoneCandidates(search)) {
      auto zone = ZoneNamed(candidate);
      if (!zone) return base::Fail(zone.error());
      if (*zone) return std::move(**zone);
    }
    return base::Fail(vendor_ + ": 找不到 " + search + " 所在的" + zone_word_);
  }

  std::string vendor_, zone_word_;
  PropagationTiming timing_;
  net::DnsOptions dns_;
};

}  // namespace acme
