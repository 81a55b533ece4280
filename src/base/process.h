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
  std::string output;          // combined output, white space trimmed
  std::optional<Error> error;  // "exit status N", "signal: killed", or why it could not start
};

// Runs argv[0] (searched in PATH when it has no "/") with argv. A child still running at the limit is killed
// and reported as "signal: killed" with identity kTimedOut.
CommandOutcome RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace base
