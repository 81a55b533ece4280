// Keyed hashes for request signatures (DNS hosting APIs, chat robots, webhooks, ACME's account binding).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Raw MAC bytes; empty only when OpenSSL cannot compute one (out of memory).
std::string HmacSHA256(std::string_view key, std::string_view data);
std::string HmacSHA1(std::string_view key, std::string_view data);
// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace base
