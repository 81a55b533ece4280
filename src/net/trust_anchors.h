// Where the trust anchors for outgoing HTTPS come from, decided without the build machine's compiled-in
// OpenSSL paths (a static binary carries the build machine's, which a router rarely has): SSL_CERT_FILE, else
// SSL_CERT_DIR, else the first CA bundle among the places Linux distributions and router firmware keep one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace net {

// Bundles looked for when neither variable is set, in this order; the README lists them for router owners.
inline const std::vector<std::string> kCABundleLocations = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, OpenWrt, Buildroot
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, BSD-derived firmware
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/certs/ca-bundle.crt",                       // some vendor firmware
    "/usr/share/ca-certificates/ca-bundle.crt",           // some vendor firmware
    "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD-derived firmware
};

// No anchors anywhere: every HTTPS request fails with this identity before connecting.
inline constexpr base::ErrorKind kNoTrustAnchors{"no trusted CA certificates"};

struct TrustAnchors {
  std::string File;  // a PEM bundle, or empty
  std::string Dir;   // a hashed certificate directory, or empty
};

// file_setting is SSL_CERT_FILE, dir_setting SSL_CERT_DIR (empty = unset). A variable that names something
// unreadable is an error rather than a silent fall-through, so a typo does not pick other anchors.
base::Result<TrustAnchors> LocateTrustAnchors(const std::string& file_setting, const std::string& dir_setting,
                                              const std::vector<std::string>& bundles = kCABundleLocations);

}  // namespace net
