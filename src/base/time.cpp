#include "base/time.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output_line.h"

namespace base {

std::chrono::system_clock::time_point WallNow() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    // The form and status of the process's other fatal errors.
    WriteLine(STDERR_FILENO, std::string("fatal: 读取系统时钟失败: ") + std::strerror(errno) + "\n");
    std::_Exit(1);
  }
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace base
