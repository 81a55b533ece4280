// Runs the real binary: the version query and the fatal start paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"

using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(SSL_BINARY_DIR) + "/src/app/ssl-plugin";

base::CommandOutcome run(const std::vector<std::string>& env_and_args) {
  std::vector<std::string> argv = {"env", "-i"};
  argv.insert(argv.end(), env_and_args.begin(), env_and_args.end());
  return base::RunCommand(argv, 20s);
}

TEST(Main, VersionWordsPrintStampAndTouchNothing) {
  for (const char* word : {"-v", "--version", "version"}) {
    auto r = run({"APP_DATA_DIR=/nonexistent/never/created", kBinary, word});
    EXPECT_FALSE(r.error.has_value()) << word;
    EXPECT_EQ(r.output, "ssl 0.2.0 (commit local, built 2026-09-10T01:36:59Z)");
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/never"));
}

TEST(Main, UnwritableDataDirectoryIsOneFatalLine) {
  char tmpl[] = "/tmp/main-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_TRUE(base::WriteFileAtomic(root + "/file", "", 0600));
  // A data directory below a regular file can never be created; "-V" is no version word.
  auto r = run({"APP_DATA_DIR=" + root + "/file/data", kBinary, "-V"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text(), "exit status 1");
  EXPECT_EQ(r.output, "fatal: 初始化数据库失败: mkdir " + root + "/file: not a directory");
  std::filesystem::remove_all(root);
}

TEST(Main, ForeignKeyFileIsFatal) {
  char tmpl[] = "/tmp/main-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_TRUE(base::MakeDirs(root + "/data", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/data/master.key", std::string(80, 'A'), 0600));
  auto r = run({"APP_DATA_DIR=" + root + "/data", "APP_PORT_WEB=1", kBinary, "something", "--version"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.output, "fatal: 初始化密钥失败: master.key解密失败（设备身份变化？）");
  std::filesystem::remove_all(root);
}

}  // namespace
