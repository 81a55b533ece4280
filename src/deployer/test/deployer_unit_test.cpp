#include <gtest/gtest.h>

#include "deployer/router_deployer.h"
#include "fixtures/nginx/test_cert.h"

namespace deployer {
namespace {

TEST(EncodeMultiline, OnlySpaceTabAndLineFeedChange) {
  EXPECT_EQ(encodeMultiline("-----BEGIN CERTIFICATE-----\nMIIB\tx y\n"), "-----BEGIN#CERTIFICATE-----@MIIB#x#y@");
  // Carriage returns pass unchanged; "#" and "@" already present are not escaped.
  EXPECT_EQ(encodeMultiline("a b\r\nc#d@e\r\n"), "a#b\r@c#d@e\r@");
  EXPECT_EQ(encodeMultiline(""), "");
}

TEST(HttpsPortIn, FirstMatchOfListenDigitsSsl) {
  const std::pair<std::string, std::string> cases[] = {
      {"listen 8443 ssl;\n", "8443"},
      {"listen 8443 ssl http2;\nlisten 9443 ssl;\n", "8443"},
      {"listen 80;\nlisten\t\t4443\n  ssl;", "4443"},  // any run of white space, line feeds included
      {"# listen 443 ssl;\nlisten 8443 ssl;", "443"},  // the first match, even in a comment
      {"listen [::]:8443 ssl;\n", ""},                  // a bracketed address before the port: no match
      {"listen 127.0.0.1:8443 ssl;\n", ""},
      {"listen 8443;\n", ""},
      {"Listen 8443 ssl;\n", ""},  // case-sensitive
      {"listen 8443 SSL;\n", ""},
      {"listen8443 ssl;\n", ""},
      {"listen 8443 sslx;\n", "8443"},  // whatever follows "ssl" is ignored
      {"", ""},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(httpsPortIn(text), port) << text;
}

TEST(ChallengeBlock, IsTheRouteFollowedByTheAnchor) {
  const std::string block = challengeBlock("/usr/tarvo/www");
  EXPECT_EQ(block,
            "location ^~ /.well-known/acme-challenge/ {\n    root /usr/tarvo/www;\n    default_type text/plain;\n}\n"
            "location / {");
  EXPECT_EQ(block.size(), 111u);
}

TEST(CheckKeyPair, AcceptsMatchingPairsInEveryKeyForm) {
  for (bool rsa : {false, true}) {
    for (bool traditional : {false, true}) {
      fixtures::CertFields want;
      want.dns_names = {"router.example.com"};
      want.rsa = rsa;
      want.traditional_key = traditional;
      auto cert = fixtures::MakeCert(want);
      auto other = fixtures::MakeCert({"other.example.com"});
      // Blocks of other types before the certificate are skipped; later certificates are the chain.
      EXPECT_TRUE(checkKeyPair("junk\n" + cert.key_pem + cert.chain_pem + other.chain_pem, cert.key_pem))
          << rsa << traditional;
    }
  }
}

TEST(CheckKeyPair, Rejections) {
  auto cert = fixtures::MakeCert({"router.example.com"});
  auto other = fixtures::MakeCert({"other.example.com"});
  fixtures::CertFields rsa_fields;
  rsa_fields.rsa = true;
  auto rsa = fixtures::MakeCert(rsa_fields);
  const struct {
    std::string chain, key, error;
  } cases[] = {
      {"garbage", cert.key_pem, "tls: failed to find any PEM data in certificate input"},
      {cert.key_pem, cert.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PRIVATE KEY]"},
      {cert.chain_pem, "garbage", "tls: failed to find any PEM data in key input"},
      {cert.chain_pem, cert.chain_pem, "tls: found a certificate rather than a key in the PEM for the private key"},
      {cert.chain_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", cert.key_pem, "x509: malformed certificate"},
      {other.chain_pem + cert.chain_pem, cert.key_pem, "tls: private key does not match public key"},
      {rsa.chain_pem, cert.key_pem, "tls: private key type does not match public key type"},
  };
  for (const auto& c : cases) {
    auto st = checkKeyPair(c.chain, c.key);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

}  // namespace
}  // namespace deployer
