// Digests and keyed hashes: request signatures (DNS hosting APIs, chat robots, webhooks, ACME's account binding),
// key thumbprints, challenge values and the key derivation.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The raw 32 bytes of data's SHA-256 digest.
std::string Sha256(std::string_view data);
// Raw MAC bytes; empty only when OpenSSL cannot compute one (out of memory).
std::string HmacSHA256(std::string_view key, std::string_view data);
std::string HmacSHA1(std::string_view key, std::string_view data);
// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace base
