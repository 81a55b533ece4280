#include "acme/solvers.h"

#include <algorithm>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "net/dns.h"

namespace acme {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Every query is cut at the deadline, so a server that never answers costs at most what is left of it.
struct QueryBudget {
  milliseconds per_query;
  std::optional<Clock::time_point> deadline;
  milliseconds operator()() const {
    if (!deadline) return per_query;
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    return std::clamp(left, milliseconds(1), per_query);
  }
};

// Each server is asked on its own thread with its own bounded wait; the first failure in the given order
// is the one reported, so the message does not depend on which server happens to answer first.
using Check = std::function<base::Status()>;
base::Status AllPass(std::vector<Check> checks) {
  std::vector<std::future<base::Status>> pending;
  for (auto& c : checks) {
    try {
      pending.push_back(std::async(std::launch::async, c));
    } catch (const std::system_error&) {
      pending.push_back(std::async(std::launch::deferred, c));  // no thread to be had: ask in turn
    }
  }
  base::Status first;
  for (auto& f : pending) {
    auto st = f.get();
    if (!st && first) first = std::move(st);
  }
  return first;
}

// The record at each server of dns, every one asked alone and named "<who> <server>" in errors; with no
// server listed, at the system's resolvers, named who.
base::Status ExpectAtEach(const std::string& name, const std::string& value, const net::DnsOptions& dns,
                          const QueryBudget& budget, const std::string& who) {
  std::vector<Check> checks;
  if (dns.Servers.empty()) {
    checks.push_back([&, one = dns]() mutable {
      one.Timeout = budget();
      return ExpectAt(name, value, one, who);
    });
  }
  for (const auto& server : dns.Servers) {
    checks.push_back([&, server, one = dns]() mutable {
      one.Servers = {server};
      one.Timeout = budget();
      return ExpectAt(name, value, one, who + " " + server);
    });
  }
  return AllPass(std::move(checks));
}

// The record at every name server of the zone holding name, asked without recursion.
base::Status ExpectAtZoneServers(const std::string& name, const std::string& value, net::DnsOptions recursive,
                                const QueryBudget& budget) {
  recursive.Timeout = budget();
  auto zone = net::FindZone(name, recursive);
  if (!zone) return base::FailWrap("could not find the zone of " + name, zone.error());
  if (zone->empty()) return base::Fail("could not find the zone of " + name);
  recursive.Timeout = budget();
  auto ns = net::LookupNS(*zone, recursive);
  if (!ns) return base::FailWrap("could not find the name servers of " + *zone, ns.error());
  if (ns->empty()) return base::Fail("could not find the name servers of " + *zone);
  std::vector<Check> checks;
  for (const auto& server : *ns) {
    checks.push_back([&, server, dns = recursive]() mutable -> base::Status {
      dns.Timeout = budget();
      auto addrs = net::LookupAddrs(server, dns);
      if (!addrs) return base::FailWrap("NS " + server, addrs.error());
      if (addrs->empty()) return base::Fail("NS " + server + " has no address");
      net::DnsOptions auth;
      auth.Timeout = budget();
      auth.Recursion = false;
      for (const auto& a : *addrs) {
        auth.Servers.push_back(a.find(':') != std::string::npos ? "[" + a + "]:53" : a + ":53");
      }
      return ExpectAt(name, value, auth, "NS " + server);
    });
  }
  return AllPass(std::move(checks));
}

}  // namespace

base::Status HTTP01Solver::Wait(const std::string&, const std::string&, Clock::time_point presented) {
  auto left = std::chrono::duration_cast<milliseconds>(presented + delay_ - Clock::now());
  DoSleep(sleep_, left);
  return {};
}

namespace testing {

base::Status CheckDNSPropagation(const std::string& fqdn, const std::string& value, const PropagationOptions& options,
                                 std::optional<Clock::time_point> deadline) {
  const QueryBudget budget{options.QueryTimeout, deadline};
  net::DnsOptions recursive;
  recursive.Servers = options.Resolvers;
  // The record lives where the challenge name's CNAME chain ends.
  net::DnsOptions follow = recursive;
  follow.Timeout = budget.per_query;
  const std::string name = net::FollowCNAMEs(fqdn, follow, net::kMaxCNAMESteps, budget.deadline).Last();
  if (options.CheckRecursive) {
    if (auto st = ExpectAtEach(name, value, recursive, budget, "recursive resolver"); !st) return st;
  }
  // Configured servers stand in for every zone's authoritative servers.
  if (!options.Resolvers.empty()) return ExpectAtEach(name, value, recursive, budget, "NS");
  return ExpectAtZoneServers(name, value, recursive, budget);
}

}  // namespace testing

base::Status DNS01Solver::Wait(const std::string& domain, const std::string& key_auth, Clock::time_point) {
  std::string fqdn = ChallengeFQDN(domain);
  std::string value = DNS01Value(key_auth);
  auto deadline = Clock::now() + provider_.PropagationTimeout();
  auto interval = std::chrono::duration_cast<milliseconds>(provider_.PollingInterval());
  while (true) {
    DoSleep(sleep_, options_.PreCheckSleep);
    auto st = testing::CheckDNSPropagation(fqdn, value, options_, deadline);
    if (st) return {};
    auto now = Clock::now();
    if (now >= deadline) return base::FailWrap("propagation: time limit exceeded: last error", st.error());
    // The last check falls on the deadline itself.
    DoSleep(sleep_, std::min(interval, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
  }
}

}  // namespace acme
