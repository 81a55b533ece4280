#include "server/listener.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/memory.h"
#include "base/text.h"
#include "net/hosts.h"
#include "net/resolve.h"
#include "net/url.h"
#include "server/host_syntax.h"
#include "server/workers.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// A request's first read: room for a console request's head, far less than a read chunk, so many new
// connections each with a few bytes sent hold little.
constexpr size_t kFirstRead = 4 * 1024;
// Descriptors kept out of the connections' reach: an issuance's sockets, the database, certificate files and
// child processes' pipes.
constexpr size_t kDescriptorReserve = 64;

using Clock = std::chrono::steady_clock;

size_t connectionCap(size_t asked) {
  if (asked > 0) return asked;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  const size_t limit = static_cast<size_t>(rl.rlim_cur);
  return limit - std::min(kDescriptorReserve, limit / 2);
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Finds the first value of a query parameter; present tells whether the name occurs at all.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (net::PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : net::PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Bodies are read whole up to the limit; beyond it they are drained and dropped, so the connection stays in
// step and memory stays bounded whatever a client sends.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = 64 * 1024;
    bool too_long = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length > v_.limit) v_.too_long = true;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = asio::buffer_size(buffers);
      if (v_.too_long) return n;
      if (v_.data.size() + n > v_.limit) {
        v_.too_long = true;
        std::string().swap(v_.data);
        return n;
      }
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        v_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using Parser = http::request_parser<CappedBody>;

}  // namespace

bool Request::HasParam(std::string_view name) const { return queryValue(Query, name).has_value(); }

std::string Request::Param(std::string_view name) const { return queryValue(Query, name).value_or(""); }

void Response::SetContent(std::string content, std::string content_type) {
  Body = std::move(content);
  Headers.Set("Content-Type", std::move(content_type));
}

class Session;

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Handler h, ListenerLimits l, Inline i, Fallback f)
      : handler(std::move(h)), limits(l), run_inline(std::move(i)), fallback(std::move(f)), acceptor(ioc),
        workers(std::make_shared<Workers>(l.Workers, l.Queued, l.WorkerStack)), backoff(ioc), rest(ioc),
        max_connections(connectionCap(l.MaxConnections)) {}

  void accept();
  void shutdownIo();
  void sessionEnded(Session* s);
  // At the cap: closes the connection that has made no progress for longest; false when every one is busy.
  bool makeRoom();
  // The handler's reply, or the fallback's when it throws.
  Response run(const Request& req, const RequestBody& body);
  Response fallbackReply(int status);
  // Counts a request served on the I/O thread; once they stop for kTrimAfter, memory goes back (the pool
  // does the same for its own work).
  void noteServed();
  void awaitRest();
  // Before grower's request holds wanted bytes: while that would take all unfinished requests together past
  // the budget, the one holding most is answered 503 and closed. False when that was grower itself.
  bool enforceBudget(Session* grower, size_t wanted);

  Handler handler;
  ListenerLimits limits;
  Inline run_inline;
  Fallback fallback;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  std::shared_ptr<Workers> workers;
  asio::steady_timer backoff;
  asio::steady_timer rest;   // I/O thread only, as the two counts below
  bool resting_armed = false;
  uint64_t served = 0, served_when_armed = 0;
  const size_t max_connections;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unordered_set<Session*> sessions;  // I/O thread only
  bool io_closing = false;                 // I/O thread only
  std::atomic<size_t> active{0};
  std::atomic<size_t> held{0};  // bytes of unfinished requests; written on the I/O thread only
  std::string address;  // host:port as asked, for error texts
  base::Status failure;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
};

