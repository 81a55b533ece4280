// The cryptographic pieces of the ACME protocol: the account key (ECDSA P-256), a key's JWK and RFC 7638
// thumbprint, flattened JWS objects signed by the key's algorithm (RS256 for RSA, ES256 or ES384 with raw
// r||s for P-256 or P-384: the account key, or a certificate key as a revocation request signs with it),
// and the HS256 external account binding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/json.h"
#include "base/owned.h"

namespace acme {

using PkeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;

// The most recent OpenSSL error as text (queue cleared), for messages.
std::string OpenSSLError(std::string_view what);

// A fresh P-256 key.
base::Result<PkeyPtr> GenerateP256();
// "EC PRIVATE KEY" PEM of the key's SEC 1 DER (named curve and public key included), no headers.
base::Result<std::string> EncodeECPrivateKeyPEM(EVP_PKEY* key);
// The first PEM block of text, parsed as an SEC 1 EC private key whatever its type; only P-256 is usable.
base::Result<PkeyPtr> ParseECPrivateKeyPEM(std::string_view pem);

// The public JWK with members in RFC 7638 order: {"crv":"P-256"|"P-384","kty":"EC","x":...,"y":...} or
// {"e":...,"kty":"RSA","n":...}. Other keys fail.
base::Result<base::OrderedJson> PublicJWK(EVP_PKEY* key);
// base64url of SHA-256 over the JWK's canonical JSON (RFC 7638).
std::string JWKThumbprint(const base::OrderedJson& jwk);

// A flattened JWS {"protected","payload","signature"} signed with key (RS256, ES256 or ES384 by its type and
// curve). The protected header carries "alg", then "jwk" (when kid is empty) or "kid", then "nonce" (when
// non-empty) and "url". An empty payload text makes a POST-as-GET.
base::Result<std::string> SignJWS(EVP_PKEY* key, const base::OrderedJson& jwk, std::string_view kid,
                                  std::string_view nonce, std::string_view url, std::string_view payload);

// The external account binding (RFC 8555 7.3.4): a flattened JWS over the account JWK, protected
// {"alg":"HS256","kid":eab_kid,"url":new_account_url}, MAC key = base64url-decoded hmac_b64url.
base::Result<base::OrderedJson> ExternalAccountBinding(const base::OrderedJson& jwk, std::string_view eab_kid,
                                                       std::string_view hmac_b64url, std::string_view url);

// The key authorization of a challenge token: token "." thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

}  // namespace acme
