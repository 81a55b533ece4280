#include "net/resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "net/dns.h"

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<std::string> HostsLookup(std::string_view content, std::string_view name) {
  std::string want = base::ToLowerASCII(std::string(name));
  if (!want.empty() && want.back() == '.') want.pop_back();
  std::vector<std::string> out;
  std::istringstream lines{std::string(content)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, alias;
    if (!(fields >> addr) || !(isV4(addr) || isV6(addr))) continue;
    while (fields >> alias) {
      if (!alias.empty() && alias.back() == '.') alias.pop_back();
      if (base::ToLowerASCII(alias) == want) {
        out.push_back(addr);
        break;
      }
    }
  }
  return out;
}

base::Result<std::vector<std::string>> Resolve(std::string_view host_in, const ResolveOptions& options) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Fail("lookup: empty host name");
  if (isV4(host) || isV6(host)) return std::vector<std::string>{host};

  if (auto listed = HostsLookup(readFile(options.HostsFile), host); !listed.empty()) return ordered(listed);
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
