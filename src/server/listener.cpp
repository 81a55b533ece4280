#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Stack of a connection thread: handlers run issuance (TLS, JSON, SQLite) on it, which stays far below this;
// the reservation is virtual, only touched pages count.
constexpr size_t kThreadStack = 1 << 20;
constexpr size_t kMaxRequestsPerConnection = 100000;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteFlushAt = 64 * 1024;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    port = ntohs(sin6->sin6_port);
  } else {
    port = 0;
  }
  ip = buf;
}

// One connection's byte stream as the request parser sees it. Reads are buffered (the parser reads the
// header a byte at a time) and bounded by the phase the connection is in; writes are gathered and sent
// before the next read and at the end of each request, so a reply leaves in as few segments as possible.
class ConnStream final : public httplib::Stream {
 public:
  enum class Phase { kIdle, kHeader, kBody };

  ConnStream(int fd, const ListenerLimits& limits) : fd_(fd), limits_(limits) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, remote_ip_, remote_port_);
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, local_ip_, local_port_);
    enterHeader(Clock::now());
  }

  // The first byte of a request starts its header clock.
  void enterHeader(Clock::time_point start) {
    phase_ = Phase::kHeader;
    deadline_ = start + limits_.header;
    header_bytes_ = 0;
    at_request_start_ = true;
    original_method_.clear();
  }
  // A method the parser does not know (any token, "get" included) reaches the parser as TRACE, which it
  // hands to us without reading a body; this is the method the client really sent, or empty.
  const std::string& originalMethod() const { return original_method_; }
  void enterBody() { phase_ = Phase::kBody; }
  void enterIdle() {
    phase_ = Phase::kIdle;
    deadline_ = Clock::now() + limits_.idle;
  }
  bool handled() const { return handled_; }
  // The request's body could not be consumed: the connection ends after this reply.
  void setCloseAfter() { close_after_ = true; }
  bool closeAfter() const { return close_after_; }
  void setHandled(bool on) { handled_ = on; }

  bool is_readable() const override { return off_ < len_ || const_cast<ConnStream*>(this)->fill(); }
  bool is_writable() const override { return !write_failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (!substitute_.empty()) {
      size_t n = std::min(size, substitute_.size());
      std::memcpy(ptr, substitute_.data(), n);
      substitute_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (off_ == len_ && !fill()) return -1;
    if (phase_ == Phase::kIdle) enterHeader(Clock::now());  // a pipelined request was already buffered
    if (at_request_start_) {
      at_request_start_ = false;
      if (substituteUnknownMethod()) return read(ptr, size);
    }
    size_t n = std::min(size, len_ - off_);
    if (phase_ == Phase::kHeader) {
      header_bytes_ += n;
      if (header_bytes_ > limits_.max_header_bytes) return -1;
    }
    std::memcpy(ptr, buf_.get() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (write_failed_) return -1;
    out_.append(ptr, size);
    if (out_.size() >= kWriteFlushAt && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // Sends what the parser wrote; no time limit, a slow reader only holds its own connection.
  bool flush() {
    size_t sent = 0;
    while (sent < out_.size() && !write_failed_) {
      ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed_ = true;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    out_.clear();
    return !write_failed_;
  }

 private:
  // Methods compare exactly, so a request with any other method token must still reach the route table to be
  // refused there (405) and logged. Looks at the token at the start of the buffered request line.
  bool substituteUnknownMethod() {
    static const std::set<std::string, std::less<>> known = {"GET",     "HEAD",    "POST",  "PUT", "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    std::string_view rest(buf_.get() + off_, len_ - off_);
    size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 32) return false;
    std::string_view token = rest.substr(0, space);
    static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~";
    for (char c : token) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && kTchar.find(c) == std::string_view::npos) return false;
    }
    if (known.count(token)) return false;
    original_method_ = std::string(token);
    substitute_ = "TRACE";
    off_ += token.size();
    header_bytes_ += token.size();
    return true;
  }

  // Waits for bytes within the phase's limit and reads what is there.
  bool fill() {
    if (!buf_) buf_ = std::make_unique<char[]>(kReadChunk);
    off_ = len_ = 0;
    for (;;) {
      int timeout_ms = -1;
      if (phase_ != Phase::kBody) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        timeout_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;  // the deadline check above decides
      ssize_t n = ::recv(fd_, buf_.get(), kReadChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      if (phase_ == Phase::kIdle) enterHeader(Clock::now());
      return true;
    }
  }

  int fd_;
  const ListenerLimits& limits_;
  Phase phase_ = Phase::kHeader;
  Clock::time_point deadline_;
  size_t header_bytes_ = 0;
  bool handled_ = false;
  bool close_after_ = false;
  bool at_request_start_ = true;
  std::string original_method_;
  std::string substitute_;
  std::unique_ptr<char[]> buf_;
  size_t off_ = 0, len_ = 0;
  std::string out_;
  bool write_failed_ = false;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
};

thread_local ConnStream* tl_stream = nullptr;

}  // namespace

// The request parser and reply writer of cpp-httplib, fed by our own connections. Every method the parser
// accepts reaches the one handler, which reads the body itself through the library's content reader.
class Listener::Engine final : public httplib::Server {
 public:
  Engine(Listener* owner) : owner_(owner) {
    const std::string any = ".*";
    Get(any, [this](const httplib::Request& req, httplib::Response& res) { run(req, res, nullptr); });
    Options(any, [this](const httplib::Request& req, httplib::Response& res) { run(req, res, nullptr); });
    Delete(any, [this](const httplib::Request& req, httplib::Response& res) { run(req, res, nullptr); });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
      run(req, res, &rd);
    };
    Post(any, with_body);
    Put(any, with_body);
    Patch(any, with_body);
    Delete(any, with_body);
    // Methods without a handler table of their own (CONNECT, TRACE, ...) carry no body we must read.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      static const std::set<std::string> routed = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
      if (routed.count(req.method)) return HandlerResponse::Unhandled;
      run(req, res, nullptr);
      return HandlerResponse::Handled;
    });
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(owner->limits_.idle).count());
    set_payload_max_length(owner->limits_.body_limit);
  }

  using httplib::Server::process_request;

 private:
  void run(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (tl_stream) {
      tl_stream->setHandled(true);
      tl_stream->enterBody();
    }
    // Replies leave uncompressed: their headers are part of the contract, and a router's CPU is better
    // spent elsewhere. The request object is ours (the parser made it non-const); only the handler sees const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (tl_stream && !tl_stream->originalMethod().empty()) {
      const_cast<httplib::Request&>(req).method = tl_stream->originalMethod();
    }
    RequestBody body;
    const size_t limit = owner_->limits_.body_limit;
    auto keep = [&](const char* data, size_t n) {
      if (body.too_long) return true;  // keep draining so the connection stays in step
      if (body.data.size() + n > limit) {
        body.too_long = true;
        std::string().swap(body.data);
      } else {
        body.data.append(data, n);
      }
      return true;
    };
    const bool has_length = req.has_header("Content-Length");
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!has_length && !chunked) {
      // No body at all (HTTP/1.1 requests only have one when framed); the library would otherwise wait
      // for the end of the connection.
    } else if (reader) {
      if (!(*reader)(keep)) {
        if (res.status == 413) {
          body.too_long = true;
        } else {
          body.failed = true;
        }
      }
    } else if (has_length && !chunked && tl_stream) {
      // A body on a method the library does not read (GET, OPTIONS, ...): drain it here so the next
      // request on the connection starts where it should.
      char* end = nullptr;
      const std::string text = req.get_header_value("Content-Length");
      unsigned long long left = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') {
        body.failed = true;
        tl_stream->setCloseAfter();
      }
      char chunk[4096];
      while (!body.failed && left > 0) {
        ssize_t n = tl_stream->read(chunk, static_cast<size_t>(std::min<unsigned long long>(left, sizeof chunk)));
        if (n <= 0) {
          body.failed = true;
          tl_stream->setCloseAfter();
          break;
        }
        keep(chunk, static_cast<size_t>(n));
        left -= static_cast<unsigned long long>(n);
      }
    } else if (tl_stream) {
      body.failed = true;
      tl_stream->setCloseAfter();
    }
    res.status = 200;
    owner_->handler_(req, res, body);
  }

  Listener* owner_;
};

