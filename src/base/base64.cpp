#include "base/base64.h"

#include <array>
#include <optional>

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Error corrupt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum, with the same error offsets as the standard Go-style decoder, so messages
// about a damaged key file read the same everywhere.
Result<std::string> decode(std::string_view src, const char* alphabet, bool padded) {
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    std::optional<Error> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return Fail(corrupt(si - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      int v = map[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(corrupt(si - 1));
      if (j == 0 || j == 1) return Fail(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) trailing = corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    out.append(bytes, dlen - 1);
    if (trailing) return Fail(*trailing);
    if (end) return out;
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace base
