#include "acme/account_key.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace acme {
namespace {

namespace fs = std::filesystem;

struct KeyDir : ::testing::Test {
  std::string dir;
  cfg::Config cfg;
  store::KeyManager km{[] {
    store::Key256 k{};
    k.fill(0x42);
    return k;
  }()};
  void SetUp() override {
    char tmpl[] = "/tmp/acme-key-XXXXXX";
    dir = mkdtemp(tmpl);
    cfg.DataDir = dir;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path() const { return cfg.AccountKeyPath(); }
  std::string Jwk(EVP_PKEY* key) { return base::EncodeJSON(*PublicJWK(key)); }
};

TEST_F(KeyDir, FirstUseCreatesASealedKeyThatLaterOrdersRead) {
  EXPECT_EQ(Path(), dir + "/acme-account.key");
  auto first = loadOrCreateAccountKey(cfg, km);
  ASSERT_TRUE(first) << first.error().text();
  auto content = base::ReadFile(Path());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->find("-----BEGIN"), std::string::npos);
  auto opened = km.Decrypt(*content);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms(0600));

  auto second = loadOrCreateAccountKey(cfg, km);
  ASSERT_TRUE(second);
  EXPECT_EQ(Jwk(first->get()), Jwk(second->get()));
  EXPECT_EQ(*base::ReadFile(Path()), *content);
}

TEST_F(KeyDir, OlderUnsealedPEMIsRewrittenSealed) {
  auto key = GenerateP256();
  std::string pem = *EncodeECPrivateKeyPEM(key->get());
  // Any block type is read as SEC 1.
  std::string relabelled = pem;
  relabelled.replace(relabelled.find("EC PRIVATE KEY"), 14, "PRIVATE KEY");
  relabelled.replace(relabelled.rfind("EC PRIVATE KEY"), 14, "PRIVATE KEY");
  for (const std::string& text : {pem, relabelled}) {
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0600));
    auto loaded = loadOrCreateAccountKey(cfg, km);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(Jwk(loaded->get()), Jwk(key->get()));
    auto content = *base::ReadFile(Path());
    EXPECT_EQ(content.find("BEGIN"), std::string::npos);
    EXPECT_EQ(*km.Decrypt(content), text);
  }
}

TEST_F(KeyDir, DamagedFilesFailAndAreKept) {
  store::KeyManager other([] {
    store::Key256 k{};
    k.fill(0x17);
    return k;
  }());
  std::string foreign = *other.Encrypt("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  std::string sealed_junk = *km.Encrypt("not a key");
  for (const std::string& text : {std::string("random text"), std::string(), sealed_junk}) {
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0600));
    auto r = loadOrCreateAccountKey(cfg, km);
    EXPECT_FALSE(r) << text;
    EXPECT_EQ(*base::ReadFile(Path()), text);
  }

  // Sealed under another master key: this device can never open it again. It is set aside under a new name
  // (kept for whoever holds that key) and a new key takes its place.
  ASSERT_TRUE(base::WriteFileAtomic(Path(), foreign, 0600));
  std::string aside;
  auto fresh = loadOrCreateAccountKey(cfg, km, &aside);
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE(aside.starts_with(Path() + ".unreadable-")) << aside;
  EXPECT_EQ(*base::ReadFile(aside), foreign);
  auto again = loadOrCreateAccountKey(cfg, km);
  ASSERT_TRUE(again);
  EXPECT_EQ(Jwk(again->get()), Jwk(fresh->get()));
  // A key file that cannot be read is not replaced either.
  fs::remove(Path());
  fs::create_directory(Path());
  EXPECT_FALSE(loadOrCreateAccountKey(cfg, km));
  EXPECT_TRUE(fs::is_directory(Path()));
}

TEST(ParsePrivateKey, NeedsABlockOfP256) {
  auto r = ParseECPrivateKeyPEM("no block");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid argument"), std::string::npos);
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  auto pem = EncodeECPrivateKeyPEM(p384);
  EVP_PKEY_free(p384);
  ASSERT_TRUE(pem);
  EXPECT_FALSE(ParseECPrivateKeyPEM(*pem));
}

}  // namespace
}  // namespace acme
