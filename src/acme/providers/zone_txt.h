// The shape most hosting APIs share: find the zone that holds the challenge record by asking for each
// candidate suffix in turn, then add the TXT value there, or find it and delete it again. The record is at
// the challenge name, or where its CNAME chain ends (vendor::LocateChallenge). A vendor says only how to ask
// for one zone and how to add and remove a value.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "acme/dns_provider.h"
#include "acme/providers/check.h"
#include "acme/providers/exchange.h"
#include "acme/providers/names.h"

namespace acme {

template <class Zone>
class ZoneTxtProvider : public CheckableProvider {
 public:
  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) final {
    auto found = locate(domain);
    if (!found) return base::Fail(found.error());
    return AddValue(found->Handle, found->Record, DNS01Value(key_auth));
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) final {
    auto found = locate(domain);
    if (!found) return base::Fail(found.error());
    return RemoveValue(found->Handle, found->Record, DNS01Value(key_auth));
  }
  // Asking for a zone is itself signed in, so finding it tries the credentials too.
  base::Result<std::string> CheckZone(const std::string& domain) final {
    auto found = locate(domain);
    if (!found) return base::Fail(found.error());
    return found->ZoneName;
  }
  std::chrono::seconds PropagationTimeout() const override { return timing_.Timeout; }
  std::chrono::seconds PollingInterval() const override { return timing_.Interval; }

 protected:
  // vendor names the service in messages; zone_word is what it calls a zone ("zone", "域名", ...).
  ZoneTxtProvider(std::string vendor, std::string zone_word, const VendorOptions& o)
      : vendor_(std::move(vendor)), zone_word_(std::move(zone_word)), timing_(o.Propagation),
        dns_(vendor::ResolverOptions(o)), deadline_(o.Deadline) {}

  // The zone named exactly candidate, or nothing when the account holds none by that name. A failure ends
  // the search.
  virtual base::Result<std::optional<Zone>> ZoneNamed(const std::string& candidate) const = 0;
  // name is the record's name (no final dot), in zone; value is the challenge's TXT value, unquoted.
  // Removing a value that is not there is no failure.
  virtual base::Status AddValue(const Zone& zone, const std::string& name, const std::string& value) = 0;
  virtual base::Status RemoveValue(const Zone& zone, const std::string& name, const std::string& value) = 0;

 private:
  struct Located {
    std::string Record;    // the challenge record's name, after its CNAME chain
    std::string ZoneName;  // the zone that holds it
    Zone Handle;           // the vendor's handle of that zone
  };
  base::Result<Located> locate(const std::string& domain) const {
    auto record = vendor::LocateChallenge(vendor_, domain, dns_, deadline_);
    if (!record) return base::Fail(record.error());
    for (const std::string& candidate : vendor::ZoneCandidates(record->ZoneSearch)) {
      auto zone = ZoneNamed(candidate);
      if (!zone) return base::Fail(zone.error());
      if (*zone) return Located{record->Name, candidate, std::move(**zone)};
    }
    return base::Fail(
        base::Error(vendor_ + ": 找不到 " + record->ZoneSearch + " 所在的" + zone_word_, &kCheckNoZone));
  }

  std::string vendor_, zone_word_;
  PropagationTiming timing_;
  net::DnsOptions dns_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace acme
