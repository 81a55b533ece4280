#include "server/allowed_hosts.h"

#include "base/text.h"
#include "server/server.h"

namespace server {

namespace {

// A trailing dot names the same host; brackets of an IPv6 literal are dropped.
std::string_view bare(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Names that no public name server can give an address, so no outside page can point them at the router.
bool privateName(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return true;
  for (std::string_view suffix : {".localhost", ".lan", ".local", ".home.arpa", ".internal"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

// A certificate name covers host exactly, or as a wildcard by one label.
bool covers(std::string_view name, std::string_view host) {
  if (name == host) return true;
  if (!name.starts_with("*.")) return false;
  const std::string_view base = name.substr(2);
  if (host == base) return true;
  return host.size() > base.size() + 1 && host.ends_with(base) && host[host.size() - base.size() - 1] == '.' &&
         host.substr(0, host.size() - base.size() - 1).find('.') == std::string_view::npos;
}

}  // namespace

std::string HostOnly(std::string_view raw) {
  const std::string trimmed = base::TrimSpace(raw);
  std::string_view value = trimmed;
  if (value.starts_with('[')) {
    size_t end = value.find(']');
    return base::ToLowerASCII(value.substr(0, end == std::string_view::npos ? value.size() : end + 1));
  }
  return base::ToLowerASCII(value.substr(0, value.find(':')));
}

AllowedHosts::AllowedHosts(const cfg::Config& cfg, std::function<std::vector<std::string>()> certificate_names)
    : certificate_names_(std::move(certificate_names)) {
  std::vector<std::string> given = cfg.AllowedHosts;
  given.push_back(ListenAddressOf(cfg).Host);
  given.push_back(cfg.HostIP);
  for (const auto& name : given) {
    std::string host(bare(HostOnly(name)));
    if (!host.empty()) fixed_.push_back(std::move(host));
  }
}

bool AllowedHosts::Allows(std::string_view raw) const {
  const std::string_view host = bare(raw);
  if (host.empty() || host == "localhost" || privateName(host) || base::IsIPAddress(host)) return true;
  for (const auto& name : fixed_) {
    if (name == host) return true;
  }
  if (!certificate_names_) return false;
  for (const auto& name : certificate_names_()) {
    if (covers(bare(name), host)) return true;
  }
  return false;
}

}  // namespace server
