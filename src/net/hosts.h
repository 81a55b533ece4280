// The system's name files, read directly rather than through the C library's name-service modules (which a
// static binary must not load): the hosts file, the first source of addresses for a name before any DNS query
// (resolve.h and the name servers of dns.h that are given by name both read it), and the services file,
// which gives a port named by its service its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr char kHostsFile[] = "/etc/hosts";
inline constexpr char kServicesFile[] = "/etc/services";

// The addresses a hosts file's content gives name (case-insensitive, aliases included), in file order.
std::vector<std::string> HostsLookup(std::string_view content, std::string_view name);
// The same from the file at path; nothing when it cannot be read.
std::vector<std::string> HostsFileLookup(const std::string& path, std::string_view name);

// A TCP port given as a decimal number (0-65535) or as a service name of the services file; nothing when it
// is neither.
std::optional<uint16_t> TCPPort(std::string_view port, const std::string& services_file = kServicesFile);

}  // namespace net
