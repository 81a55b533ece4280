#include "net/certificate.h"

#include <gtest/gtest.h>

#include "fixtures/nginx/test_cert.h"

namespace net {
namespace {

// What later readers build on (a summary, revocation, the key type): each field as the certificate holds it.
TEST(ReadLeaf, FieldsOfTheLeafNotOfWhatFollows) {
  fixtures::CertFields rsa;
  rsa.dns_names = {"router.example.com", "*.example.com"};
  rsa.ips = {"192.0.2.7", "2001:db8::1"};
  rsa.rsa = true;
  rsa.not_after = 2000000000;
  rsa.serial = std::string("\x00\x0a\xbc", 3);
  fixtures::CertFields ec;
  ec.not_after = 2100000000;
  const auto first = fixtures::MakeCert(rsa), second = fixtures::MakeCert(ec);

  auto leaf = ReadLeaf(first.chain_pem + second.chain_pem);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(leaf->DER, first.der);
  EXPECT_EQ(leaf->Serial, "0ABC");
  EXPECT_EQ(leaf->Issuer, "CN=test");
  EXPECT_EQ(leaf->NotAfter, 2000000000);
  EXPECT_LT(leaf->NotBefore, leaf->NotAfter);
  EXPECT_EQ(leaf->DNSNames, (std::vector<std::string>{"router.example.com", "*.example.com"}));
  const std::string v4("\xc0\x00\x02\x07", 4), v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  EXPECT_EQ(leaf->IPAddresses, (std::vector<std::string>{v4, v6}));
  EXPECT_EQ(leaf->KeyType, "RSA");
  EXPECT_EQ(leaf->Curve, "");
  EXPECT_TRUE(KeyMatches(leaf, first.key_pem));
  EXPECT_EQ(KeyMatches(leaf, second.key_pem).error().text(), "tls: private key type does not match public key type");

  auto other = ReadLeafDER(second.der);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->KeyType, "EC");
  EXPECT_EQ(other->Curve, "prime256v1");
  EXPECT_TRUE(other->DNSNames.empty());
}

// A broken first certificate: what a TLS server loads fails, what an expiry check reads skips it.
TEST(ReadLeaf, BrokenFirstBlockByRule) {
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const auto cert = fixtures::MakeCert(fixtures::CertFields{});
  auto strict = ReadLeaf(broken + cert.chain_pem);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(base::Is(strict.error(), kMalformedCertificate));
  EXPECT_EQ(strict.error().text(), "x509: malformed certificate");
  auto lenient = ReadLeaf(broken + cert.chain_pem, LeafRule::FirstReadable);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->DER, cert.der);
}

}  // namespace
}  // namespace net
