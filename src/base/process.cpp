#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

Error exitError(int status) {
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    std::string text = ::strsignal(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error("signal: " + text);
  }
  return Error("exit status " + std::to_string(status));
}

void drain(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

namespace testing {

std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace testing

namespace {

// Starts argv with its standard output and error on out_fd and standard input on /dev/null, in a process group
// of its own so that the time limit can end everything it started; a daemon that leaves for its own session
// (the web server it may start) is not in the group and keeps running.
Result<pid_t> spawnInOwnGroup(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return pid;
  if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
    return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  }
  return Fail("fork/exec " + argv[0] + ": " + ErrnoText(rc));
}

// Reads the child's output from fd until it exits or the deadline passes; true when it exited in time (its
// wait status in *status). A child still running at the deadline is left to the caller.
bool collectUntilExit(pid_t pid, int fd, Clock::time_point deadline, std::string& output, int* status) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Short slices: a grandchild that keeps the pipe open must not hide the child's own exit.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining.count(), 20)));
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Every writer closed: the child is ending. Wait for it, still within the limit.
      while (Clock::now() < deadline) {
        if (::waitpid(pid, status, WNOHANG) == pid) return true;
        ::usleep(2000);
      }
      return false;
    }
    if (::waitpid(pid, status, WNOHANG) == pid) {
      drain(fd, output);
      return true;
    }
  }
}

}  // namespace

CommandOutcome RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.Error = Error("exec: no command");
    return outcome;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.Error = Error("pipe: " + ErrnoText(errno));
    return outcome;
  }
  auto pid = spawnInOwnGroup(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    outcome.Error = pid.error();
    return outcome;
  }

  std::string output;
  int status = 0;
  const bool exited = collectUntilExit(*pid, fds[0], Clock::now() + limit, output, &status);
  if (!exited) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  outcome.Output = TrimSpace(output);
  if (!exited) {
    outcome.Error = Error("signal: killed (已达时间限制" + testing::FormatLimit(limit) + ")", &kTimedOut);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.Error = exitError(status);
  }
  return outcome;
}

}  // namespace base
