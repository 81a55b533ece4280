// Outgoing HTTP(S): one connection per request, an overall time limit, TLS 1.2 or later with the peer's
// certificate and name verified by OpenSSL (RFC 6125: subject alternative names, no partial wildcards), no
// proxy, trust anchors as net/trust_anchors.h locates them, host names resolved by net/resolve.h. Replies are
// capped in size and taken as sent (nothing is decompressed). Transport failures read like
// `Post "https://host/path": <reason>`, the URL without user-info or query; a time-out has identity kTimedOut.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"
#include "net/headers.h"
#include "net/trust_anchors.h"
#include "net/url.h"

namespace net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  // HTTP Basic authentication, sent only when user is non-empty.
  std::string basic_user;
  std::string basic_password;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // The first header of that name, compared case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
};

// Replies larger than this are refused: certificates, ACME and vendor JSON are a few kilobytes.
constexpr size_t kMaxReplyBytes = 1 << 20;

class HttpClient {
 public:
  explicit HttpClient(const cfg::Outgoing& outgoing);
  base::Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  base::Result<TrustAnchors> anchors_;
};

}  // namespace net
