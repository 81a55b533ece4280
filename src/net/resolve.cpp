#include "net/resolve.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"
#include "net/dns.h"
#include "net/hosts.h"

namespace net {
namespace {

bool isV4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isV6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// IPv4 first: many routers have no IPv6 route even where names carry AAAA records.
std::vector<std::string> ordered(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (bool v4 : {true, false}) {
    for (const auto& a : addrs) {
      if (isV4(a) == v4 && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Resolve(std::string_view host_in, const ResolveOptions& options) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Fail("lookup: empty host name");
  if (isV4(host) || isV6(host)) return std::vector<std::string>{host};

  if (auto listed = HostsFileLookup(options.HostsFile, host); !listed.empty()) return ordered(listed);
  std::string lower = base::ToLowerASCII(host);
  if (lower == "localhost" || lower == "localhost.") return std::vector<std::string>{"127.0.0.1", "::1"};

  DnsOptions dns;
  dns.Servers = options.Servers;
  dns.Timeout = options.Timeout;
  auto found = LookupAddrs(host, dns);
  if (!found) return base::Fail(found.error());
  auto out = ordered(*found);
  if (out.empty()) return base::Fail(base::Error("lookup " + host + ": no such host", &kNoSuchHost));
  return out;
}

}  // namespace net
