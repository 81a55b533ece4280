// The HTTP/1.1 connection engine under the API. Connections are served asynchronously by one I/O thread
// (Boost.Beast's strict parser on Asio), so a connection that waits — idle between requests, or stalled in
// the middle of a body — costs no thread, only its buffers. Handlers run on a bounded pool of worker
// threads, so an issuance lasting minutes holds up nobody else, and a flood of slow requests cannot make
// threads without end. Every phase of a connection is bounded, the handler's own run time excepted:
//  - the header of a request must arrive within `Header` of its first byte (of the accept for the first
//    request of a connection), and may be at most `MaxHeaderBytes` long;
//  - a keep-alive connection that sends nothing for `Idle` is closed;
//  - a body that makes no progress for `BodyStall`, or whose average rate falls below `BodyMinRate`
//    once `BodyGrace` has passed, closes the connection;
//  - a reply whose writing makes no progress for `WriteStall` closes the connection;
//  - a chunk header or trailer section longer than `MaxHeaderBytes` is a 400 (the connection's buffer has a
//    maximum); trailer fields are read and dropped, never joining the request's headers;
//  - at most `MaxConnections` are open: a new one closes the one that has made no progress for longest;
//  - a head may carry at most `MaxHeaderFields` fields (beyond: 431, refused as soon as the lines arrive), and
//    a head that declares a body over `BodyLimit` is answered 400 (the fallback's reply) at once and closed;
//  - unfinished requests together (from a request's first byte until a handler gets it or it is refused:
//    its buffer's capacity, its head's bytes, kHeaderFieldCharge per field, the body kept) hold at most
//    `MemoryBudget`: beyond it the one holding most is answered 503 and closed, the newcomer only when it
//    holds strictly the most, so a small request is never locked out by large held ones. A connection between
//    requests holds no request buffer.
// Framing follows RFC 9112 strictly: a request with both Transfer-Encoding and Content-Length, or two
// different Content-Length values, is answered 400 and its connection closed; so is an HTTP/1.1 request with
// no Host or two, or with a Host value that is not a host (see host_syntax.h).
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
#include "net/headers.h"

namespace server {

// What one header field costs beyond its bytes: the parser's list node, the allocator's rounding and
// bookkeeping. Measured at 64-80 bytes with glibc (listener_test checks the charge stays above the cost).
inline constexpr size_t kHeaderFieldCharge = 96;

struct ListenerLimits {
  std::chrono::milliseconds Header{std::chrono::seconds(10)};
  std::chrono::milliseconds Idle{std::chrono::seconds(30)};
  std::chrono::milliseconds BodyStall{std::chrono::seconds(60)};
  std::chrono::milliseconds BodyGrace{std::chrono::seconds(10)};
  size_t BodyMinRate = 1024;  // bytes per second, averaged from the end of the header
  std::chrono::milliseconds WriteStall{std::chrono::seconds(60)};
  size_t MaxHeaderBytes = 64 * 1024;
  size_t MaxHeaderFields = 100;
  size_t MemoryBudget = 4 * 1024 * 1024;  // all unfinished requests together
  size_t BodyLimit = 64 * 1024;  // bodies above this are not kept (the handler sees TooLong)
  size_t MaxConnections = 0;     // 0: the descriptor limit less a reserve for the issuance's own
  size_t Workers = 24;           // handler threads at most; idle ones end after a minute
  size_t Queued = 64;            // requests waiting for a busy pool at most; beyond it the reply is 503
  size_t WorkerStack = 512 * 1024;
};

// One parsed request as a handler sees it.
struct Request {
  std::string Method;     // the token as sent; methods compare exactly
  std::string Target;     // as sent: path and query
  std::string Path;       // percent-decoded, without the query
  std::string Query;      // raw text after '?', without it
  net::Headers Headers;   // in arrival order, names as sent
  std::string RemoteAddr;
  int RemotePort = 0;
  // Whether the client still holds its connection open (looked at, nothing read), for a handler that waits
  // long before it starts work nobody may want any more. Empty where there is no connection.
  std::function<bool()> ClientWaiting;

  // Query parameters: the first value of that name, decoded ('+' reads as a space).
  bool HasParam(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

struct Response {
  int Status = 200;
  net::Headers Headers;
  std::string Body;
  void SetContent(std::string content, std::string content_type);
};

// What a handler gets besides the request: the body, read before the handler runs, capped at the limit.
struct RequestBody {
  std::string Data;
  bool TooLong = false;  // more than the limit was sent; Data holds nothing useful then
  bool Failed = false;   // the body could not be read (kept for handlers; a broken body never reaches one)
};

class Listener {
 public:
  using Handler = std::function<void(const Request&, Response&, const RequestBody&)>;
  // Requests for which this answers true are handled on the I/O thread itself (quick, non-blocking work
  // such as static files), sparing the hand-over to a worker; all others run on a worker thread.
  using Inline = std::function<bool(const Request&)>;
  // Fills the reply the engine makes itself when no handler can answer: 503 when the pool and its queue are
  // full, no thread can be made or the memory budget is spent, 500 when the handler threw, 400 when a request
  // declares a body over the limit. Without one the reply is plain text.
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
  // Bytes that unfinished requests hold now, as charged to the memory budget (for tests and measurements).
  size_t UnfinishedRequestBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace server
