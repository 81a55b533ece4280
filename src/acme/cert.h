// The certificate side of an order: the fresh certificate key and the request sent at finalisation, and
// reading what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acme/jws.h"
#include "base/error.h"
#include "base/key_type.h"

namespace acme {

struct CertificateRequest {
  std::string DER;            // the PKCS #10 request, DER
  // One PEM block in the form the router's web server and certificate store read: "RSA PRIVATE KEY"
  // (PKCS #1) for RSA, "EC PRIVATE KEY" (SEC 1, named curve) for ECDSA.
  std::string PrivateKeyPEM;
};

// A fresh key of the type (RSA 2048, ECDSA P-256 or P-384) and a request signed with it (SHA-256; SHA-384
// for P-384) whose subject alternative names are the identifiers (IP literals as IP addresses, the rest as
// DNS names). The common name is the first identifier unless omit_common_name is set or that identifier is
// longer than 64 characters. Fails for KeyType::Unknown.
base::Result<CertificateRequest> MakeCertificateRequest(const std::vector<std::string>& identifiers,
                                                        bool omit_common_name, base::KeyType key_type);

// The not-after time (Unix seconds) of the first "CERTIFICATE" block that parses as X.509; other blocks and
// unparsable certificates are skipped (blocks as net::PemBlocks reads them). None: "证书链中未找到证书".
base::Result<int64_t> parseCertExpiry(std::string_view pem);

// True when any identifier is an IPv4 or IPv6 literal (a zone suffix does not count); no trimming.
bool hasIPDomain(const std::vector<std::string>& identifiers);

}  // namespace acme
