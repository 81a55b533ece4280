// What a certificate chain says, read once: the one reader of X.509 certificates from PEM or DER text, so the
// ACME side, the installation and the TLS probe read the same leaf the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/key_type.h"

namespace net {

// A leaf the reader found no certificate in: its first CERTIFICATE block (or its DER) does not parse.
inline constexpr base::ErrorKind kMalformedCertificate{"x509: malformed certificate"};

struct LeafCertificate {
  std::string DER;
  std::string Serial;  // upper-case hexadecimal, two digits a byte, as OpenSSL prints it ("0ABC")
  std::string Issuer;  // RFC 2253 form
  int64_t NotBefore = 0, NotAfter = 0;  // Unix seconds
  std::vector<std::string> DNSNames;     // the DNS-name entries of the subject alternative names, as written
  std::vector<std::string> IPAddresses;  // the IP-address entries, 4 or 16 bytes each, as written
  std::string KeyType;                   // OpenSSL's name of the key's type: "RSA", "EC", "ED25519", ...
  std::string Curve;                     // an EC key's curve ("prime256v1", "secp384r1"); empty otherwise
  std::string PublicKey;                 // SubjectPublicKeyInfo, DER; empty when OpenSSL cannot use the key
};

// The kind of key this program makes that leaf carries: RSA (2048 is the only size it makes), P-256 or P-384;
// Unknown for any other.
base::KeyType KeyTypeOf(const LeafCertificate& leaf);

// Which certificate of a chain is read as its leaf.
enum class LeafRule {
  FirstBlock,     // the first CERTIFICATE block, as a TLS server loads the file: a block that does not parse fails
  FirstReadable,  // the first CERTIFICATE block that parses; blocks that do not are skipped
};

// The chain's leaf (blocks as PemBlocks reads them). Fails, as a TLS server's loader words it, with
// "tls: failed to find any PEM data in certificate input", "tls: failed to find "CERTIFICATE" PEM block in
// certificate input after skipping PEM blocks of the following types: <types>", or kMalformedCertificate.
base::Result<LeafCertificate> ReadLeaf(std::string_view chain_pem, LeafRule rule = LeafRule::FirstBlock);
// One certificate in DER form (a TLS peer's); fails with kMalformedCertificate.
base::Result<LeafCertificate> ReadLeafDER(std::string_view der);

// Whether the PEM private key is the one of leaf, leaf as ReadLeaf gave it: a TLS server's loader reports its
// errors in this order: the chain's missing certificate block, the key's missing block ("tls: failed to find
// any PEM data in key input", ...), a malformed certificate, "tls: failed to parse private key" (PKCS #1 RSA,
// SEC 1 EC and unencrypted PKCS #8 keys parse), "x509: unsupported public key in certificate", then
// "tls: private key type does not match public key type" or "tls: private key does not match public key".
base::Status KeyMatches(const base::Result<LeafCertificate>& leaf, std::string_view key_pem);

}  // namespace net