// One connection. Everything but the handler runs on the I/O thread; the handler runs on a worker (or
// inline when the listener allows) and hands its reply back to the I/O thread.
// A peek, not a read: the connection's bytes stay for the I/O thread. A reset or a closed socket reads as gone;
// bytes waiting (a pipelined request) or nothing yet mean the client is still there.
bool clientStillConnected(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Listener::Impl> impl, tcp::socket socket)
      : impl_(std::move(impl)), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_addr_ = addr.to_string();
      remote_port_ = ep.port();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    impl_->sessions.insert(this);
    ++impl_->active;
  }
  ~Session() {
    giveBack();
    impl_->sessionEnded(this);
  }

  void Start() {
    // The first request's header clock runs from the accept.
    stream_.expires_after(impl_->limits.Header);
    awaitFirstByte(false);
  }

  // Closes the connection unless a handler is running; that one closes after its reply.
  void Abort() {
    if (busy_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  // Whether closing it now would free nothing or cut a handler's reply.
  bool Held() const { return busy_ || closed_; }
  Clock::time_point LastProgress() const { return last_progress_; }
  // Bytes the request being read holds (0 between requests, in a handler, or once refused).
  size_t Charge() const { return charge_; }
  // The request is answered 503 and the connection closed, the budget's reply (see enforceBudget). From the
  // session's own handlers: at once; from another session's: the charge goes back now, and the pending read,
  // cancelled, answers.
  void AnswerBusy() { answerEvicted(); }
  void Evict() {
    giveBack();
    evicted_ = true;
    boost::system::error_code ec;
    stream_.socket().cancel(ec);
  }

 private:
  // Between requests: wait up to the idle limit for a first byte, then the header clock starts.
  void waitIdle() {
    if (buffer_.size() > 0) {
      // A pipelined request: its header clock starts now.
      stream_.expires_after(impl_->limits.Header);
      return beginRequest();
    }
    stream_.expires_after(impl_->limits.Idle);
    awaitFirstByte(true);
  }

  // Until a request's first byte nothing is held for it: that byte is read into the session itself.
  void awaitFirstByte(bool idle) {
    releaseBuffer();
    stream_.async_read_some(asio::buffer(&first_byte_, 1), [self = shared_from_this(), idle](beast::error_code ec, size_t n) {
      if (ec || n == 0) return self->close();
      self->last_progress_ = Clock::now();
      if (idle) self->stream_.expires_after(self->impl_->limits.Header);
      auto room = self->buffer_.prepare(kFirstRead);
      *static_cast<char*>(room.data()) = self->first_byte_;
      self->buffer_.commit(1);
      self->beginRequest();
    });
  }

  void beginRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_->limits.MaxHeaderBytes));
    parser_->body_limit(boost::none);  // the body type keeps at most the limit and drops the rest
    in_body_ = false;
    head_bytes_ = head_lines_ = scanned_ = head_fields_ = 0;
    parseHead();
  }

  // Reads once more into the buffer, then hands the bytes on.
  template <typename Next>
  void readMore(Next next) {
    const size_t room = std::min(buffer_.size() == 0 ? kFirstRead : kReadChunk, buffer_.max_size() - buffer_.size());
    // Only a chunk header or trailer section can fill the buffer: the head's own limit is below its size.
    if (room == 0) return refuse(http::make_error_code(http::error::buffer_overflow));
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), next](beast::error_code ec, size_t n) {
      if (self->evicted_) return self->answerEvicted();
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->last_progress_ = Clock::now();
      next(n);
    });
  }

  // The head is parsed once it is whole; until then its lines are counted as they arrive, so a head of too
  // many fields is refused before it is complete, and its bytes are charged to the budget.
  void parseHead() {
    const char* data = static_cast<const char*>(buffer_.data().data());
    head_lines_ += static_cast<size_t>(std::count(data + scanned_, data + buffer_.size(), '\n'));
    scanned_ = buffer_.size();
    beast::error_code ec;
    const size_t used = buffer_.size() > 0 ? parser_->put(buffer_.data(), ec) : 0;
    buffer_.consume(used);  // the request line alone, or the whole head
    head_bytes_ += used;
    scanned_ -= std::min(scanned_, used);
    if (ec && ec != http::error::need_more) return refuse(ec);
    const size_t fields_limit = impl_->limits.MaxHeaderFields;
    if (!parser_->is_header_done()) {
      // The request line and the complete field lines so far.
      if (head_lines_ > fields_limit + 1) return refuse(http::make_error_code(http::error::header_limit));
      if (!account()) return;
      return readMore([self = shared_from_this()](size_t) { self->parseHead(); });
    }
    const auto& h = parser_->get();
    head_fields_ = static_cast<size_t>(std::distance(h.begin(), h.end()));
    if (head_fields_ > fields_limit) return refuse(http::make_error_code(http::error::header_limit));
    // What follows the head is kept in a buffer of its own size; the head's room goes back.
    buffer_.shrink_to_fit();
    onHeader();
  }

  void onHeader() {
    last_progress_ = Clock::now();
    const auto& h = parser_->get();
    // A request body's length is known only when chunked is its final coding (or from Content-Length).
    if (h.count(http::field::transfer_encoding) && !parser_->chunked()) {
      return refuse(http::make_error_code(http::error::bad_transfer_encoding));
    }
    // HTTP/1.1 names exactly one host; with none or two, which name the request is for is anyone's guess. A
    // value that is not a host at all (userinfo, a path, spaces) is no better.
    if (const size_t hosts = h.count(http::field::host); hosts > 1 || (hosts == 0 && h.version() >= 11) ||
                                                        (hosts == 1 && !IsHostValue(h[http::field::host]))) {
      return refuse(http::make_error_code(http::error::bad_field));
    }
    // A body declared beyond the limit is refused before any of it is read.
    if (const auto length = parser_->content_length(); length && *length > impl_->limits.BodyLimit) {
      dropRequest();
      return write(impl_->fallbackReply(400), false, true);
    }
    parser_->get().body().limit = impl_->limits.BodyLimit;
    in_body_ = true;
    body_start_ = Clock::now();
    body_bytes_ = 0;
    if (parser_->is_done()) return dispatch();
    auto expect = h.find(http::field::expect);
    if (!account()) return;
    if (expect != h.end() && base::EqualFoldASCII(expect->value(), "100-continue")) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return send(kContinue, [self = shared_from_this()] { self->readBody(); });
    }
    parseBody();
  }

  void parseBody() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return refuse(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return dispatch();
    if (!account()) return;
    readBody();
  }

  // Each read must make progress within the stall limit, and after the grace period the body's average rate
  // must stay above the minimum: a client trickling a byte now and then holds nothing for long.
  void readBody() {
    const auto& l = impl_->limits;
    const auto now = Clock::now();
    auto by_rate = body_start_ + l.BodyGrace;
    if (l.BodyMinRate > 0) {
      by_rate = std::max(by_rate, body_start_ + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(double(body_bytes_) / double(l.BodyMinRate))));
    }
    stream_.expires_at(std::min(now + l.BodyStall, by_rate));
    readMore([self = shared_from_this()](size_t n) {
      self->body_bytes_ += n;
      self->parseBody();
    });
  }

  // What the request being read holds: its buffer, its head's bytes and fields, the body kept so far.
  // Charged to the listener's budget; false when that made this very request the one to go.
  bool account() {
    const size_t now = buffer_.capacity() + head_bytes_ + head_fields_ * kHeaderFieldCharge +
                       (parser_ ? parser_->get().body().data.capacity() : 0);
    if (now > charge_ && impl_->held - charge_ + now > impl_->limits.MemoryBudget &&
        !impl_->enforceBudget(this, now)) {
      return false;
    }
    impl_->held += now - charge_;  // wraps correctly when it shrank
    charge_ = now;
    return true;
  }
  void giveBack() {
    impl_->held -= charge_;
    charge_ = 0;
  }
  void releaseBuffer() {
    if (buffer_.size() == 0) buffer_.clear();
    buffer_.shrink_to_fit();
  }
  // The request ends unfinished: its bytes go back, and the debounced release step is armed.
  void dropRequest() {
    const bool held = charge_ > 0 || parser_.has_value();
    giveBack();
    parser_.reset();
    releaseBuffer();
    if (held) impl_->noteServed();
  }

  void answerEvicted() {
    evicted_ = false;
    dropRequest();
    write(impl_->fallbackReply(503), false, true);
  }

  // A request that cannot be read: broken framing or an oversized head gets its status and the connection
  // ends, since what follows on the wire cannot be trusted to start a request; a time-out or a client that
  // went away just ends it.
  void refuse(beast::error_code ec) {
    static const auto& kParseErrors = http::make_error_code(http::error::bad_target).category();
    dropRequest();
    if (ec.category() != kParseErrors || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return close();
    }
    Response res;
    // In a body, the limit was met by a chunk header or the trailer section: not the request's header.
    res.Status = ec == http::error::header_limit && !in_body_ ? 431 : 400;
    res.SetContent(std::to_string(res.Status) + " " + std::string(reasonOf(res.Status)), "text/plain; charset=utf-8");
    write(std::move(res), false, true);
  }

  void dispatch() {
    stream_.expires_never();  // the handler has no time limit
    auto req = std::make_shared<Request>();
    auto& msg = parser_->get();
    // The head's own fields only: a chunked body's trailer fields follow them in the same list, and must never
    // count as the request's (an Origin among them, say).
    size_t copied = 0;
    for (auto f = msg.begin(); f != msg.end() && copied < head_fields_; ++f, ++copied) {
      req->Headers.emplace_back(std::string(f->name_string()), std::string(f->value()));
    }
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    std::string_view target = req->Target;
    size_t q = target.find('?');
    req->Path = net::PercentDecode(target.substr(0, q));
    if (q != std::string_view::npos) req->Query = std::string(target.substr(q + 1));
    req->RemoteAddr = remote_addr_;
    req->RemotePort = remote_port_;
    req->ClientWaiting = [fd = stream_.socket().native_handle()] { return clientStillConnected(fd); };
    auto body = std::make_shared<RequestBody>();
    body->Data = std::move(msg.body().data);
    body->TooLong = msg.body().too_long;
    const bool keep_alive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    giveBack();
    parser_.reset();
    releaseBuffer();

    if (impl_->run_inline && impl_->run_inline(*req)) {
      impl_->noteServed();
      return write(impl_->run(*req, *body), head, !keep_alive);
    }
    busy_ = true;
    auto impl = impl_;
    const bool taken = impl_->workers->Post([self = shared_from_this(), impl, req, body, keep_alive, head]() mutable {
      auto res = std::make_shared<Response>(impl->run(*req, *body));
      asio::post(impl->ioc, [self = std::move(self), res, keep_alive, head] {
        self->busy_ = false;
        self->write(std::move(*res), head, !keep_alive);
      });
    });
    if (!taken) {
      busy_ = false;
      write(impl_->fallbackReply(503), head, !keep_alive);
    }
  }

  void write(Response res, bool head, bool close_after) {
    if (impl_->io_closing) close_after = true;
    std::string out;
    out.reserve(256 + (head ? 0 : res.Body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(res.Status);
    out += ' ';
    out += reasonOf(res.Status);
    out += "\r\n";
    for (const auto& [k, v] : res.Headers) {
      if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Connection")) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "Content-Length: " + std::to_string(res.Body.size()) + "\r\n";
    if (close_after) {
      out += "Connection: close\r\n";
    } else {
      out += "Keep-Alive: timeout=" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(impl_->limits.Idle).count()) + "\r\n";
    }
    out += "\r\n";
    if (!head) out += res.Body;
    out_ = std::move(out);
    send(out_, [self = shared_from_this(), close_after] {
      std::string().swap(self->out_);
      if (close_after || self->impl_->io_closing) return self->close();
      self->waitIdle();
    });
  }

  // Writes all of data (which must stay alive until then), then calls done; a write that makes no progress
  // within the stall limit, or fails, closes the connection instead.
  template <typename Done>
  void send(std::string_view data, Done done) {
    stream_.expires_after(impl_->limits.WriteStall);
    stream_.async_write_some(asio::buffer(data.data(), data.size()),
                             [self = shared_from_this(), data, done = std::move(done)](beast::error_code ec, size_t n) mutable {
                               if (ec) return self->close();
                               self->last_progress_ = Clock::now();
                               if (n < data.size()) return self->send(data.substr(n), std::move(done));
                               done();
                             });
  }

  void close() {
    closed_ = true;
    if (charge_ > 0) impl_->noteServed();
    giveBack();
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<Listener::Impl> impl_;
  beast::tcp_stream stream_;
  // Room for a whole header and one read beyond it; a chunk header or trailer section that does not fit
  // fails the read, so one request never grows the buffer past this. Empty between requests.
  beast::flat_buffer buffer_{impl_->limits.MaxHeaderBytes + kReadChunk};
  char first_byte_ = 0;
  std::optional<Parser> parser_;
  // The head while it arrives: bytes the parser took, lines seen, bytes of the buffer already counted; then
  // its fields.
  size_t head_bytes_ = 0, head_lines_ = 0, scanned_ = 0, head_fields_ = 0;
  size_t charge_ = 0;     // what this request counts in the listener's budget
  bool evicted_ = false;  // the pending read was cancelled to answer 503
  bool in_body_ = false;
  Clock::time_point body_start_;
  size_t body_bytes_ = 0;
  Clock::time_point last_progress_ = Clock::now();
  std::string out_;
  std::string remote_addr_;
  int remote_port_ = 0;
  bool busy_ = false;
  bool closed_ = false;
};

void Listener::Impl::accept() {
  acceptor.async_accept(ioc, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->io_closing) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory for a moment: back off like the standard servers do, keep serving.
      self->backoff.expires_after(std::chrono::milliseconds(10));
      self->backoff.async_wait([self](beast::error_code) {
        if (!self->io_closing) self->accept();
      });
      return;
    }
    if (self->sessions.size() >= self->max_connections && !self->makeRoom()) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(self, std::move(socket))->Start();
    }
    self->accept();
  });
}

