// Child processes: an argument vector (never a shell), standard output and error captured together and
// trimmed, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct CommandOutcome {
  std::string Output;                // combined output, white space trimmed
  std::optional<base::Error> Error;  // "exit status N", "signal: killed ...", or why it could not start
};

// Runs argv[0] (searched in PATH when it has no "/") with argv, in a process group of its own. When the child
// is still running at the limit, its whole group is killed and the run is reported as "signal: killed (已达
// 时间限制<limit>)" with identity kTimedOut.
CommandOutcome RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
// Reached from outside only by tests.
namespace testing {
// "60s", or "250ms" for a limit that is not whole seconds.
std::string FormatLimit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace base
