// A line for standard output or standard error, written with one call so that it never mixes with the lines
// of the request log that other threads write.
#pragma once

#include <unistd.h>

#include <string_view>

namespace service {

inline void WriteLine(int fd, std::string_view line) { (void)!::write(fd, line.data(), line.size()); }

}  // namespace service