bool Listener::Impl::makeRoom() {
  Session* oldest = nullptr;
  for (Session* s : sessions) {
    if (!s->Held() && (!oldest || s->LastProgress() < oldest->LastProgress())) oldest = s;
  }
  if (!oldest) return false;
  oldest->Abort();
  return true;
}

bool Listener::Impl::enforceBudget(Session* grower, size_t wanted) {
  while (held - grower->Charge() + wanted > limits.MemoryBudget) {
    Session* largest = nullptr;
    for (Session* s : sessions) {
      if (s != grower && s->Charge() > 0 && (!largest || s->Charge() > largest->Charge())) largest = s;
    }
    // The newcomer goes only when it would hold strictly the most; on a tie the other one goes.
    if (!largest || wanted > largest->Charge()) {
      grower->AnswerBusy();
      return false;
    }
    largest->Evict();
  }
  return true;
}

Response Listener::Impl::run(const Request& req, const RequestBody& body) {
  Response res;
  try {
    handler(req, res, body);
  } catch (...) {
    // A handler's fault ends its request, not the process and the issuances running beside it.
    return fallbackReply(500);
  }
  return res;
}

Response Listener::Impl::fallbackReply(int status) {
  Response res;
  res.Status = status;
  if (fallback) {
    fallback(status, res);
  } else {
    res.SetContent(std::to_string(status) + " " + std::string(reasonOf(status)), "text/plain; charset=utf-8");
  }
  return res;
}

