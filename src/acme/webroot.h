// HTTP-01 through a web root: the key authorization is written to <dir>/.well-known/acme-challenge/<token>,
// which the router's web server serves.
#pragma once

#include <string>

#include "base/error.h"

namespace acme {

class webrootProvider {
 public:
  explicit webrootProvider(std::string dir) : dir_(std::move(dir)) {}
  // Creates the challenge directory (0755) and writes the token file (0644). A token that is not base64url
  // text is refused before it can become a path.
  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth);
  // Removes the token file; one that is already gone is success. The directories stay.
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth);
  // <dir>/.well-known/acme-challenge
  std::string ChallengeDir() const;

 private:
  std::string dir_;
};

// True for non-empty text of the base64url alphabet only (A-Z a-z 0-9 - _), as RFC 8555 tokens are.
bool IsBase64URLToken(const std::string& token);

}  // namespace acme
