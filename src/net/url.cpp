#include "net/url.h"

#include <cctype>

#include "base/text.h"

namespace net {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Splits the authority into user-info, host and port and checks them.
base::Status parseAuthority(URL& u) {
  std::string_view host = u.Authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(host.substr(0, at));
    host = host.substr(at + 1);
  }
  if (!validEscapes(host)) return base::Fail("invalid URL escape in host");
  std::string_view port;
  bool has_port = false;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("invalid port after host");
      port = after.substr(1);
      has_port = true;
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    has_port = true;
    host = host.substr(0, colon);
  }
  if (has_port && !allDigits(port)) return base::Fail("invalid port after host");
  for (char c : host) {
    if (std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos) {
      return base::Fail("invalid character in host name");
    }
  }
  u.Host = std::string(host);
  u.Port = std::string(port);
  return {};
}

}  // namespace

std::string URL::HostPort() const {
  std::string out = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (!Port.empty()) out += ":" + Port;
  return out;
}

std::string URL::PortOrDefault() const {
  if (!Port.empty()) return Port;
  return Scheme == "https" ? "443" : "80";
}

std::string URL::Target() const {
  std::string out = Path.empty() || Path.front() != '/' ? "/" + Path : Path;
  if (HasQuery) out += "?" + Query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) out += "//" + Authority;
  if (HasAuthority && !Path.empty() && Path.front() != '/') out += "/";
  out += Path;
  if (HasQuery) out += "?" + Query;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment = std::string(rest.substr(h + 1));
    if (!validEscapes(u.Fragment)) return base::Fail("invalid URL escape in fragment");
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.Scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    u.HasAuthority = true;
    u.Authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto st = parseAuthority(u); !st) return base::Fail(st.error());
  } else if (u.Scheme.empty()) {
    // Without a scheme, a colon in the first segment would be read as one.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return base::Fail("first path segment in URL cannot contain colon");
  }
  if (!validEscapes(rest)) return base::Fail("invalid URL escape in path");
  u.Path = std::string(rest);
  return u;
}

base::Result<URL> ParseHTTPURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return u;
  if (u->Scheme != "http" && u->Scheme != "https") return base::Fail("unsupported protocol scheme");
  if (u->Host.empty()) return base::Fail("no host in request URL");
  if (u->Authority.ends_with(':') || u->Port.size() > 5 || (!u->Port.empty() && std::stoi(u->Port) > 65535)) {
    return base::Fail("invalid port in request URL");
  }
  return u;
}

std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  std::string_view host = url.substr(start, url.find_first_of("/?#", start) - start);
  // user:password@ in front of the host is a secret too
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(host);
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (plus_is_space && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace net
