// The DNS-01 provider contract the ACME solver uses: publish the challenge TXT record, remove it again, and
// say how long to wait for it to become visible.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace acme {

// A DNS provider's credentials: the members of the stored credentials object, all text.
using DnsCredentials = std::map<std::string, std::string>;

// Credentials as decoded from the stored text, or why they could not be. The reason is reported where a
// provider is first built from them, so a malformed object fails at the same step whichever way it goes.
using DecodedCredentials = base::Result<DnsCredentials>;
// Empty input and JSON null give no members; anything else that is not an object of strings fails with
// "凭证解析失败: <decoder message>".
DecodedCredentials DecodeDnsCredentials(std::string_view raw);
// The same for a value already decoded.
DecodedCredentials DecodeDnsCredentialsJSON(const base::OrderedJson& value);
// The member's value, or empty when absent.
std::string CredentialValue(const DnsCredentials& credentials, const std::string& key);

class DnsProvider {
 public:
  virtual ~DnsProvider() = default;
  // domain is the authorization's identifier (a wildcard's base name, without "*.").
  virtual base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  // Removes exactly the record Present published; always called after Present.
  virtual base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  virtual std::chrono::seconds PropagationTimeout() const { return std::chrono::seconds(60); }
  virtual std::chrono::seconds PollingInterval() const { return std::chrono::seconds(2); }
};

// "_acme-challenge.<domain>." (fully qualified).
std::string ChallengeFQDN(std::string_view domain);
// The TXT value: unpadded base64url of SHA-256 of the key authorization.
std::string DNS01Value(std::string_view key_auth);

}  // namespace acme
