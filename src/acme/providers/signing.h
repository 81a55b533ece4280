// The pieces vendors sign requests with: digests, timestamps, nonces and canonical query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"  // the HMACs and hex the signatures are made of

namespace acme::vendor {

std::string Sha256Hex(std::string_view data);
// "20240619T071306Z" and "2024-06-19T07:13:06Z" for now (UTC).
std::string BasicISODate();
std::string ExtendedISODate();
// A random version-4 UUID in its usual text form.
std::string NewUUID();
// "k=v&k=v" from sorted pairs, each side percent-encoded.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params);
// The host (and port) of a base address, as the signed Host header carries it.
std::string HostOf(const std::string& base);

}  // namespace acme::vendor
