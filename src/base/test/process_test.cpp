#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/files.h"

using namespace std::chrono_literals;

TEST(Process, CombinedTrimmedOutputAndExitStatus) {
  auto ok = base::RunCommand({"sh", "-c", "echo out; echo err >&2; echo"}, 5s);
  EXPECT_FALSE(ok.Error.has_value());
  EXPECT_EQ(ok.Output, "out\nerr");
  auto bad = base::RunCommand({"sh", "-c", "echo broken config; exit 3"}, 5s);
  ASSERT_TRUE(bad.Error.has_value());
  EXPECT_EQ(bad.Error->text(), "exit status 3");
  EXPECT_EQ(bad.Output, "broken config");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = base::RunCommand({"echo", "$(id)", ";", "rm -rf /"}, 5s);
  EXPECT_EQ(r.Output, "$(id) ; rm -rf /");
}

TEST(Process, MissingProgramAndTimeLimit) {
  auto missing = base::RunCommand({"no-such-program-xyz"}, 5s);
  ASSERT_TRUE(missing.Error.has_value());
  EXPECT_EQ(missing.Error->text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto missing_path = base::RunCommand({"/nonexistent/prog"}, 5s);
  EXPECT_EQ(missing_path.Error->text(), "fork/exec /nonexistent/prog: no such file or directory");

  auto start = std::chrono::steady_clock::now();
  auto hung = base::RunCommand({"sh", "-c", "echo started; sleep 30"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(hung.Error.has_value());
  EXPECT_TRUE(base::Is(*hung.Error, base::kTimedOut));
  EXPECT_EQ(hung.Output, "started");
}

// The limit ends everything the child started in its group; a daemon that left for its own session (as
// nginx does when the control program starts it) keeps running.
TEST(Process, TimeLimitEndsTheWholeGroupButNotADaemon) {
  char tmpl[] = "/tmp/process-group-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string script = "sleep 60 & echo $! > " + dir + "/child; setsid sleep 60 & echo $! > " + dir +
                             "/daemon; sleep 60";
  auto hung = base::RunCommand({"sh", "-c", script}, 500ms);
  ASSERT_TRUE(hung.Error.has_value());
  EXPECT_TRUE(base::Is(*hung.Error, base::kTimedOut));
  EXPECT_EQ(hung.Error->text(), "signal: killed (已达时间限制500ms)");
  auto pidIn = [&](const std::string& name) { return static_cast<pid_t>(std::stol(*base::ReadFile(dir + "/" + name))); };
  const pid_t child = pidIn("child"), daemon = pidIn("daemon");
  // The killed child is a zombie of its shell's reaper (init) for a moment at most.
  auto alive = [](pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    size_t close = stat->rfind(')');
    return close != std::string::npos && stat->at(close + 2) != 'Z';
  };
  for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(alive(daemon));
  ::kill(daemon, SIGKILL);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(base::testing::FormatLimit(60s), "60s");
}