void Listener::Impl::noteServed() {
  ++served;
  if (resting_armed || io_closing) return;
  resting_armed = true;
  awaitRest();
}

// One timer for a whole burst rather than one per request: re-armed while requests keep coming.
void Listener::Impl::awaitRest() {
  served_when_armed = served;
  rest.expires_after(kTrimAfter);
  rest.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->io_closing) {
      self->resting_armed = false;
      return;
    }
    if (self->served != self->served_when_armed) return self->awaitRest();
    self->resting_armed = false;
    base::ReleaseMemory();
  });
}

void Listener::Impl::shutdownIo() {
  io_closing = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  backoff.cancel();
  rest.cancel();
  for (Session* s : std::vector<Session*>(sessions.begin(), sessions.end())) s->Abort();
  if (sessions.empty()) guard.reset();
}

void Listener::Impl::sessionEnded(Session* s) {
  sessions.erase(s);
  --active;
  if (io_closing && sessions.empty()) guard.reset();
}

Listener::Listener(Handler handler, ListenerLimits limits, Inline run_inline, Fallback fallback)
    : impl_(std::make_shared<Impl>(std::move(handler), limits, std::move(run_inline), std::move(fallback))) {}

Listener::~Listener() {
  Close();
  impl_->workers->Stop();
}

