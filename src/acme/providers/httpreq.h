// The custom HTTP provider: the user's own endpoint receives "<endpoint>/present" and "<endpoint>/cleanup".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/dns_provider.h"
#include "acme/providers/check.h"
#include "acme/providers/exchange.h"
#include "base/error.h"
#include "cfg/config.h"

namespace acme {

struct HttpreqSettings {
  std::string Endpoint;  // as the user wrote it
  std::string Mode;      // "RAW" selects the domain/token/keyAuth body
  std::string Username;
  std::string Password;
  std::chrono::milliseconds Timeout{30000};
  // Name servers for following CNAMEs of the challenge name ("host:port"); empty: the system's resolvers.
  std::vector<std::string> Resolvers;
  std::chrono::milliseconds DNSTimeout{10000};
  std::optional<std::chrono::steady_clock::time_point> Deadline;  // the check's GET ends by then
  cfg::Outgoing Outgoing;
  PropagationTiming Propagation;
};

// Fails with "httpreq: endpoint无效" when the endpoint is not a URL reference or prints back empty. Its check
// is one GET of the endpoint, following no redirect: any status shows it is there, and its body is never
// quoted; an endpoint that is not http(s):// is invalid.
base::Result<std::unique_ptr<CheckableProvider>> NewHttpreq(const HttpreqSettings& settings);

}  // namespace acme

namespace acme::testing {

// The address a request goes to: the endpoint with "/" + action joined to its path and the path cleaned.
base::Result<std::string> httpreqURL(std::string_view endpoint, std::string_view action);

}  // namespace acme::testing
