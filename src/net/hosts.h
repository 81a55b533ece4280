// The hosts file: the first source of addresses for a name, before any DNS query (resolve.h and the name
// servers of dns.h that are given by name both read it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr char kHostsFile[] = "/etc/hosts";

// The addresses a hosts file's content gives name (case-insensitive, aliases included), in file order.
std::vector<std::string> HostsLookup(std::string_view content, std::string_view name);
// The same from the file at path; nothing when it cannot be read.
std::vector<std::string> HostsFileLookup(const std::string& path, std::string_view name);

}  // namespace net
