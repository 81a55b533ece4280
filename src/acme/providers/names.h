// Where a challenge record goes: its name, the zones that may hold it, and its name relative to a zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dns.h"

namespace acme::vendor {

// "_acme-challenge.example.com" (no final dot) for the authorization's domain.
std::string ChallengeName(std::string_view domain);
// The suffixes of domain that may be the hosted zone, longest first, each with at least two labels
// (a single label is a top-level domain nobody hosts with these services).
std::vector<std::string> ZoneCandidates(std::string_view domain);
// Where the challenge record of an authorization's domain goes.
struct ChallengeRecord {
  std::string Name;        // no final dot
  std::string ZoneSearch;  // the name whose suffixes (ZoneCandidates) may be the record's zone
};
// "_acme-challenge.<domain>", its zone searched from domain; or, where that name is a CNAME (alias mode: the
// owner delegated the challenge), the end of its chain, its zone searched from there, since a TXT beside a
// CNAME cannot exist. A loop or a chain past the follower's bound fails, "<vendor>: ..." naming the chain,
// so nothing is published (kCheckNoZone); a failed lookup counts as no CNAME. The lookups end by deadline.
base::Result<ChallengeRecord> LocateChallenge(
    std::string_view vendor, std::string_view domain, const net::DnsOptions& dns,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// name relative to zone: "_acme-challenge" for "_acme-challenge.example.com" in "example.com"; "@" for the apex.
std::string RelativeName(std::string_view name, std::string_view zone);

}  // namespace acme::vendor
