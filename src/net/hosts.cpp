#include "net/hosts.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace net {

std::vector<std::string> HostsLookup(std::string_view content, std::string_view name) {
  std::string want = base::ToLowerASCII(std::string(name));
  if (!want.empty() && want.back() == '.') want.pop_back();
  std::vector<std::string> out;
  std::istringstream lines{std::string(content)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, alias;
    if (!(fields >> addr) || !base::IsIPAddress(addr)) continue;
    while (fields >> alias) {
      if (!alias.empty() && alias.back() == '.') alias.pop_back();
      if (base::ToLowerASCII(alias) == want) {
        out.push_back(addr);
        break;
      }
    }
  }
  return out;
}

namespace {

std::optional<uint16_t> decimalPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  return content.str();
}

}  // namespace

std::vector<std::string> HostsFileLookup(const std::string& path, std::string_view name) {
  return HostsLookup(fileContent(path), name);
}

std::optional<uint16_t> TCPPort(std::string_view port, const std::string& services_file) {
  if (!port.empty() && std::isdigit(static_cast<unsigned char>(port.front()))) return decimalPort(port);
  // "name number/protocol aliases...": the name or an alias, for tcp.
  std::istringstream lines(fileContent(services_file));
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, number_protocol, alias;
    if (!(fields >> name >> number_protocol) || !number_protocol.ends_with("/tcp")) continue;
    bool named = name == port;
    while (!named && fields >> alias) named = alias == port;
    if (named) return decimalPort(std::string_view(number_protocol).substr(0, number_protocol.size() - 4));
  }
  return std::nullopt;
}

}  // namespace net
