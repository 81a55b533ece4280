#include "net/trust_anchors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/http_client.h"

namespace fs = std::filesystem;

namespace net {
namespace {

class TrustAnchorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("anchors-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "certs");
    fs::create_directories(root_ / "dir-named-like-a-bundle.pem");
    std::ofstream(root_ / "second.pem") << "bundle";
    std::ofstream(root_ / "third.pem") << "bundle";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& name) { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(TrustAnchorsTest, VariablesFirstThenTheFirstBundleThatExists) {
  const std::vector<std::string> bundles = {at("missing.pem"), at("dir-named-like-a-bundle.pem"), at("second.pem"),
                                            at("third.pem")};
  struct Case {
    std::string file, dir;
    std::string want_file, want_dir;
  } cases[] = {
      {"", "", at("second.pem"), ""},
      {at("third.pem"), at("certs"), at("third.pem"), ""},  // SSL_CERT_FILE wins over SSL_CERT_DIR
      {"", at("certs"), "", at("certs")},
  };
  for (const auto& c : cases) {
    auto got = LocateTrustAnchors(c.file, c.dir, bundles);
    ASSERT_TRUE(got) << c.file << "|" << c.dir << ": " << got.error().text();
    EXPECT_EQ(got->File, c.want_file);
    EXPECT_EQ(got->Dir, c.want_dir);
  }
}

TEST_F(TrustAnchorsTest, NothingUsableIsAClearErrorNotAFallThrough) {
  const std::vector<std::string> bundles = {at("second.pem")};
  struct Case {
    std::string file, dir, text;
  } cases[] = {
      {at("typo.pem"), "", "no trusted CA certificates: SSL_CERT_FILE " + at("typo.pem") + " is not a readable file"},
      {at("certs"), "", "no trusted CA certificates: SSL_CERT_FILE " + at("certs") + " is not a readable file"},
      {"", at("nodir"), "no trusted CA certificates: SSL_CERT_DIR " + at("nodir") + " is not a readable directory"},
  };
  for (const auto& c : cases) {
    auto got = LocateTrustAnchors(c.file, c.dir, bundles);
    ASSERT_FALSE(got) << c.file << "|" << c.dir;
    EXPECT_TRUE(base::Is(got.error(), kNoTrustAnchors));
    EXPECT_EQ(got.error().text(), c.text);
  }
  auto none = LocateTrustAnchors("", "", {at("missing.pem"), at("dir-named-like-a-bundle.pem")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNoTrustAnchors));
  EXPECT_NE(none.error().text().find("SSL_CERT_FILE"), std::string::npos) << none.error().text();
}

TEST_F(TrustAnchorsTest, HttpsRequestWithoutAnchorsFailsWithTheTrustErrorBeforeConnecting) {
  HttpClient client(cfg::Outgoing{.CABundle = at("typo.pem")});
  auto r = client.Do({.URL = "https://127.0.0.1:1/dir"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kNoTrustAnchors));
  EXPECT_EQ(r.error().text(), "Get \"https://127.0.0.1:1/dir\": no trusted CA certificates: SSL_CERT_FILE " +
                                  at("typo.pem") + " is not a readable file");
  // Plain HTTP needs no anchors: it gets as far as the (refused) connection.
  auto plain = client.Do({.URL = "http://127.0.0.1:1/dir"});
  ASSERT_FALSE(plain);
  EXPECT_FALSE(base::Is(plain.error(), kNoTrustAnchors)) << plain.error().text();
}

}  // namespace
}  // namespace net
