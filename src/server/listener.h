// The HTTP/1.1 connection engine under the API. Connections are served asynchronously by one I/O thread
// (Boost.Beast's strict parser on Asio), so a connection that waits — idle between requests, or stalled in
// the middle of a body — costs no thread, only its buffers. Handlers run on a bounded pool of worker
// threads, so an issuance lasting minutes holds up nobody else, and a flood of slow requests cannot make
// threads without end. Every phase of a connection is bounded, the handler's own run time excepted:
//  - the header of a request must arrive within `header` of its first byte (of the accept for the first
//    request of a connection), and may be at most `max_header_bytes` long;
//  - a keep-alive connection that sends nothing for `idle` is closed;
//  - a body that makes no progress for `body_stall`, or whose average rate falls below `body_min_rate`
//    once `body_grace` has passed, closes the connection;
//  - a reply whose writing makes no progress for `write_stall` closes the connection;
//  - a chunk header or trailer section longer than `max_header_bytes` is a 400 (the connection's buffer has a
//    maximum); trailer fields are read and dropped, never joining the request's headers;
//  - at most `max_connections` are open: a new one closes the one that has made no progress for longest.
// Framing follows RFC 9112 strictly: a request with both Transfer-Encoding and Content-Length, or two
// different Content-Length values, is answered 400 and its connection closed; so is an HTTP/1.1 request with
// no Host or two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace server {

struct ListenerLimits {
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds body_stall{std::chrono::seconds(60)};
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  size_t body_min_rate = 1024;  // bytes per second, averaged from the end of the header
  std::chrono::milliseconds write_stall{std::chrono::seconds(60)};
  size_t max_header_bytes = 64 * 1024;
  size_t body_limit = 64 * 1024;  // bodies above this are not kept (the handler sees too_long)
  size_t max_connections = 0;     // 0: the descriptor limit less a reserve for the issuance's own
  size_t workers = 24;            // handler threads at most; idle ones end after a minute
  size_t queued = 64;             // requests waiting for a busy pool at most; beyond it the reply is 503
  size_t worker_stack = 512 * 1024;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One parsed request as a handler sees it.
struct Request {
  std::string method;  // the token as sent; methods compare exactly
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw text after '?', without it
  HeaderList headers;  // in arrival order, names as sent
  std::string remote_addr;
  int remote_port = 0;
  // Whether the client still holds its connection open (looked at, nothing read), for a handler that waits
  // long before it starts work nobody may want any more. Empty where there is no connection.
  std::function<bool()> client_waiting;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Query parameters: the first value of that name, decoded ('+' reads as a space).
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Replaces any header of that name.
  void set_header(std::string_view name, std::string value);
  void set_content(std::string content, std::string content_type);
};

// What a handler gets besides the request: the body, read before the handler runs, capped at the limit.
struct RequestBody {
  std::string data;
  bool too_long = false;  // more than the limit was sent; data holds nothing useful then
  bool failed = false;    // the body could not be read (kept for handlers; a broken body never reaches one)
};

class Listener {
 public:
  using Handler = std::function<void(const Request&, Response&, const RequestBody&)>;
  // Requests for which this answers true are handled on the I/O thread itself (quick, non-blocking work
  // such as static files), sparing the hand-over to a worker; all others run on a worker thread.
  using Inline = std::function<bool(const Request&)>;
  // Fills the reply the engine makes itself when no handler can answer: 503 when the pool and its queue are
  // full or no thread can be made, 500 when the handler threw. Without one the reply is plain text.
  using Fallback = std::function<void(int status, Response&)>;

  Listener(Handler handler, ListenerLimits limits = {}, Inline run_inline = {}, Fallback fallback = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves host (an IPv6 literal in square brackets allowed) and port (number or service name), binds and
  // listens. Errors read like "listen tcp 127.0.0.1:8766: bind: address already in use".
  base::Status Bind(const std::string& host, const std::string& port);
  // The bound port (after Bind), useful when port "0" asked the kernel to choose.
  int Port() const { return port_; }
  // Accepts and serves until Close; returns the error that ended it.
  base::Status Serve();
  // Stops accepting, closes idle connections, waits for running requests to be answered. Safe from any thread.
  void Close();

  // Connections open now (for tests and measurements).
  size_t ActiveConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace server
