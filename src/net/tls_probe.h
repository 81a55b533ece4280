// The local TLS probe: a handshake against the router's own HTTPS port that reports which certificate the web
// server hands out, and the host-name rules used to decide whether that certificate fits a configured domain.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/certificate.h"

namespace net {

// Connects to 127.0.0.1:port and performs a TLS client handshake without chain verification and without
// server name indication. Gives the peer's leaf certificate in DER form, or an empty text when the server
// presented none. Connection and handshake together must finish within limit.
base::Result<std::string> FetchLeafCertificate(const std::string& port, std::chrono::milliseconds limit);

// Whether the DER certificate is valid for host: an IP address is compared with the IP address entries only;
// a name is compared without regard to ASCII case with the DNS-name entries, where an entry whose left-most
// label is "*" stands for exactly one label; a host that is itself a wildcard pattern matches only an
// identical entry. The subject's common name is never consulted. A DER text that does not parse fails with
// kMalformedCertificate.
base::Status VerifyHostname(const LeafCertificate& leaf, const std::string& host);
base::Status VerifyHostname(const std::string& leaf_der, const std::string& host);

// The leaf of a chain in DER form (ReadLeaf's first CERTIFICATE block); empty when there is none or it does
// not parse.
std::string FirstCertificateDER(const std::string& chain_pem);

}  // namespace net
