#include "acme/cert.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "fixtures/nginx/test_cert.h"

namespace acme {
namespace {

struct Parsed {
  std::string cn;
  std::vector<std::string> dns, ips;
  bool signature_ok = false;
  int bits = 0;
};

Parsed ParseCSR(const std::string& der) {
  Parsed out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return out;
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, buf, sizeof buf);
  if (n > 0) out.cn.assign(buf, static_cast<size_t>(n));
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  out.signature_ok = X509_REQ_verify(req, key) == 1;
  out.bits = EVP_PKEY_get_bits(key);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type == GEN_DNS) {
        out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             ASN1_STRING_length(gn->d.dNSName));
      } else if (gn->type == GEN_IPADD) {
        out.ips.push_back(std::to_string(ASN1_STRING_length(gn->d.iPAddress)) + " bytes");
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  return out;
}

TEST(CertificateRequest, NamesAndCommonName) {
  std::string long_name = std::string(60, 'a') + ".test";  // 65 characters
  struct Case {
    std::vector<std::string> ids;
    bool omit_cn;
    std::string cn;
    std::vector<std::string> dns, ips;
  } cases[] = {
      {{"www.a.test", "a.test"}, false, "www.a.test", {"www.a.test", "a.test"}, {}},
      {{"*.a.test", "a.test"}, false, "*.a.test", {"*.a.test", "a.test"}, {}},
      {{"192.0.2.1"}, true, "", {}, {"4 bytes"}},
      {{"2001:db8::1", "v6.test"}, true, "", {"v6.test"}, {"16 bytes"}},
      {{long_name, "b.test"}, false, "", {long_name, "b.test"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    auto req = MakeCertificateRequest(c.ids, c.omit_cn, base::KeyType::RSA2048);
    ASSERT_TRUE(req) << req.error().text();
    Parsed p = ParseCSR(req->DER);
    EXPECT_TRUE(p.signature_ok);
    EXPECT_EQ(p.bits, 2048);
    EXPECT_EQ(p.cn, c.cn);
    EXPECT_EQ(p.dns, c.dns);
    EXPECT_EQ(p.ips, c.ips);
    EXPECT_TRUE(req->PrivateKeyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  }
}

// Each key type gives its key in the one PEM form the web server and the router's store read, with the public
// half the request carries, and a request signed by a digest of the key's strength.
TEST(CertificateRequest, KeyTypes) {
  struct Case {
    base::KeyType type;
    int base_id;
    std::string curve;
    int bits;
    std::string pem_begin;
    int digest_nid;
  } cases[] = {
      {base::KeyType::RSA2048, EVP_PKEY_RSA, "", 2048, "-----BEGIN RSA PRIVATE KEY-----\n", NID_sha256WithRSAEncryption},
      {base::KeyType::EC256, EVP_PKEY_EC, "prime256v1", 256, "-----BEGIN EC PRIVATE KEY-----\n", NID_ecdsa_with_SHA256},
      {base::KeyType::EC384, EVP_PKEY_EC, "secp384r1", 384, "-----BEGIN EC PRIVATE KEY-----\n", NID_ecdsa_with_SHA384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Word<base::KeyType>(c.type).text());
    auto req = MakeCertificateRequest({"a.test"}, false, c.type);
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_TRUE(req->PrivateKeyPEM.starts_with(c.pem_begin)) << req->PrivateKeyPEM.substr(0, 40);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(req->DER.data());
    base::Owned<X509_REQ, X509_REQ_free> csr(d2i_X509_REQ(nullptr, &p, static_cast<long>(req->DER.size())));
    ASSERT_TRUE(csr);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.get());
    EXPECT_EQ(X509_REQ_verify(csr.get(), pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(csr.get()), c.digest_nid);
    base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(req->PrivateKeyPEM.data(), static_cast<int>(req->PrivateKeyPEM.size())));
    base::Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    char curve[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1) len = 0;
    EXPECT_EQ(std::string(curve, len), c.curve);
  }
  EXPECT_FALSE(MakeCertificateRequest({"a.test"}, false, base::KeyType::Unknown));
}

// A self-signed certificate whose not-after is not_after (Unix seconds), as PEM.
std::string CertPEM(int64_t not_after) {
  fixtures::CertFields want;
  want.not_after = not_after;
  return fixtures::MakeCert(want).chain_pem;
}

TEST(CertExpiry, FirstReadableCertificateCounts) {
  std::string first = CertPEM(2000000000), second = CertPEM(2100000000);
  std::string key_block = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(*parseCertExpiry(first + second), 2000000000);
  EXPECT_EQ(*parseCertExpiry(key_block + second + first), 2100000000);
  EXPECT_EQ(*parseCertExpiry("junk before\n" + broken + first), 2000000000);
  for (std::string none : {std::string(), key_block, broken, std::string("no pem at all")}) {
    auto r = parseCertExpiry(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "证书链中未找到证书");
  }
}

TEST(HasIPDomain, Literals) {
  struct Case {
    std::vector<std::string> ids;
    bool want;
  } cases[] = {
      {{"a.test"}, false},        {{"a.test", "192.0.2.1"}, true}, {{"::1"}, true},
      {{"fe80::1%eth0"}, false},  {{" 192.0.2.1"}, false},         {{}, false},
      {{"2001:db8::5"}, true},    {{"1.2.3"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasIPDomain(c.ids), c.want) << (c.ids.empty() ? "(none)" : c.ids.back());
  }
}

}  // namespace
}  // namespace acme
