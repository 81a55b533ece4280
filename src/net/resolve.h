// Host names to connectable addresses without the C library's name-service modules: a statically linked
// binary on a router must not load NSS modules (the router's nsswitch.conf may name ones of another C library).
// Order: an IP literal as is; then the hosts file; then A and AAAA queries to the name servers of
// /etc/resolv.conf (or the servers given), through the DNS code of dns.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/hosts.h"

namespace net {

struct ResolveOptions {
  std::string HostsFile = kHostsFile;
  // "host:port" name servers; empty: those of /etc/resolv.conf.
  std::vector<std::string> Servers;
  std::chrono::milliseconds Timeout{5000};
};

// A name that resolves to nothing has this identity ("lookup <host>: no such host").
inline constexpr base::ErrorKind kNoSuchHost{"no such host"};

// The addresses of host as text, IPv4 before IPv6, duplicates removed. host may be a bracketed IPv6
// literal. Never empty on success.
base::Result<std::vector<std::string>> Resolve(std::string_view host, const ResolveOptions& options = {});

}  // namespace net
