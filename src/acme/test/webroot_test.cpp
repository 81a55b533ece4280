#include "acme/webroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"

namespace acme {
namespace {

namespace fs = std::filesystem;

struct Root : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/acme-web-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Root, PresentWritesTheKeyAuthorizationAndCleanUpRemovesIt) {
  mode_t old = umask(077);  // the bits are explicit, whatever the process umask
  webrootProvider p(dir + "/www");
  ASSERT_TRUE(p.Present("a.test", "tok_EN-1", "tok_EN-1.thumb"));
  umask(old);
  std::string file = dir + "/www/.well-known/acme-challenge/tok_EN-1";
  EXPECT_EQ(*base::ReadFile(file), "tok_EN-1.thumb");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir + "/www/.well-known/acme-challenge").permissions() & fs::perms::all, fs::perms(0755));
  // Present again replaces the content.
  ASSERT_TRUE(p.Present("a.test", "tok_EN-1", "other"));
  EXPECT_EQ(*base::ReadFile(file), "other");

  ASSERT_TRUE(p.CleanUp("a.test", "tok_EN-1", ""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(dir + "/www/.well-known/acme-challenge"));
  EXPECT_TRUE(p.CleanUp("a.test", "tok_EN-1", "")) << "a file already gone is success";
}

TEST_F(Root, TokensOutsideTheAlphabetNeverBecomePaths) {
  webrootProvider p(dir);
  for (std::string token : {"../escape", "a/b", "", "..", "tok.en", "tok\n"}) {
    auto st = p.Present("a.test", token, "x");
    ASSERT_FALSE(st) << token;
    EXPECT_TRUE(st.error().text().starts_with("写入HTTP-01挑战令牌失败: ")) << st.error().text();
  }
  EXPECT_FALSE(fs::exists(dir + "/escape"));
  EXPECT_TRUE(fs::is_empty(dir + "/.well-known/acme-challenge"));
}

TEST_F(Root, DirectoryThatCannotBeMade) {
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/file", "x", 0644));
  webrootProvider p(dir + "/file");
  auto st = p.Present("a.test", "tok", "tok.x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("创建webroot挑战目录失败: ")) << st.error().text();
}

}  // namespace
}  // namespace acme
