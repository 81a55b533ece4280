// The wall clock, as the program's records, rows, signatures and waits read it: every wall-clock read goes
// through WallNow. A clock that cannot be read ends the process as any fatal error does (one "fatal: " line, status 1); a made-up 0
// would pass for 1970 in every record and rule.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Now, from CLOCK_REALTIME.
std::chrono::system_clock::time_point WallNow();

// Unix seconds now.
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// Unix milliseconds now.
inline int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
}

}  // namespace base
