#include "acme/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/owned.h"

namespace acme {
namespace {


base::Result<std::string> Coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return base::Fail(OpenSSLError("read EC public key"));
  base::Owned<BIGNUM, BN_free> bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    return base::Fail("read EC public key: coordinate too large");
  return out;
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
  auto x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return base::Fail(x.error());
  auto y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return base::Fail(y.error());
  base::OrderedJson jwk = base::OrderedJson::object();
  jwk["crv"] = "P-256";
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
  return base::Base64URLEncode(base::Sha256(base::EncodeJSON(canonical)));
}

base::Result<std::string> SignES256(EVP_PKEY* key, const base::OrderedJson& jwk, std::string_view kid,
                                    std::string_view nonce, std::string_view url, std::string_view payload) {
  base::OrderedJson header = base::OrderedJson::object();
  header["alg"] = "ES256";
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
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return base::Fail(OpenSSLError("sign JWS"));
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("sign JWS"));
  // JWS wants the raw fixed-width r||s, not OpenSSL's DER sequence (RFC 7518 3.4).
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  base::Owned<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return base::Fail(OpenSSLError("sign JWS"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(64, '\0');
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32)
    return base::Fail("sign JWS: signature too large");

  base::OrderedJson jws = base::OrderedJson::object();
  jws["protected"] = protected64;
  jws["payload"] = payload64;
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
