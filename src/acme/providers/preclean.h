// Before a DNS-01 order: delete every TXT record left at the identifiers' challenge names by earlier orders,
// for the providers that have a cleaner (Cloudflare, Volcengine); a no-op for the others.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"

namespace acme {

struct PreCleanOptions {
  std::string cloudflare_base = "https://api.cloudflare.com/client/v4";
  std::string volcengine_base = "https://dns.volcengineapi.com";
  std::chrono::milliseconds timeout{30000};
  cfg::Outgoing outgoing;
};

// Reads CLOUDFLARE_API_BASE and VOLCENGINE_API_BASE (the same addresses the providers use).
base::Status PreClean(std::string_view provider, std::string_view raw_credentials,
                      const std::vector<std::string>& domains, const cfg::Outgoing& outgoing);
base::Status PreClean(std::string_view provider, std::string_view raw_credentials,
                      const std::vector<std::string>& domains, const PreCleanOptions& options);

}  // namespace acme
