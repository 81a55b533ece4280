// DNS queries through libldns: TXT, CNAME, NS and SOA lookups against chosen name servers ("host:port", as
// ACME_DNS_RESOLVERS lists them) or, when none are given, the system's resolvers from /etc/resolv.conf.
// Names are taken with or without the final dot; names returned are fully qualified, lower case, with the dot.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

struct DnsOptions {
  // "host:port" (IPv6 as "[addr]:port"); a missing port means 53. Empty: the system's resolvers.
  std::vector<std::string> Servers;
  // Limit for one query to one server, retries included.
  std::chrono::milliseconds Timeout{10000};
  // Ask for recursion (RD bit). Off when querying an authoritative server directly.
  bool Recursion = true;
};

// The status of an answer that is not NOERROR reads like "lookup <name> TXT: NXDOMAIN"; a name that does not
// exist (NXDOMAIN) or has no record of the type (NODATA) is not an error for the lookups below: they return
// an empty result. Transport failures and time-outs are errors (the latter with identity base::kTimedOut).

// The texts of name's TXT records (character-strings of one record joined), in answer order. The servers
// are tried in order until one answers.
base::Result<std::vector<std::string>> LookupTXT(std::string_view name, const DnsOptions& options = {});
// The target of name's CNAME record, or empty when name has none. Only a CNAME owned by name itself counts.
base::Result<std::string> LookupCNAME(std::string_view name, const DnsOptions& options = {});

// How following a name's CNAMEs ended.
enum class CNAMEEnd {
  Resolved,      // the last name has no CNAME
  Loop,          // the last name's CNAME points back into the chain
  TooLong,       // every one of the lookups allowed found another CNAME
  LookupFailed,  // a lookup failed; the chain is as far as it got
};
struct CNAMEChain {
  std::vector<std::string> Names;  // fully qualified: the name asked, then each CNAME target in turn
  CNAMEEnd End = CNAMEEnd::Resolved;
  std::string LoopsTo;  // Loop: the name of the chain the last CNAME points back to
  const std::string& Last() const { return Names.back(); }
  bool Aliased() const { return Names.size() > 1; }
};
inline constexpr int kMaxCNAMESteps = 50;
// Follows name's CNAMEs one lookup at a time, at most max_steps lookups. Each lookup gets options.Timeout,
// cut to what is left before deadline when one is given (at least 1 ms).
CNAMEChain FollowCNAMEs(std::string_view name, const DnsOptions& options, int max_steps = kMaxCNAMESteps,
                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// The chain as text for messages: "a. -> b. -> c." (a loop ends with the name it returns to).
std::string ChainText(const CNAMEChain& chain);

// The name servers of zone (NS targets).
base::Result<std::vector<std::string>> LookupNS(std::string_view zone, const DnsOptions& options = {});
// The zone that holds name: the closest enclosing name with an SOA record (taken from the authority section
// of a negative answer as well). Empty when no server names one.
base::Result<std::string> FindZone(std::string_view name, const DnsOptions& options = {});
// The addresses (A and AAAA) of host, as text. One family failing is an error only when the other gives none.
base::Result<std::vector<std::string>> LookupAddrs(std::string_view host, const DnsOptions& options = {});

// The fully qualified, lower-case form of name with one final dot ("Example.com" -> "example.com.").
std::string Fqdn(std::string_view name);

// Reached from outside only by tests and fuzzing.
namespace testing {
// LookupTXT's reading of a reply packet in wire form, as a server sent it.
base::Result<std::vector<std::string>> TXTFromWire(std::string_view wire, std::string_view name);
}  // namespace testing

}  // namespace net
