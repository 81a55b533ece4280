#include "server/host_syntax.h"

#include <arpa/inet.h>

#include <string>

#include "base/text.h"

namespace server {

namespace {

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Labels joined by single dots, one trailing dot allowed; a dotted IPv4 quad has this form too.
bool isName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool label_empty = true;
  for (char c : host) {
    if (c == '.') {
      if (label_empty) return false;
      label_empty = true;
    } else if (isLabelByte(c)) {
      label_empty = false;
    } else {
      return false;
    }
  }
  return !label_empty;
}

bool isBracketedV6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner(host.substr(1, host.size() - 2));
  unsigned char addr[16];
  return ::inet_pton(AF_INET6, inner.c_str(), addr) == 1;
}

bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool IsHostValue(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  std::string_view v = trimmed;
  std::string_view host = v;
  if (v.starts_with('[')) {
    const size_t end = v.find(']');
    if (end == std::string_view::npos) return false;
    host = v.substr(0, end + 1);
    const std::string_view rest = v.substr(end + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    return isBracketedV6(host);
  }
  if (const size_t colon = v.find(':'); colon != std::string_view::npos) {
    if (!isPort(v.substr(colon + 1))) return false;
    host = v.substr(0, colon);
  }
  return isName(host);
}

}  // namespace server
