#include "base/fault.h"

#ifdef SSL_FAULT_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace base {

// SSL_FAULT_AT is "<point>" or "<point>@<n>": killed the n-th time the point is reached (the first by default).
void FaultPoint(std::string_view name) {
  static const std::string wanted = [] {
    const char* v = std::getenv("SSL_FAULT_AT");
    return std::string(v ? v : "");
  }();
  static const size_t at = wanted.rfind('@');
  static const std::string point = at == std::string::npos ? wanted : wanted.substr(0, at);
  static const long nth = at == std::string::npos ? 1 : std::atol(wanted.c_str() + at + 1);
  static std::atomic<long> hits{0};
  if (point.empty() || point != name) return;
  if (++hits == nth) ::kill(::getpid(), SIGKILL);
}

}  // namespace base
#endif
