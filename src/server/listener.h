// The HTTP/1.1 connection engine under the API: our own accept loop and one thread per connection, with
// cpp-httplib parsing requests and writing replies. The library's own listener runs a fixed pool of threads
// and polls idle keep-alive connections, so a handful of idle or slow clients would starve everyone else;
// here a connection only costs a sleeping thread, and the time limits are exact:
//  - the header of a request must arrive within `header` of its first byte (of the accept for the first
//    request of a connection), and may be at most `max_header_bytes` long;
//  - a keep-alive connection that sends nothing for `idle` is closed;
//  - reading a body and writing a reply have no time limit, and a handler may run as long as it needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

#include "base/error.h"

namespace server {

struct ListenerLimits {
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  size_t max_header_bytes = 1 << 20;
  // Connections served at once; further ones wait in the kernel's accept queue until a thread is free.
  size_t max_connections = 512;
  size_t body_limit = 64 * 1024;  // bodies above this are not kept (the handler sees too_long)
};

// What a handler gets besides the request: the body, read before the handler runs, capped at the limit.
struct RequestBody {
  std::string data;
  bool too_long = false;  // more than the limit was sent; data holds nothing useful then
  bool failed = false;    // the body could not be read (short, broken chunking, connection lost)
};

class Listener {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const RequestBody&)>;

  Listener(Handler handler, ListenerLimits limits = {});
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
  // Stops accepting, wakes idle connections, waits for running requests to finish. Safe from any thread.
  void Close();

  // Connection threads alive now (for tests and measurements).
  size_t ActiveConnections() const;

 private:
  class Engine;
  struct Shared;
  void serveConnection(int fd);

  Handler handler_;
  ListenerLimits limits_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::string address_;  // host:port as asked, for error texts
};

}  // namespace server
