#include "acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/json.h"

namespace acme {
namespace {

TEST(JWK, ThumbprintOfThePublishedExample) {
  // RFC 7638, section 3.1: members other than the required ones do not count.
  auto jwk = base::OrderedJson::parse(R"({
    "kty": "RSA",
    "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
    "e": "AQAB",
    "alg": "RS256",
    "kid": "2011-04-29"})");
  EXPECT_EQ(JWKThumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JWK, ECKeyMembersInCanonicalOrder) {
  auto key = GenerateP256();
  ASSERT_TRUE(key);
  auto jwk = PublicJWK(key->get());
  ASSERT_TRUE(jwk);
  std::string text = base::EncodeJSON(*jwk);
  EXPECT_EQ(text.rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u) << text;
  EXPECT_EQ(base::Base64URLDecode((*jwk)["x"].get<std::string>())->size(), 32u);
  EXPECT_EQ(base::Base64URLDecode((*jwk)["y"].get<std::string>())->size(), 32u);
  EXPECT_EQ(JWKThumbprint(*jwk).size(), 43u);
  EXPECT_EQ(KeyAuthorization("tok", "thumb"), "tok.thumb");
}

// Verifies a raw r||s ECDSA signature (width bytes each) over input with key and digest.
bool VerifyRaw(EVP_PKEY* key, const std::string& input, const std::string& raw, int width = 32,
               const EVP_MD* digest = EVP_sha256()) {
  if (raw.size() != static_cast<size_t>(2 * width)) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), width, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + width, width, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, digest, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(len), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(JWS, FlattenedES256WithJwkOrKid) {
  auto key = GenerateP256();
  ASSERT_TRUE(key);
  auto jwk = *PublicJWK(key->get());
  struct Case {
    std::string kid, nonce, payload;
    std::string header;
  } cases[] = {
      {"", "n1", R"({"onlyReturnExisting":true})",
       R"({"alg":"ES256","jwk":)" + base::EncodeJSON(jwk) + R"(,"nonce":"n1","url":"https://ca/acct"})"},
      {"https://ca/acct/7", "n2", "", R"({"alg":"ES256","kid":"https://ca/acct/7","nonce":"n2","url":"https://ca/acct"})"},
  };
  for (const auto& c : cases) {
    auto body = SignJWS(key->get(), jwk, c.kid, c.nonce, "https://ca/acct", c.payload);
    ASSERT_TRUE(body);
    auto jws = base::ParseJSON(*body);
    ASSERT_TRUE(jws);
    std::vector<std::string> keys;
    for (auto it = jws->begin(); it != jws->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protected", "payload", "signature"}));
    std::string prot = (*jws)["protected"], payload = (*jws)["payload"], sig = (*jws)["signature"];
    EXPECT_EQ(*base::Base64URLDecode(prot), c.header);
    EXPECT_EQ(*base::Base64URLDecode(payload), c.payload);  // POST-as-GET: empty payload text
    EXPECT_TRUE(VerifyRaw(key->get(), prot + "." + payload, *base::Base64URLDecode(sig)));
  }
}

// A certificate key of any type signs too (a revocation request signed by the certificate's own key): the
// algorithm and the JWK follow the key, and the signature verifies with it.
TEST(JWS, AlgorithmFollowsTheKey) {
  struct Case {
    const char* alg;
    PkeyPtr key;
    std::string jwk_begin;
    int ec_width;  // 0: RSA
    const EVP_MD* digest;
  } cases[] = {
      {"RS256", PkeyPtr(EVP_RSA_gen(2048)), R"({"e":"AQAB","kty":"RSA","n":")", 0, EVP_sha256()},
      {"ES256", PkeyPtr(EVP_EC_gen("P-256")), R"({"crv":"P-256","kty":"EC","x":")", 32, EVP_sha256()},
      {"ES384", PkeyPtr(EVP_EC_gen("P-384")), R"({"crv":"P-384","kty":"EC","x":")", 48, EVP_sha384()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    ASSERT_TRUE(c.key);
    auto jwk = PublicJWK(c.key.get());
    ASSERT_TRUE(jwk) << jwk.error().text();
    EXPECT_TRUE(base::EncodeJSON(*jwk).starts_with(c.jwk_begin)) << base::EncodeJSON(*jwk);
    if (c.ec_width == 0) {
      EXPECT_EQ(base::Base64URLDecode((*jwk)["n"].get<std::string>())->size(), 256u);
    } else {
      EXPECT_EQ(base::Base64URLDecode((*jwk)["y"].get<std::string>())->size(), static_cast<size_t>(c.ec_width));
    }
    auto body = SignJWS(c.key.get(), *jwk, "", "n", "https://ca/revoke", R"({"certificate":"x"})");
    ASSERT_TRUE(body) << body.error().text();
    auto jws = *base::ParseJSON(*body);
    std::string prot = jws["protected"], payload = jws["payload"];
    std::string sig = *base::Base64URLDecode(jws["signature"].get<std::string>());
    EXPECT_TRUE(base::Base64URLDecode(prot)->starts_with(std::string(R"({"alg":")") + c.alg + "\",\"jwk\":"));
    const std::string input = prot + "." + payload;
    if (c.ec_width == 0) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EXPECT_TRUE(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, c.key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1);
      EVP_MD_CTX_free(ctx);
    } else {
      EXPECT_TRUE(VerifyRaw(c.key.get(), input, sig, c.ec_width, c.digest));
    }
  }
  PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(PublicJWK(ed.get()));
  EXPECT_FALSE(SignJWS(ed.get(), base::OrderedJson::object(), "", "n", "u", ""));
}

TEST(JWS, ExternalAccountBinding) {
  auto key = GenerateP256();
  auto jwk = *PublicJWK(key->get());
  std::string mac_key = "0123456789abcdef0123456789abcdef";
  auto eab = ExternalAccountBinding(jwk, "kid-1", base::Base64URLEncode(mac_key), "https://ca/new-acct");
  ASSERT_TRUE(eab);
  EXPECT_EQ(*base::Base64URLDecode((*eab)["protected"].get<std::string>()),
            R"({"alg":"HS256","kid":"kid-1","url":"https://ca/new-acct"})");
  EXPECT_EQ(*base::Base64URLDecode((*eab)["payload"].get<std::string>()), base::EncodeJSON(jwk));
  EXPECT_EQ(base::Base64URLDecode((*eab)["signature"].get<std::string>())->size(), 32u);

  auto bad = ExternalAccountBinding(jwk, "kid-1", "not+base64url/", "https://ca/new-acct");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("illegal base64 data"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace acme
