// The real plug-in binary as a child process: started with exactly the settings given (and PATH), its output in
// a log file, stopped by its process id. Shared by the end-to-end tests and the long-run benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

inline const std::string kBinary = std::string(SSL_BINARY_DIR) + "/src/app/ssl-plugin";

// Resident memory of a process, from /proc: "VmRSS" now or "VmHWM" at its peak, in KiB; -1 when unknown.
inline long ProcessMemoryKiB(pid_t pid, const std::string& field) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status ? status->find(field + ":") : std::string::npos;
  return at == std::string::npos ? -1 : std::stol(status->substr(at + field.size() + 1));
}

// The running plug-in: started with its settings, stopped by its process id.
class Plugin {
 public:
  // binary: this build's plug-in, or another build to compare with.
  Plugin(const std::vector<std::string>& env, const std::string& log_path, const std::string& binary = kBinary)
      : log_path_(log_path) {
    std::vector<std::string> owned = env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("PATH=")) owned.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : owned) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ok_ = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Plugin() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool WaitListening() const {
    for (int i = 0; i < 200 && ok_; ++i) {
      if (Output().find("[ssl] listening on") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::string Output() const { return base::ReadFile(log_path_).value_or(""); }
  // Waits (bounded) for the process to end on its own; true when SIGKILL ended it.
  bool WaitKilled(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; pid_ > 0 && std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  long MemoryKiB(const std::string& field) const { return ProcessMemoryKiB(pid_, field); }
  pid_t Pid() const { return pid_; }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace e2e
