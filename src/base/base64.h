// Base64 in the standard (padded) and URL-safe (unpadded) alphabets. Decoding failures read
// "illegal base64 data at input byte N", N the zero-based offset of the first bad byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; carriage returns and line feeds are skipped.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (JOSE).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace base
