// Whether a Host field's value names a host at all, before any question of which hosts are allowed: after
// trimming, "host" or "host:port" (port 1-65535 in at most five digits), where host is a dotted IPv4 quad, an
// IPv6 literal in square brackets, or labels of letters, digits, '-' and '_' joined by single dots, with at
// most one trailing dot and at most 253 bytes. No userinfo, path or space can ride along in it.
#pragma once

#include <string_view>

namespace server {

bool IsHostValue(std::string_view value);

}  // namespace server
