#include "net/certificate.h"

#include <ctime>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/owned.h"
#include "net/pem.h"

namespace net {
namespace {

std::string joinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

bool toUnix(const ASN1_TIME* t, int64_t* out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

std::string serialHex(const X509* cert) {
  base::Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  return out;
}

std::string issuerText(const X509* cert) {
  base::Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

void readNames(X509* cert, LeafCertificate& out) {
  base::Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    const ASN1_STRING* s = name->type == GEN_DNS ? name->d.dNSName : name->type == GEN_IPADD ? name->d.iPAddress
                                                                                              : nullptr;
    if (s == nullptr) continue;
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    (name->type == GEN_DNS ? out.DNSNames : out.IPAddresses).push_back(std::move(value));
  }
}

void readKey(X509* cert, LeafCertificate& out) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) return;
  if (const char* type = EVP_PKEY_get0_type_name(pub)) out.KeyType = type;
  char curve[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pub, curve, sizeof curve, &len) == 1) out.Curve.assign(curve, len);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pub, &der);
  if (n > 0) out.PublicKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
}

}  // namespace

base::Result<LeafCertificate> ReadLeafDER(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  base::Owned<X509, X509_free> cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  LeafCertificate out;
  if (!cert || !toUnix(X509_get0_notBefore(cert.get()), &out.NotBefore) ||
      !toUnix(X509_get0_notAfter(cert.get()), &out.NotAfter)) {
    ERR_clear_error();
    return base::Fail(base::Error::Of(kMalformedCertificate));
  }
  out.DER = der;
  out.Serial = serialHex(cert.get());
  out.Issuer = issuerText(cert.get());
  readNames(cert.get(), out);
  readKey(cert.get(), out);
  ERR_clear_error();
  return out;
}

base::Result<LeafCertificate> ReadLeaf(std::string_view chain_pem, LeafRule rule) {
  const std::vector<PemBlock> blocks = PemBlocks(chain_pem);
  std::vector<std::string> skipped;
  bool found = false;
  for (const auto& block : blocks) {
    if (block.Type != "CERTIFICATE") {
      skipped.push_back(block.Type);
      continue;
    }
    found = true;
    auto leaf = ReadLeafDER(block.DER);
    if (leaf || rule == LeafRule::FirstBlock) return leaf;
  }
  if (found) return base::Fail(base::Error::Of(kMalformedCertificate));
  if (blocks.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  return base::Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
                    "blocks of the following types: " + joinTypes(skipped));
}

base::Status KeyMatches(const base::Result<LeafCertificate>& leaf, std::string_view key_pem) {
  if (!leaf && !base::Is(leaf.error(), kMalformedCertificate)) return base::Fail(leaf.error());
  const std::vector<PemBlock> blocks = PemBlocks(key_pem);
  const PemBlock* key_block = nullptr;
  std::vector<std::string> skipped;
  for (const auto& block : blocks) {
    if (block.Type == "PRIVATE KEY" || block.Type.ends_with(" PRIVATE KEY")) {
      key_block = &block;
      break;
    }
    skipped.push_back(block.Type);
  }
  if (key_block == nullptr) {
    if (blocks.empty()) return base::Fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return base::Fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
                      "skipping PEM blocks of the following types: " + joinTypes(skipped));
  }
  if (!leaf) return base::Fail(leaf.error());
  const auto* key_in = reinterpret_cast<const unsigned char*>(key_block->DER.data());
  base::Owned<EVP_PKEY, EVP_PKEY_free> key(
      d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(key_block->DER.size())));
  const auto* pub_in = reinterpret_cast<const unsigned char*>(leaf->PublicKey.data());
  base::Owned<EVP_PKEY, EVP_PKEY_free> pub(
      leaf->PublicKey.empty() ? nullptr : d2i_PUBKEY(nullptr, &pub_in, static_cast<long>(leaf->PublicKey.size())));
  ERR_clear_error();
  if (!key) return base::Fail("tls: failed to parse private key");
  if (!pub) return base::Fail("x509: unsupported public key in certificate");
  const int same = EVP_PKEY_eq(pub.get(), key.get());
  ERR_clear_error();
  if (same == 1) return {};
  if (EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_get_base_id(key.get())) {
    return base::Fail("tls: private key type does not match public key type");
  }
  return base::Fail("tls: private key does not match public key");
}

base::KeyType KeyTypeOf(const LeafCertificate& leaf) {
  if (leaf.KeyType == "RSA") return base::KeyType::RSA2048;
  if (leaf.KeyType == "EC" && leaf.Curve == "prime256v1") return base::KeyType::EC256;
  if (leaf.KeyType == "EC" && leaf.Curve == "secp384r1") return base::KeyType::EC384;
  return base::KeyType::Unknown;
}

}  // namespace net
