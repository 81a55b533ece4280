#include "acme/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/owned.h"
#include "base/text.h"
#include "net/certificate.h"

namespace acme {
namespace {

struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * e) const { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }
};

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  base::Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  // The traditional forms: PKCS #1 "RSA PRIVATE KEY", SEC 1 "EC PRIVATE KEY" (with the curve's name).
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(OpenSSLError("encode certificate private key"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

base::Status AddName(GENERAL_NAMES* names, const std::string& id) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) return base::Fail(OpenSSLError("build certificate request"));
  if (base::IsIPAddress(id)) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(id.c_str());
    if (ip == nullptr) {
      GENERAL_NAME_free(gn);
      return base::Fail(OpenSSLError("build certificate request: IP address " + id));
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr || ASN1_STRING_set(dns, id.data(), static_cast<int>(id.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(gn);
      return base::Fail(OpenSSLError("build certificate request"));
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  }
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return base::Fail(OpenSSLError("build certificate request"));
  }
  return {};
}

PkeyPtr generateCertificateKey(base::KeyType key_type) {
  switch (key_type) {
    case base::KeyType::RSA2048:
      return PkeyPtr(EVP_RSA_gen(2048));
    case base::KeyType::EC256:
      return PkeyPtr(EVP_EC_gen("P-256"));
    case base::KeyType::EC384:
      return PkeyPtr(EVP_EC_gen("P-384"));
    case base::KeyType::Unknown:
      break;
  }
  return PkeyPtr();
}

}  // namespace

base::Result<CertificateRequest> MakeCertificateRequest(const std::vector<std::string>& identifiers,
                                                        bool omit_common_name, base::KeyType key_type) {
  if (identifiers.empty()) return base::Fail("build certificate request: no identifiers");
  if (key_type == base::KeyType::Unknown) return base::Fail("build certificate request: unknown key type");
  PkeyPtr key = generateCertificateKey(key_type);
  if (!key) return base::Fail(OpenSSLError("generate " + base::Word<base::KeyType>(key_type).text() + " key"));

  base::Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return base::Fail(OpenSSLError("build certificate request"));
  if (!omit_common_name && identifiers.front().size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const std::string& cn = identifiers.front();
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                   0) != 1)
      return base::Fail(OpenSSLError("build certificate request"));
  }
  base::Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(GENERAL_NAMES_new());
  if (!names) return base::Fail(OpenSSLError("build certificate request"));
  for (const auto& id : identifiers) {
    if (auto st = AddName(names.get(), id); !st) return base::Fail(st.error());
  }
  STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
  if (X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return base::Fail(OpenSSLError("build certificate request"));
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(raw_exts);
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), key_type == base::KeyType::EC384 ? EVP_sha384() : EVP_sha256()) <= 0)
    return base::Fail(OpenSSLError("build certificate request"));

  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return base::Fail(OpenSSLError("encode certificate request"));
  CertificateRequest out;
  out.DER.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto pem = PrivateKeyPEM(key.get());
  if (!pem) return base::Fail(pem.error());
  out.PrivateKeyPEM = std::move(*pem);
  return out;
}

base::Result<int64_t> parseCertExpiry(std::string_view pem) {
  auto leaf = net::ReadLeaf(pem, net::LeafRule::FirstReadable);
  if (!leaf) return base::Fail("证书链中未找到证书");
  return leaf->NotAfter;
}

bool hasIPDomain(const std::vector<std::string>& identifiers) {
  for (const auto& id : identifiers) {
    if (base::IsIPAddress(id)) return true;
  }
  return false;
}

}  // namespace acme
