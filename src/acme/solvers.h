// The two challenge solvers handed to the ACME client: HTTP-01 through a web root with a fixed wait before
// the CA is asked, and DNS-01 through a DNS provider with a check that the TXT record is visible first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/dns_provider.h"
#include "acme/webroot.h"

namespace acme {

class HTTP01Solver : public Solver {
 public:
  HTTP01Solver(webrootProvider provider, std::chrono::milliseconds delay, SleepFunc sleep = {})
      : provider_(std::move(provider)), delay_(delay), sleep_(std::move(sleep)) {}
  std::string Type() const override { return "http-01"; }
  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return provider_.Present(domain, token, key_auth);
  }
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return provider_.CleanUp(domain, token, key_auth);
  }
  // Lets the web server see the file before the CA comes: delay after the last Present.
  base::Status Wait(const std::string& domain, const std::string& key_auth,
                    std::chrono::steady_clock::time_point presented) override;

 private:
  webrootProvider provider_;
  std::chrono::milliseconds delay_;
  SleepFunc sleep_;
};

struct PropagationOptions {
  // Servers ("host:port") asked as if authoritative for every zone; empty: find the zone's name servers
  // through the system's resolvers and ask those.
  std::vector<std::string> Resolvers;
  std::chrono::milliseconds QueryTimeout{std::chrono::seconds(180)};
  // Slept before every check (a hosting service that is slow to publish).
  std::chrono::milliseconds PreCheckSleep{0};
  // Also demand the record at the recursive resolvers (the configured ones, or the system's).
  bool CheckRecursive = false;
};

class DNS01Solver : public Solver {
 public:
  DNS01Solver(DnsProvider& provider, PropagationOptions options, SleepFunc sleep = {})
      : provider_(provider), options_(std::move(options)), sleep_(std::move(sleep)) {}
  std::string Type() const override { return "dns-01"; }
  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return provider_.Present(domain, token, key_auth);
  }
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    return provider_.CleanUp(domain, token, key_auth);
  }
  // Checks at once, then every polling interval until the provider's propagation timeout.
  base::Status Wait(const std::string& domain, const std::string& key_auth,
                    std::chrono::steady_clock::time_point presented) override;

 private:
  DnsProvider& provider_;
  PropagationOptions options_;
  SleepFunc sleep_;
};

// Reached from outside only by tests.
namespace testing {
// One check: the value is among the TXT records of fqdn (after its CNAME chain) at every server asked.
// The error says which server did not show it. The servers are asked at the same time; with a deadline no
// query waits past it (each still waits at most QueryTimeout).
base::Status CheckDNSPropagation(const std::string& fqdn, const std::string& value, const PropagationOptions& options,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
}  // namespace testing

}  // namespace acme
