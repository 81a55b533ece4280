#include "base/scrub.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace base {
namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return letter(c) || (c >= '0' && c <= '9'); }

bool token68(char c) { return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/'; }

// The length of the credential token at text[at]: RFC 7235's token68, also with JSON's escaped slash "\/",
// since echoing frameworks often answer in JSON.
size_t tokenLength(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size()) {
    if (token68(text[end])) {
      ++end;
    } else if (text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '/') {
      end += 2;
    } else {
      break;
    }
  }
  while (end > at && end < text.size() && text[end] == '=') ++end;
  return end - at;
}

// Basic: the token decodes to "user:password". Bearer: tokens are opaque, so anything that does not read as
// a plain word ("Bearer realm", "Bearer authentication") counts.
bool isCredential(std::string_view scheme, std::string_view token) {
  if (scheme == "basic") {
    std::string plain(token);
    std::erase(plain, '\\');
    auto decoded = Base64Decode(plain);
    return decoded && decoded->find(':') != std::string::npos;
  }
  return token.size() >= 8 && !std::all_of(token.begin(), token.end(), letter);
}

std::string hideAuthorization(const std::string& text) {
  const std::string lower = ToLowerASCII(text);
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && alnum(text[i - 1])) continue;
    for (std::string_view scheme : {std::string_view("basic"), std::string_view("bearer")}) {
      if (lower.compare(i, scheme.size(), scheme) != 0) continue;
      size_t at = i + scheme.size();
      if (at >= text.size() || text[at] != ' ') continue;
      while (at < text.size() && text[at] == ' ') ++at;
      const size_t len = tokenLength(text, at);
      if (len == 0 || !isCredential(scheme, std::string_view(text).substr(at, len))) continue;
      out.append(text, done, at - done);
      out += kScrubbed;
      done = at + len;
      i = done - 1;
      break;
    }
  }
  out.append(text, done);
  return out;
}

}  // namespace

std::string Scrub(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  std::vector<std::string_view> values;
  for (const std::string& s : secrets) {
    if (!s.empty()) values.push_back(s);
  }
  // Longest first, so a secret that contains a shorter one is never left half replaced.
  std::sort(values.begin(), values.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : values) {
    for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += sizeof kScrubbed - 1) {
      out.replace(at, secret.size(), kScrubbed);
    }
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return hideAuthorization(out);
}

}  // namespace base
