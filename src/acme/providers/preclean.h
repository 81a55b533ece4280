// Before a DNS-01 order: delete every TXT record left at the identifiers' challenge names by earlier orders,
// for the providers whose row has a cleaner; a no-op for the others.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "acme/dns_provider.h"
#include "base/error.h"
#include "cfg/config.h"

namespace acme {

// One challenge name the clean-up took records from, and how many.
struct PreCleaned {
  std::string Name;  // "_acme-challenge.<domain>", no final dot
  int Records = 0;
};
struct PreCleanReport {
  std::vector<PreCleaned> Cleaned;  // in order; names that held nothing are not listed
  base::Status Status;              // the first failure
};

// Talks to the provider's own base address (as set at start, or the default), as the provider itself does.
// Only "_acme-challenge.<domain>" itself is cleaned, in the zone named <domain>. Where that name is a CNAME,
// nothing is deleted and the vendor is not asked: the name the chain leads to may hold the owner's own TXT
// records (a CNAME one label short, a delegation two devices share), and what an interrupted order published
// there is removed by value through the challenge ledger. A CNAME loop fails as publishing would. Stops at
// the first failure; the names before it are cleaned, those after it are left.
PreCleanReport PreClean(std::string_view provider, const DecodedCredentials& credentials,
                        const std::vector<std::string>& domains, const cfg::Outgoing& outgoing);

}  // namespace acme

namespace acme::testing {

struct PreCleanOptions {
  // Base addresses by provider name; a provider not named here uses its row's address.
  std::map<std::string, std::string, std::less<>> APIBases;
  std::chrono::milliseconds Timeout{30000};
  cfg::Outgoing Outgoing;
};
PreCleanReport PreClean(std::string_view provider, const DecodedCredentials& credentials,
                        const std::vector<std::string>& domains, const PreCleanOptions& options);

}  // namespace acme::testing
