#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {
std::string tempDir() {
  char tmpl[] = "/tmp/base-files-XXXXXX";
  return mkdtemp(tmpl);
}
mode_t modeOf(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileWithGivenBits) {
  std::string dir = tempDir();
  std::string path = dir + "/server.key";
  ASSERT_TRUE(base::WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(*base::ReadFile(path), "second");
  EXPECT_EQ(modeOf(path), 0644u);
  // A write into a missing directory fails and leaves nothing behind.
  auto bad = base::WriteFileAtomic(dir + "/missing/x", "y", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open " + dir + "/missing/x: no such file or directory");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(Files, MissingFileHasNotExistIdentity) {
  auto r = base::ReadFile("/nonexistent/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kNotExist));
  EXPECT_EQ(r.error().text(), "open /nonexistent/file: no such file or directory");
}

TEST(Files, MakeDirsCreatesParentsWithMode) {
  std::string dir = tempDir();
  mode_t old = umask(077);
  ASSERT_TRUE(base::MakeDirs(dir + "/w/x", 0755));  // the umask does not narrow the bits asked for
  umask(old);
  EXPECT_EQ(modeOf(dir + "/w"), 0755u);
  EXPECT_EQ(modeOf(dir + "/w/x"), 0755u);
  ASSERT_TRUE(base::MakeDirs(dir + "/a/b/c", 0700));
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0700u);
  ASSERT_TRUE(base::MakeDirs(dir + "/a/b/c", 0755));  // existing: accepted unchanged
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0700u);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/f", "", 0600));
  EXPECT_FALSE(base::MakeDirs(dir + "/f", 0700));
  std::filesystem::remove_all(dir);
}

TEST(Files, PathsJoinCleanAndRefuseClimbing) {
  EXPECT_EQ(base::JoinPath("/data/", "master.key"), "/data/master.key");
  EXPECT_EQ(base::JoinPath("/data//./x/", "../master.key"), "/data/master.key");
  EXPECT_EQ(base::CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(base::CleanPath("/../x"), "/x");
  for (const char* ok : {"example.com", "*.example.com", "1.2.3.4", "::1"}) EXPECT_TRUE(base::IsSafePathElement(ok));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(base::IsSafePathElement(bad)) << bad;
  }
}
