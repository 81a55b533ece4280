// The custom HTTP provider: the user's own endpoint receives "<endpoint>/present" and "<endpoint>/cleanup".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "acme/dns_provider.h"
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
  cfg::Outgoing Outgoing;
  PropagationTiming Propagation;
};

// Fails with "httpreq: endpoint无效" when the endpoint is not a URL reference or prints back empty.
base::Result<std::unique_ptr<DnsProvider>> NewHttpreq(const HttpreqSettings& settings);

}  // namespace acme

namespace acme::testing {

// The address a request goes to: the endpoint with "/" + action joined to its path and the path cleaned.
base::Result<std::string> httpreqURL(std::string_view endpoint, std::string_view action);

}  // namespace acme::testing
