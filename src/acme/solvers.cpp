#include "acme/solvers.h"

#include <algorithm>
#include <thread>

#include "net/dns.h"

namespace acme {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxCNAMEHops = 50;

void DoSleep(const SleepFunc& sleep, milliseconds d) {
  if (d <= milliseconds(0)) return;
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

base::Status ExpectAt(const std::string& fqdn, const std::string& value, const net::DnsOptions& dns,
                      const std::string& who) {
  auto txt = net::LookupTXT(fqdn, dns);
  if (!txt) return base::FailWrap(who, txt.error());
  if (std::find(txt->begin(), txt->end(), value) == txt->end()) {
    return base::Fail(who + " did not return the expected TXT record [fqdn: " + fqdn + ", value: " + value + "]");
  }
  return {};
}

}  // namespace

base::Status HTTP01Solver::Wait(const std::string&, const std::string&, Clock::time_point presented) {
  auto left = std::chrono::duration_cast<milliseconds>(presented + delay_ - Clock::now());
  DoSleep(sleep_, left);
  return {};
}

base::Status CheckDNSPropagation(const std::string& fqdn, const std::string& value, const PropagationOptions& options) {
  net::DnsOptions recursive;
  recursive.servers = options.resolvers;
  recursive.timeout = options.query_timeout;

  // The record lives where the challenge name's CNAME chain ends.
  std::string name = net::Fqdn(fqdn);
  for (int hop = 0; hop < kMaxCNAMEHops; ++hop) {
    auto target = net::LookupCNAME(name, recursive);
    if (!target || target->empty()) break;
    name = *target;
  }

  if (options.check_recursive) {
    if (options.resolvers.empty()) {
      if (auto st = ExpectAt(name, value, recursive, "recursive resolver"); !st) return st;
    } else {
      for (const auto& server : options.resolvers) {
        net::DnsOptions one = recursive;
        one.servers = {server};
        if (auto st = ExpectAt(name, value, one, "recursive resolver " + server); !st) return st;
      }
    }
  }

  if (!options.resolvers.empty()) {
    // Configured servers stand in for every zone's authoritative servers.
    for (const auto& server : options.resolvers) {
      net::DnsOptions one = recursive;
      one.servers = {server};
      if (auto st = ExpectAt(name, value, one, "NS " + server); !st) return st;
    }
    return {};
  }

  auto zone = net::FindZone(name, recursive);
  if (!zone) return base::FailWrap("could not find the zone of " + name, zone.error());
  if (zone->empty()) return base::Fail("could not find the zone of " + name);
  auto ns = net::LookupNS(*zone, recursive);
  if (!ns) return base::FailWrap("could not find the name servers of " + *zone, ns.error());
  if (ns->empty()) return base::Fail("could not find the name servers of " + *zone);
  for (const auto& server : *ns) {
    auto addrs = net::LookupAddrs(server, recursive);
    if (!addrs) return base::FailWrap("NS " + server, addrs.error());
    if (addrs->empty()) return base::Fail("NS " + server + " has no address");
    net::DnsOptions auth;
    auth.timeout = options.query_timeout;
    auth.recursion = false;
    for (const auto& a : *addrs) auth.servers.push_back(a.find(':') != std::string::npos ? "[" + a + "]:53" : a + ":53");
    if (auto st = ExpectAt(name, value, auth, "NS " + server); !st) return st;
  }
  return {};
}

base::Status DNS01Solver::Wait(const std::string& domain, const std::string& key_auth, Clock::time_point) {
  std::string fqdn = ChallengeFQDN(domain);
  std::string value = DNS01Value(key_auth);
  auto deadline = Clock::now() + provider_.PropagationTimeout();
  auto interval = std::chrono::duration_cast<milliseconds>(provider_.PollingInterval());
  while (true) {
    DoSleep(sleep_, options_.pre_check_sleep);
    auto st = CheckDNSPropagation(fqdn, value, options_);
    if (st) return {};
    auto now = Clock::now();
    if (now >= deadline) return base::FailWrap("propagation: time limit exceeded: last error", st.error());
    // The last check falls on the deadline itself.
    DoSleep(sleep_, std::min(interval, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
  }
}

}  // namespace acme
