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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own process group, so the time limit can end everything it started; a daemon that leaves for its own
  // session (the web server it may start) is not in the group and keeps running.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      outcome.Error = Error("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    } else {
      outcome.Error = Error("fork/exec " + argv[0] + ": " + ErrnoText(rc));
    }
    return outcome;
  }

  std::string output;
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Short slices: a grandchild that keeps the pipe open must not hide the child's own exit.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining.count(), 20)));
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Every writer closed: the child is ending. Wait for it, still within the limit.
      while (!exited && Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        else ::usleep(2000);
      }
      timed_out = !exited;
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      drain(fds[0], output);
      break;
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  outcome.Output = TrimSpace(output);
  if (timed_out) {
    outcome.Error = Error("signal: killed (已达时间限制" + testing::FormatLimit(limit) + ")", &kTimedOut);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.Error = exitError(status);
  }
  return outcome;
}

}  // namespace base
