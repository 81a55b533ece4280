// Named crash points for tests. A test build (SSL_FAULT_POINTS) ends the process with SIGKILL when it reaches
// the point named by the environment setting SSL_FAULT_AT; in any other build this compiles to nothing.
#pragma once

#include <string_view>

namespace base {

#ifdef SSL_FAULT_POINTS
void FaultPoint(std::string_view name);
#else
inline void FaultPoint(std::string_view) {}
#endif

}  // namespace base
