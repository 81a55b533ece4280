// Outgoing HTTP(S) through libcurl: one request at a time per call, an overall time limit, TLS 1.2 or later,
// no proxy, trust anchors from SSL_CERT_FILE when set. Transport failures read like
// `Post "https://host/path": <reason>`.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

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

class HttpClient {
 public:
  explicit HttpClient(const cfg::Outgoing& outgoing);
  base::Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  std::string ca_bundle_;
};

// Percent-escapes text for a query value or a path segment.
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

}  // namespace net
