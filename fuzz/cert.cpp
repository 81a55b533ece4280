// Certificates and keys from outside (the CA's chain, a user's uploaded pair, files on the router): PEM blocks,
// the DER inside them (the one certificate reader), the expiry and renewal identifier read from a chain, and
// whether a key matches it.
// An input holds a chain and a key, split at the first NUL byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/cert.h"
#include "acme/renewal_info.h"
#include "deployer/cert_files.h"
#include "net/certificate.h"
#include "net/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  std::string chain(text.substr(0, nul));
  std::string key(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
  (void)net::PemBlocks(text);
  const auto leaf = net::ReadLeaf(chain);
  (void)net::KeyMatches(leaf, key);
  (void)net::ReadLeaf(chain, net::LeafRule::FirstReadable);
  (void)net::ReadLeafDER(text);
  (void)acme::parseCertExpiry(chain);
  (void)acme::CertID(chain);
  (void)deployer::checkKeyPair(chain, key);
  return 0;
}
