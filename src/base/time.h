// The clock as the program's records and rows count it.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Unix seconds now.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
