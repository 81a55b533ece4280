#include "store/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/files.h"

namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keyring-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.DataDir = root_ + "/data";
    release_ = root_ + "/release";
    setDevice("GWID=device-one\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void setDevice(const std::string& content) { std::ofstream(release_) << content; }
  base::Result<std::shared_ptr<const store::KeyManager>> open() { return store::KeyManager::New(cfg_, release_); }
  void writeKeyFile(const std::string& content) { ASSERT_TRUE(base::WriteFileAtomic(cfg_.KeyPath(), content, 0600)); }

  std::string root_, release_;
  cfg::Config cfg_;
};

TEST_F(KeyringTest, FirstStartCreatesKeyFileSecondStartReadsSameKey) {
  auto km = open();
  ASSERT_TRUE(km) << km.error().text();
  struct stat st{};
  ASSERT_EQ(stat(cfg_.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(cfg_.KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = *base::ReadFile(cfg_.KeyPath());
  EXPECT_EQ(content.size(), 80u);
  EXPECT_EQ(content.find('='), std::string::npos);

  auto sealed = (*km)->Encrypt("secret");
  ASSERT_TRUE(sealed);
  writeKeyFile(content + "\r\n");  // a trailing line break does no harm
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Decrypt(*sealed), "secret");
}

TEST_F(KeyringTest, DamagedOrForeignKeyFilesAreReportedAndKept) {
  ASSERT_TRUE(open());
  std::string good = *base::ReadFile(cfg_.KeyPath());
  setDevice("GWID=device-two\n");
  auto foreign = open();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "master.key解密失败（设备身份变化？）");
  EXPECT_EQ(*base::ReadFile(cfg_.KeyPath()), good);  // never overwritten
  setDevice("GWID=device-one\n");

  struct Case {
    std::string content, want;
  } cases[] = {
      {base::Base64Encode(std::string(11, 'x')), "master.key数据损坏"},
      {base::Base64Encode(std::string(20, 'x')), "master.key解密失败（设备身份变化？）"},
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    writeKeyFile(c.content);
    auto r = open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(*base::ReadFile(cfg_.KeyPath()), c.content);
  }
}

TEST_F(KeyringTest, UnreadableKeyFileIsReportedNotReplaced) {
  std::filesystem::create_directories(cfg_.KeyPath());  // a directory where the file should be
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.KeyPath()));
}

TEST_F(KeyringTest, SealAndOpen) {
  auto km = *open();
  auto empty = km->Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*km->Decrypt(*empty), "");
  auto a = *km->Encrypt("same"), b = *km->Encrypt("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(*km->Decrypt(a), "same");
  EXPECT_EQ(*km->Decrypt(b), "same");

  std::string raw = *base::Base64Decode(a);
  for (size_t i : {size_t(0), size_t(12), raw.size() - 1}) {  // nonce, ciphertext, tag
    std::string bent = raw;
    bent[i] ^= 1;
    EXPECT_EQ(km->Decrypt(base::Base64Encode(bent)).error().text(), "cipher: message authentication failed");
  }
  EXPECT_EQ(km->Decrypt(base::Base64Encode(std::string(11, 'x'))).error().text(), "密文数据损坏");
  EXPECT_EQ(km->Decrypt(base::Base64Encode(std::string(12, 'x'))).error().text(),
            "cipher: message authentication failed");
  EXPECT_EQ(km->Decrypt(base::Base64Encode(std::string(27, 'x'))).error().text(),
            "cipher: message authentication failed");
  EXPECT_EQ(km->Decrypt("%%%").error().text(), "illegal base64 data at input byte 0");
}

TEST(Keyring, KEKIsSha256OfLabelAndDevice) {
  // sha256("zebrine-kw3a:moqent-dorvay-xhun"), computed independently with coreutils.
  store::Key256 kek = store::testing::deriveKEK("moqent-dorvay-xhun");
  std::string hex;
  for (unsigned char c : kek) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(hex, "3bc7f75e404c38486dd52884351b0e20672ff8b8146a294b3e7e5d6ca3c9db89");
}

}  // namespace
