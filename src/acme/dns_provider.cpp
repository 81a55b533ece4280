#include "acme/dns_provider.h"

#include <openssl/sha.h>

#include "base/base64.h"

namespace acme {

std::string ChallengeFQDN(std::string_view domain) { return "_acme-challenge." + std::string(domain) + "."; }

std::string DNS01Value(std::string_view key_auth) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_auth.data()), key_auth.size(), digest);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace acme
