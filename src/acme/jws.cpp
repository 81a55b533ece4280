#include "acme/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/owned.h"

namespace acme {
namespace {

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// A public key number as unsigned big-endian bytes: width bytes (EC coordinates), or as short as it is (0).
base::Result<std::string> KeyNumber(EVP_PKEY* key, const char* param, int width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return base::Fail(OpenSSLError("read public key"));
  base::Owned<BIGNUM, BN_free> bn(raw);
  const int size = width > 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<size_t>(size), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), size) != size)
    return base::Fail("read public key: number too large");
  return out;
}

// How a key signs a JWS: its "alg", digest, and for ECDSA the width of r and of s (0 for RSA).
struct JWSAlgorithm {
  const char* alg = nullptr;
  const EVP_MD* digest = nullptr;
  int ec_width = 0;
  const char* curve = nullptr;  // the JWK's "crv"
};

base::Result<JWSAlgorithm> AlgorithmOf(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return JWSAlgorithm{"RS256", EVP_sha256(), 0, nullptr};
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1) {
    if (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0) {
      return JWSAlgorithm{"ES256", EVP_sha256(), 32, "P-256"};
    }
    if (std::strcmp(group, "secp384r1") == 0 || std::strcmp(group, "P-384") == 0) {
      return JWSAlgorithm{"ES384", EVP_sha384(), 48, "P-384"};
    }
  }
  ERR_clear_error();
  return base::Fail("sign JWS: unsupported key (RSA, P-256 or P-384 only)");
}

}  // namespace

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what) + " failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

base::Result<PkeyPtr> GenerateP256() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSSLError("generate P-256 key"));
  return key;
}

base::Result<std::string> EncodeECPrivateKeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return base::Fail(OpenSSLError("encode EC private key"));
  base::Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, len) : 0;
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  if (ok <= 0) return base::Fail(OpenSSLError("encode EC private key"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

base::Result<PkeyPtr> ParseECPrivateKeyPEM(std::string_view pem) {
  base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::Fail("invalid argument: no PEM block");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = data;
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (!key) return base::Fail(OpenSSLError("x509: failed to parse EC private key"));
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0)) {
    ERR_clear_error();
    return base::Fail("x509: EC private key is not on the P-256 curve");
  }
  return key;
}

base::Result<base::OrderedJson> PublicJWK(EVP_PKEY* key) {
  auto algorithm = AlgorithmOf(key);
  if (!algorithm) return base::Fail(algorithm.error());
  base::OrderedJson jwk = base::OrderedJson::object();
  if (algorithm->ec_width == 0) {
    auto e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return base::Fail(e.error());
    auto n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return base::Fail(n.error());
    jwk["e"] = base::Base64URLEncode(*e);
    jwk["kty"] = "RSA";
    jwk["n"] = base::Base64URLEncode(*n);
    return jwk;
  }
  auto x = KeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_X, algorithm->ec_width);
  if (!x) return base::Fail(x.error());
  auto y = KeyNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y, algorithm->ec_width);
  if (!y) return base::Fail(y.error());
  jwk["crv"] = algorithm->curve;
  jwk["kty"] = "EC";
  jwk["x"] = base::Base64URLEncode(*x);
  jwk["y"] = base::Base64URLEncode(*y);
  return jwk;
}

std::string JWKThumbprint(const base::OrderedJson& jwk) {
  // RFC 7638: the required members only, in lexicographic order, no white space.
  std::string kty = jwk.contains("kty") && jwk["kty"].is_string() ? jwk["kty"].get<std::string>() : "";
  std::vector<std::string> names;
  if (kty == "EC") {
    names = {"crv", "kty", "x", "y"};
  } else if (kty == "RSA") {
    names = {"e", "kty", "n"};
  } else if (kty == "oct") {
    names = {"k", "kty"};
  } else {
    for (auto it = jwk.begin(); it != jwk.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
  }
  base::OrderedJson canonical = base::OrderedJson::object();
  for (const auto& n : names) {
    if (jwk.contains(n)) canonical[n] = jwk[n];
  }
  return base::Base64URLEncode(Sha256(base::EncodeJSON(canonical)));
}

base::Result<std::string> SignJWS(EVP_PKEY* key, const base::OrderedJson& jwk, std::string_view kid,
                                  std::string_view nonce, std::string_view url, std::string_view payload) {
  auto algorithm = AlgorithmOf(key);
  if (!algorithm) return base::Fail(algorithm.error());
  base::OrderedJson header = base::OrderedJson::object();
  header["alg"] = algorithm->alg;
  if (kid.empty()) {
    header["jwk"] = jwk;
  } else {
    header["kid"] = std::string(kid);
  }
  if (!nonce.empty()) header["nonce"] = std::string(nonce);
  header["url"] = std::string(url);
  std::string protected64 = base::Base64URLEncode(base::EncodeJSON(header));
  std::string payload64 = base::Base64URLEncode(payload);
  std::string input = protected64 + "." + payload64;

  base::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, algorithm->digest, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return base::Fail(OpenSSLError("sign JWS"));
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("sign JWS"));
  der.resize(der_len);
  base::OrderedJson jws = base::OrderedJson::object();
  jws["protected"] = protected64;
  jws["payload"] = payload64;
  if (algorithm->ec_width == 0) {  // RS256: the PKCS #1 v1.5 signature as it is
    jws["signature"] = base::Base64URLEncode(der);
    return base::EncodeJSON(jws);
  }
  // ECDSA: JWS wants the raw fixed-width r||s, not OpenSSL's DER sequence (RFC 7518 3.4).
  const int w = algorithm->ec_width;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  base::Owned<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return base::Fail(OpenSSLError("sign JWS"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(static_cast<size_t>(2 * w), '\0');
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), w) != w ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + w, w) != w)
    return base::Fail("sign JWS: signature too large");
  jws["signature"] = base::Base64URLEncode(raw);
  return base::EncodeJSON(jws);
}

base::Result<base::OrderedJson> ExternalAccountBinding(const base::OrderedJson& jwk, std::string_view eab_kid,
                                                       std::string_view hmac_b64url, std::string_view url) {
  auto mac_key = base::Base64URLDecode(hmac_b64url);
  if (!mac_key) return base::FailWrap("acme: could not decode EAB HMAC key", mac_key.error());
  base::OrderedJson header = base::OrderedJson::object();
  header["alg"] = "HS256";
  header["kid"] = std::string(eab_kid);
  header["url"] = std::string(url);
  std::string protected64 = base::Base64URLEncode(base::EncodeJSON(header));
  std::string payload64 = base::Base64URLEncode(base::EncodeJSON(jwk));
  std::string input = protected64 + "." + payload64;
  const std::string mac = base::HmacSHA256(*mac_key, input);
  OPENSSL_cleanse(mac_key->data(), mac_key->size());
  if (mac.empty()) return base::Fail(OpenSSLError("sign EAB"));
  base::OrderedJson jws = base::OrderedJson::object();
  jws["protected"] = protected64;
  jws["payload"] = payload64;
  jws["signature"] = base::Base64URLEncode(mac);
  return jws;
}

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out += '.';
  out += thumbprint;
  return out;
}

}  // namespace acme