base::Status Listener::Bind(const std::string& host, const std::string& port) {
  impl_->address = host + ":" + port;
  const std::string& address = impl_->address;
  auto port_number = net::TCPPort(port);
  if (!port_number) return base::Fail("listen tcp " + address + ": unknown port");
  // Names go through the program's own resolver, so the static file never loads name-service modules.
  std::vector<std::string> addresses{"0.0.0.0", "::"};
  if (!host.empty()) {
    auto resolved = net::Resolve(host);
    if (!resolved) return base::Fail("listen tcp " + address + ": " + resolved.error().text());
    addresses = std::move(*resolved);
  }
  std::string failure = "no address";
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(text, ec), *port_number);
    if (ec) continue;
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failure = std::string("socket: ") + lowerFirst(std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
      failure = std::string("bind: ") + lowerFirst(std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      failure = std::string("listen: ") + lowerFirst(std::strerror(errno));
      ::close(fd);
      continue;
    }
    impl_->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail("listen tcp " + address + ": " + ec.message());
    }
    port_ = impl_->acceptor.local_endpoint(ec).port();
    return {};
  }
  return base::Fail("listen tcp " + address + ": " + failure);
}

base::Status Listener::Serve() {
  if (!impl_->acceptor.is_open()) return base::Fail("listen tcp " + impl_->address + ": not bound");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return base::Fail("http: Server closed");
    impl_->serving = true;
  }
  impl_->guard.emplace(impl_->ioc.get_executor());
  impl_->accept();
  impl_->ioc.run();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
  return base::Fail("http: Server closed");
}

void Listener::Close() {
  std::unique_lock lock(impl_->mu);
  if (impl_->closing && !impl_->serving) return;
  impl_->closing = true;
  if (!impl_->serving) return;
  asio::post(impl_->ioc, [impl = impl_] { impl->shutdownIo(); });
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

size_t Listener::ActiveConnections() const { return impl_->active.load(); }

size_t Listener::UnfinishedRequestBytes() const { return impl_->held.load(); }

}  // namespace server
