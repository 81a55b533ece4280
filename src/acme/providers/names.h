// Where a challenge record goes: its name, the zones that may hold it, and its name relative to a zone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace acme::vendor {

// "_acme-challenge.example.com" (no final dot) for the authorization's domain.
std::string ChallengeName(std::string_view domain);
// The suffixes of domain that may be the hosted zone, longest first, each with at least two labels
// (a single label is a top-level domain nobody hosts with these services).
std::vector<std::string> ZoneCandidates(std::string_view domain);
// name relative to zone: "_acme-challenge" for "_acme-challenge.example.com" in "example.com"; "@" for the apex.
std::string RelativeName(std::string_view name, std::string_view zone);

}  // namespace acme::vendor
