// Outgoing HTTP(S): an overall time limit per request, TLS 1.2 or later with the peer's certificate and name
// verified by OpenSSL (RFC 6125: subject alternative names, no partial wildcards), no proxy, trust anchors as
// net/trust_anchors.h locates them, host names resolved by net/resolve.h and their addresses tried as
// RFC 8305 staggers them (IPv4 first). Replies are capped in size and taken as sent (nothing is
// decompressed); interim 1xx replies other than 101 are skipped. Transport failures read like
// `Post "https://host/path": <reason>`, the URL without user-info or query; a time-out has identity kTimedOut.
//
// Connections: a client is meant to live for one operation (an order, a provider's calls, a notification).
// It keeps the connection of each scheme, host and port open between its requests (a few at most, each for
// a short idle time) and closes them all when it is destroyed. A kept connection that fails before the first
// byte of a reply is replaced and the request sent once more only when the request is safe to repeat.
#pragma once

#include <chrono>
#include <memory>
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
  std::string Method = "GET";
  std::string URL;
  net::Headers Headers;
  std::string Body;
  std::chrono::milliseconds Timeout{30000};
  // HTTP Basic authentication, sent only when the user is non-empty.
  std::string BasicUser;
  std::string BasicPassword;
  // The request may be sent a second time when a kept connection breaks before any reply: GET and HEAD
  // always are; mark the others (an ACME POST-as-GET) only when repeating them changes nothing at the peer.
  bool Repeatable = false;
  // false: the connection is closed after this exchange instead of being kept for the next request.
  bool KeepConnection = true;
};

struct HttpResponse {
  long Status = 0;
  net::Headers Headers;  // in arrival order, names as sent
  std::string Body;
  // The first header of that name, compared case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
};

// Replies larger than this are refused: certificates, ACME and vendor JSON are a few kilobytes.
constexpr size_t kMaxReplyBytes = 1 << 20;

class HttpClient {
 public:
  // Copies share the kept connections: they serve the same operation.
  explicit HttpClient(const cfg::Outgoing& outgoing);

  // Safe to call from several threads at once; each exchange has a connection of its own.
  base::Result<HttpResponse> Do(const HttpRequest& request) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// How long an unused connection is kept, and how many are kept at most per client.
constexpr std::chrono::seconds kIdleConnectionLimit{10};
constexpr size_t kMaxIdleConnections = 4;

namespace testing {
// Reads one reply (interim ones skipped) from bytes as the client reads them off a connection; head: the
// request was a HEAD, so no body follows. Fails like the client does on a malformed reply.
base::Result<HttpResponse> ReadReply(std::string_view wire, bool head);
}  // namespace testing

}  // namespace net
