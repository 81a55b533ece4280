// ACME Renewal Information (RFC 9773): the CA's suggested renewal window for one certificate, the
// certificate identifier that names it (also sent as "replaces" in the order that replaces it), and the one
// point inside the window at which this client renews.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cfg/config.h"

namespace acme {

// The CA's directory has no "renewalInfo": it gives no suggestions, and orders carry no "replaces".
inline constexpr base::ErrorKind kNoRenewalInfo{"acme: the CA offers no renewal information"};

struct RenewalWindow {
  int64_t Start = 0;  // Unix seconds
  int64_t End = 0;    // after start
  std::string ExplanationURL;
  // How long the CA asks us to wait before asking again (its Retry-After), -1 when it said nothing.
  std::chrono::seconds RetryAfter{-1};
};

// base64url(authority key identifier) "." base64url(serial number's DER content octets), both unpadded, of
// the first certificate in pem. Fails when it has no certificate or no authority key identifier.
base::Result<std::string> CertID(std::string_view pem);


// GETs the directory, then renewalInfo/<cert_id>, unauthenticated as RFC 9773 asks: two requests.
// kNoRenewalInfo when the directory names no renewalInfo.
base::Result<RenewalWindow> FetchRenewalInfo(const std::string& directory_url, const cfg::Outgoing& outgoing,
                                             const std::string& cert_id, std::chrono::milliseconds timeout);

// The moment inside [start, end] at which this certificate is renewed: spread uniformly over the window by a
// hash of the identifier, so every pass finds the same moment without keeping it anywhere.
int64_t RenewalTime(const RenewalWindow& window, std::string_view cert_id);

// Reached from outside only by tests.
namespace testing {
// Reads a renewalInfo reply body: a "suggestedWindow" with "start" before "end".
base::Result<RenewalWindow> ParseRenewalInfo(std::string_view body);
}  // namespace testing

}  // namespace acme
