#include "base/process.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Process, CombinedTrimmedOutputAndExitStatus) {
  auto ok = base::RunCommand({"sh", "-c", "echo out; echo err >&2; echo"}, 5s);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.output, "out\nerr");
  auto bad = base::RunCommand({"sh", "-c", "echo broken config; exit 3"}, 5s);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->text(), "exit status 3");
  EXPECT_EQ(bad.output, "broken config");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = base::RunCommand({"echo", "$(id)", ";", "rm -rf /"}, 5s);
  EXPECT_EQ(r.output, "$(id) ; rm -rf /");
}

TEST(Process, MissingProgramAndTimeLimit) {
  auto missing = base::RunCommand({"no-such-program-xyz"}, 5s);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto missing_path = base::RunCommand({"/nonexistent/prog"}, 5s);
  EXPECT_EQ(missing_path.error->text(), "fork/exec /nonexistent/prog: no such file or directory");

  auto start = std::chrono::steady_clock::now();
  auto hung = base::RunCommand({"sh", "-c", "echo started; sleep 30"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(hung.error.has_value());
  EXPECT_TRUE(base::Is(*hung.error, base::kTimedOut));
  EXPECT_EQ(hung.output, "started");
}
