#include "net/hosts.h"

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

std::vector<std::string> HostsFileLookup(const std::string& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return HostsLookup(content.str(), name);
}

}  // namespace net
