#include "base/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

TEST(Files, PairReplaceKeepsOwnerAndBitsAndRecoversAfterACrash) {
  std::string dir = tempDir();
  const std::string crt = dir + "/server.crt", key = dir + "/server.key";
  ASSERT_TRUE(base::WriteFileAtomic(crt, "old-crt", 0640));
  ASSERT_TRUE(base::WriteFileAtomic(key, "old-key", 0644));
  ASSERT_EQ(chown(key.c_str(), 1234, 2345), 0);
  ASSERT_TRUE(base::ReplacePair({crt, "new-crt", 0644}, {key, "new-key", 0600, true}));
  EXPECT_EQ(*base::ReadFile(crt), "new-crt");
  EXPECT_EQ(*base::ReadFile(key), "new-key");
  EXPECT_EQ(modeOf(crt), 0640u);
  EXPECT_EQ(modeOf(key), 0640u);  // a private key never stays readable by others
  struct stat st{};
  stat(key.c_str(), &st);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_FALSE(base::PathExists(crt + ".pair-intent"));

  // A process killed after its intent was recorded and the first rename done: recovery completes the pair.
  ASSERT_TRUE(base::WriteFileAtomic(key + ".tmp-99999", "crashed-key", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(crt, "crashed-crt", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(crt + ".pair-intent",
                                    crt + ".tmp-99999\n" + crt + "\n" + key + ".tmp-99999\n" + key + "\n", 0600));
  ASSERT_TRUE(base::RecoverPair(crt));
  EXPECT_EQ(*base::ReadFile(crt), "crashed-crt");
  EXPECT_EQ(*base::ReadFile(key), "crashed-key");
  EXPECT_FALSE(base::PathExists(crt + ".pair-intent"));
  EXPECT_TRUE(base::RecoverPair(crt));  // nothing left to do

  // An intent that names anything but our own temporary files is dropped, never acted on.
  ASSERT_TRUE(base::WriteFileAtomic(crt + ".pair-intent", dir + "/other\n" + crt + "\n" + dir + "/x\n" + key + "\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/other", "not ours", 0600));
  EXPECT_FALSE(base::RecoverPair(crt));
  EXPECT_EQ(*base::ReadFile(crt), "crashed-crt");
  EXPECT_FALSE(base::PathExists(crt + ".pair-intent"));

  // Left-over temporary files of the named files go; everything else stays.
  ASSERT_TRUE(base::WriteFileAtomic(crt + ".tmp-4242", "x", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/unrelated.tmp-4242", "x", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(crt + ".tmp-abc", "x", 0600));
  EXPECT_EQ(base::RemoveStaleTemps(dir, {"server.crt", "server.key"}), 1);
  EXPECT_FALSE(base::PathExists(crt + ".tmp-4242"));
  EXPECT_TRUE(base::PathExists(dir + "/unrelated.tmp-4242"));
  EXPECT_TRUE(base::PathExists(crt + ".tmp-abc"));
  std::filesystem::remove_all(dir);
}

TEST(Files, TemporaryFileNeverFollowsAPlantedLink) {
  std::string dir = tempDir();
  const std::string path = dir + "/server.key";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/victim", "keep", 0600));
  ASSERT_EQ(symlink((dir + "/victim").c_str(), (path + ".tmp-" + std::to_string(getpid())).c_str()), 0);
  EXPECT_FALSE(base::WriteFileAtomic(path, "secret", 0600));
  EXPECT_EQ(*base::ReadFile(dir + "/victim"), "keep");
  std::filesystem::remove_all(dir);
}

// A file bind-mounted over the target cannot be renamed over: it is written in place instead, alone or as a pair.
TEST(Files, BindMountedFileIsWrittenInPlace) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::string dir = tempDir();
  const std::string crt = dir + "/server.crt", key = dir + "/server.key", source = dir + "/router-key";
  ASSERT_TRUE(base::WriteFileAtomic(crt, "old-crt", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(key, "old-key", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(source, "old-key", 0600));
  ASSERT_EQ(mount(source.c_str(), key.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  EXPECT_TRUE(base::ReplaceFile(key, "one", 0600, true));
  EXPECT_EQ(*base::ReadFile(source), "one");
  EXPECT_TRUE(base::ReplacePair({crt, "new-crt", 0644}, {key, "new-key", 0600, true}));
  EXPECT_EQ(*base::ReadFile(crt), "new-crt");
  EXPECT_EQ(*base::ReadFile(source), "new-key");
  EXPECT_FALSE(base::PathExists(crt + ".pair-intent"));
  umount2(key.c_str(), MNT_DETACH);
  EXPECT_EQ(base::RemoveStaleTemps(dir, {"server.crt", "server.key"}), 0);  // nothing left behind
  std::filesystem::remove_all(dir);
}
