// The engine's replaceable parts, for tests and measurements: how a DNS-01 provider is built, where HTTP-01
// files go by default, the fixed waits, and a window on the client's timings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "acme/client.h"
#include "acme/dns_provider.h"
#include "acme/engine.h"
#include "acme/webroot.h"
#include "cfg/config.h"

namespace acme {

struct EngineDeps {
  using BuildDNS = std::function<base::Result<std::unique_ptr<DnsProvider>>(const std::string& name,
                                                                            const DnsCredentials& credentials)>;
  BuildDNS DNSBuilder;  // empty: buildDNSProvider
  std::string DefaultWebroot = cfg::kRouterWebRoot;
  std::chrono::milliseconds HTTP01Delay{2000};
  std::chrono::milliseconds DNSQueryTimeout{std::chrono::seconds(180)};
  // From finalisation to the certificate: quick polls first, then the CA's bounded Retry-After until the end.
  // Five minutes in all: Let's Encrypt finalises in seconds, ZeroSSL is known to keep orders processing for
  // minutes, and the configuration's lock (an explicit request's reply too) waits as long; an order still
  // processing after that is kept and fetched by the next attempt, so a longer tail costs no new order.
  std::chrono::seconds CertificateQuickPolls{30};
  std::chrono::seconds CertificateWait{300};
  SleepFunc Sleep;                                  // empty: the real clock
  std::function<void(const ClientStats&)> OnStats;  // called with the client's timings after each order
};

std::unique_ptr<Engine> NewEngineWith(const cfg::Config& cfg, const cfg::Outgoing& outgoing,
                                      std::shared_ptr<const store::KeyManager> km, EngineDeps deps);

}  // namespace acme
