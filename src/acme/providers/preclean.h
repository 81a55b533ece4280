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

// Talks to the provider's own base address (as set at start, or the default), as the provider itself does. The
// records are looked for where the provider publishes them: at the challenge name, or where its CNAME chain
// ends. Returns the first failure; the records of the names before it are removed, those after it are left.
base::Status PreClean(std::string_view provider, const DecodedCredentials& credentials,
                      const std::vector<std::string>& domains, const cfg::Outgoing& outgoing);

}  // namespace acme

namespace acme::testing {

struct PreCleanOptions {
  // Base addresses by provider name; a provider not named here uses its row's address.
  std::map<std::string, std::string, std::less<>> APIBases;
  std::chrono::milliseconds Timeout{30000};
  cfg::Outgoing Outgoing;
};
base::Status PreClean(std::string_view provider, const DecodedCredentials& credentials,
                      const std::vector<std::string>& domains, const PreCleanOptions& options);

}  // namespace acme::testing