struct Listener::Shared {
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
  std::set<int> fds;
  bool closing = false;
  bool serving = false;
};

Listener::Listener(Handler handler, ListenerLimits limits)
    : handler_(std::move(handler)), limits_(limits), shared_(std::make_shared<Shared>()) {
  engine_ = std::make_unique<Engine>(this);
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

Listener::~Listener() {
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Status Listener::Bind(const std::string& host, const std::string& port) {
  address_ = host + ":" + port;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::Fail("listen tcp " + address_ + ": " + lowerFirst(gai_strerror(rc)));
  std::string failure = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      failure = std::string("socket: ") + lowerFirst(std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = std::string("bind: ") + lowerFirst(std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      failure = std::string("listen: ") + lowerFirst(std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string ip;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, port_);
    listen_fd_ = fd;
    ::freeaddrinfo(list);
    return {};
  }
  ::freeaddrinfo(list);
  return base::Fail("listen tcp " + address_ + ": " + failure);
}

namespace {
struct ConnStart {
  Listener* self;
  int fd;
  std::function<void(Listener*, int)> run;
};
void* connThread(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  start->run(start->self, start->fd);
  return nullptr;
}
}  // namespace

base::Status Listener::Serve() {
  if (listen_fd_ < 0) return base::Fail("listen tcp " + address_ + ": not bound");
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closing) return base::Fail("http: Server closed");
    shared_->serving = true;
  }
  base::Status result = base::Fail("http: Server closed");
  for (;;) {
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->closing || shared_->active < limits_.max_connections; });
      if (shared_->closing) break;
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(p, wake_fds_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = base::Fail(std::string("accept tcp ") + address_ + ": poll: " + lowerFirst(std::strerror(errno)));
      break;
    }
    if (p[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for a moment: back off like the standard servers do, keep serving.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = base::Fail("accept tcp " + address_ + ": " + lowerFirst(std::strerror(errno)));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(shared_->mu);
      shared_->fds.insert(fd);
      ++shared_->active;
    }
    auto* start = new ConnStart{this, fd, [](Listener* self, int cfd) { self->serveConnection(cfd); }};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, connThread, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      std::lock_guard lock(shared_->mu);
      shared_->fds.erase(fd);
      ::close(fd);
      --shared_->active;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lock(shared_->mu);
  shared_->serving = false;
  shared_->cv.notify_all();
  return result;
}

void Listener::serveConnection(int fd) {
  std::shared_ptr<Shared> shared = shared_;  // outlives this object's last touch below
  {
    ConnStream stream(fd, limits_);
    tl_stream = &stream;
    for (size_t count = 1;; ++count) {
      bool closing;
      {
        std::lock_guard lock(shared->mu);
        closing = shared->closing;
      }
      bool close_connection = closing || count >= kMaxRequestsPerConnection;
      bool connection_closed = false;
      stream.setHandled(false);
      bool ok = engine_->process_request(stream, close_connection, connection_closed,
                                         [&](httplib::Request&) { stream.enterBody(); });
      bool flushed = stream.flush();
      // A request the parser refused never reached the handler: what follows it on the wire cannot be
      // trusted to start a new request, so the connection ends.
      if (!ok || !flushed || connection_closed || close_connection || !stream.handled() || stream.closeAfter()) {
        break;
      }
      stream.enterIdle();
    }
    tl_stream = nullptr;
  }
  std::lock_guard lock(shared->mu);
  shared->fds.erase(fd);
  ::close(fd);
  --shared->active;
  shared->cv.notify_all();
}

void Listener::Close() {
  std::unique_lock lock(shared_->mu);
  shared_->closing = true;
  if (wake_fds_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &b, 1);
  }
  // Idle connections wake up at end of input; a running handler still finishes and writes its reply.
  for (int fd : shared_->fds) ::shutdown(fd, SHUT_RD);
  shared_->cv.notify_all();
  shared_->cv.wait(lock, [&] { return shared_->active == 0 && !shared_->serving; });
}

size_t Listener::ActiveConnections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->active;
}

}  // namespace server
