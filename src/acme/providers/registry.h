// Every DNS provider the plug-in knows, one row each in the order the API and the console show them: what
// the user fills in, where its API lives, how to build it, how long its records take to be seen, and how
// records earlier orders left behind are cleared. Everything that differs between providers is in its row.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "acme/catalogue.h"
#include "acme/dns_provider.h"
#include "acme/providers/check.h"
#include "acme/providers/exchange.h"
#include "base/error.h"
#include "cfg/config.h"

namespace acme {

// The address the environment variable env gave at start (cfg::Outgoing::BaseAddresses) when set and not
// empty, else fallback; a trailing slash is dropped. A null env means the provider has no such address.
struct BaseAddress {
  const char* Env = nullptr;
  const char* Fallback = "";
};

struct ProviderRow {
  ProviderEntry Catalogue;  // what the console and the API show of the provider
  BaseAddress API;
  BaseAddress Auth;  // the vendor's token service, where it has one
  base::Result<std::unique_ptr<CheckableProvider>> (*Make)(const DnsCredentials&, const VendorOptions&) = nullptr;
  PropagationTiming Propagation;
  // Servers that publish late: the check waits this long before each look and demands the record at the
  // resolvers too. Zero: no wait.
  std::chrono::seconds PublicationDelay{0};
  // Deletes the TXT records at a challenge name (in the given zone) that earlier orders left, counting those
  // deleted; none when the provider has no cleaner.
  base::Status (*CleanStale)(const DnsCredentials&, const std::string& zone, const std::string& challenge,
                              const VendorOptions&, int& deleted) = nullptr;
};

// Exact, case-sensitive; null when no row has that name.
const ProviderRow* FindProviderRow(std::string_view name);
// The row's addresses (from the settings read at start or the defaults), timing and outgoing settings.
VendorOptions OptionsFor(const ProviderRow& row, const cfg::Outgoing& outgoing);
// The values of the credentials' password-type fields, as VendorOptions::Secrets holds them.
std::vector<std::string> SecretValues(const ProviderEntry& provider, const DnsCredentials& credentials);

// Every secret among the credentials' values, for hiding in texts the credential check shows: the
// password-type fields', and those of members whose names say they are secret (a token, a secret, a
// password, a key).
std::vector<std::string> SecretMembers(std::string_view name, const DnsCredentials& credentials);

// The catalogue's view of the rows.
std::span<const ProviderEntry> ProviderList();

// The provider for name, built from its credentials without contacting anyone.
base::Result<std::unique_ptr<DnsProvider>> buildDNSProvider(std::string_view name, const DnsCredentials& credentials,
                                                            const cfg::Outgoing& outgoing);

// Checks the name against the catalogue, then the credentials' decoding, then builds the provider and drops it.
base::Status ValidateCredentials(std::string_view name, const DecodedCredentials& credentials,
                                 const cfg::Outgoing& outgoing = {});

// The check with the host: the provider built as ValidateCredentials builds it (its failures, unchanged, with
// kCheckInvalid) signs in and finds the zone of domain's challenge record, reading only, everything ended by
// deadline (CheckableProvider::CheckZone).
base::Result<std::string> CheckWithHost(std::string_view name, const DecodedCredentials& credentials,
                                        const std::string& domain, const cfg::Outgoing& outgoing,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace acme

namespace acme::testing {

// Found is false (and Entry empty) when nothing matches.
struct ProviderLookup {
  ProviderEntry Entry;
  bool Found = false;
};
ProviderLookup lookupEntry(std::string_view name);

}  // namespace acme::testing
