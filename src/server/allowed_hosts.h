// The names the API answers to. A page whose own name an attacker points at the API's address (DNS
// rebinding) is same-origin with itself, so the Origin check cannot see it; only the Host it sends gives it
// away. Allowed are the names public DNS cannot hand to an attacker and the device's own names: IP literals,
// localhost and *.localhost, single-label names and the private suffixes (.lan, .local, .home.arpa,
// .internal), the listen address, HOST_IP, APP_ALLOWED_HOSTS and the configured certificate's names (a
// wildcard's base, and one label under it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/config.h"

namespace server {

// The host name of a Host-style value ("name", "name:port", "[v6]:port"), lower-cased, port dropped.
std::string HostOnly(std::string_view raw);

class AllowedHosts {
 public:
  // certificate_names gives the configured certificate's names (lower-case, "*.x" for a wildcard); it is asked
  // only for a name no fixed rule allows, so it should answer from memory.
  AllowedHosts(const cfg::Config& cfg, std::function<std::vector<std::string>()> certificate_names);
  // host as HostOnly gives it; an empty one (a request without Host) is allowed.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> fixed_;
  std::function<std::vector<std::string>()> certificate_names_;
};

}  // namespace server
