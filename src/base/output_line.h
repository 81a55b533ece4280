// A line for standard output or standard error, written whole (one call while the descriptor takes it) so
// that it never mixes with the lines other threads write: the request log, warnings, renewal notices.
#pragma once

#include <unistd.h>

#include <string_view>

namespace base {

inline void WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base
