#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/version.h"
#include "net/dial.h"
#include "net/resolve.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Host name and port to addresses: the one place names are resolved, by our own resolver, so a static binary
// never loads the C library's name-service modules.
base::Result<std::vector<tcp::endpoint>> resolveHost(const std::string& host, const std::string& port,
                                                     Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto addrs = Resolve(host, {.Timeout = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(10000))});
  if (!addrs) return base::Fail("dial tcp: " + addrs.error().text());
  const auto port_number = static_cast<unsigned short>(std::stoi(port));
  std::vector<tcp::endpoint> out;
  for (const auto& text : *addrs) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (!ec) out.emplace_back(address, port_number);
  }
  if (out.empty()) return base::Fail("dial tcp: lookup " + host + ": no address");
  return out;
}

std::string methodWord(const std::string& method) {
  // Messages name the method as Go-style clients do: "Post", "Get".
  std::string word = base::ToLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The request as it goes on the wire, in one piece so that it leaves in one write.
base::Result<std::string> serialize(const HttpRequest& in, const URL& url) {
  if (!isToken(in.Method)) return base::Fail("invalid method " + base::Clip(in.Method, 32));
  std::string out = in.Method + " " + url.Target() + " HTTP/1.1\r\n";
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  if (!in.Headers.Has("Host")) field("Host", url.HostPort());
  for (const auto& [name, value] : in.Headers) {
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail("invalid header field " + base::Clip(name, 64));
    }
    field(name, value);
  }
  if (!in.Headers.Has("User-Agent")) field("User-Agent", std::string("ssl-plugin/") + base::kVersion);
  if (!in.BasicUser.empty()) {
    field("Authorization", "Basic " + base::Base64Encode(in.BasicUser + ":" + in.BasicPassword));
  }
  if (!in.KeepConnection) field("Connection", "close");
  if (!in.Body.empty() || in.Method == "POST" || in.Method == "PUT" || in.Method == "PATCH") {
    field("Content-Length", std::to_string(in.Body.size()));
  }
  out += "\r\n";
  out += in.Body;
  return out;
}

// One connection to one scheme, host and port, with its own I/O context: the exchanges on it run to
// completion on the calling thread.
struct Connection {
  asio::io_context ioc{1};
  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs one asynchronous step to its end; every step is bounded by the stream's expiry.
  template <class Start>
  beast::error_code step(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
  }

  // Idle and unread: the peer has neither closed it nor sent anything (a TLS alert, stray bytes).
  bool Usable() {
    if (buffer.size() != 0) return false;
    char byte;
    ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Failure {
  std::string step;  // connect, handshake, write, read
  beast::error_code ec;
  bool before_reply = false;  // no byte of a reply had arrived
  std::string text;           // when set, the reason as it is
};

// What went wrong, in words a user can act on.
std::string describe(const Failure& f, SSL* ssl) {
  if (!f.text.empty()) return f.text;
  const auto& ec = f.ec;
  if (ec == http::error::body_limit) return "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
  if (ec == http::error::header_limit) return "reply header too large";
  if (f.step == "connect") {
    if (ec == asio::error::connection_refused) return "connection refused";
    return "connection failed: " + ec.message();
  }
  if (f.step == "handshake") {
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
      return std::string("certificate verification failed: ") +
             X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    }
    return "TLS handshake failed: " + ec.message();
  }
  if (f.step == "write") return "connection closed while sending the request";
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::error::connection_reset) {
    return "connection closed while reading the reply";
  }
  return "malformed reply: " + ec.message();
}

using ReplyParser = http::response_parser<http::string_body>;

void prepareReply(ReplyParser& parser, bool head) {
  parser.header_limit(64 * 1024);
  parser.body_limit(kMaxReplyBytes);
  parser.eager(true);
  parser.skip(head);
}

// The reply a finished parser holds, or none for an interim one: a 1xx reply announces the final one on the
// same connection (RFC 9110 15.2); 101 would switch protocols, which no request of ours asks for, so it is
// the reply.
std::optional<HttpResponse> finalReply(ReplyParser& parser) {
  auto msg = parser.release();
  const int status = static_cast<int>(msg.result_int());
  if (status / 100 == 1 && status != 101) return std::nullopt;
  HttpResponse resp;
  resp.Status = status;
  for (const auto& f : msg) resp.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.Body = std::move(msg.body());
  return resp;
}

template <class Stream>
std::variant<HttpResponse, Failure> exchangeOn(Connection& c, Stream& stream, const std::string& wire, bool head,
                                                bool& reusable) {
  if (auto ec = c.step([&](auto done) { asio::async_write(stream, asio::buffer(wire), done); })) {
    return Failure{"write", ec, true};
  }
  bool got_bytes = false;
  for (;;) {
    ReplyParser parser;
    prepareReply(parser, head);
    size_t read = 0;
    auto ec = c.step([&](auto done) {
      http::async_read(stream, c.buffer, parser, [&read, done](beast::error_code e, size_t n) {
        read = n;
        done(e);
      });
    });
    got_bytes = got_bytes || read > 0 || c.buffer.size() > 0;
    if (ec) return Failure{"read", ec, !got_bytes};
    const bool keep_alive = parser.keep_alive();
    auto resp = finalReply(parser);
    if (!resp) continue;
    reusable = keep_alive && resp->Status != 101 && c.buffer.size() == 0;
    return std::move(*resp);
  }
}

}  // namespace

struct HttpClient::Pool {
  explicit Pool(const cfg::Outgoing& outgoing) : anchors(LocateTrustAnchors(outgoing.CABundle, outgoing.CADir)) {}

  // A kept connection for key that is still usable; expired and broken ones are closed on the way.
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::erase_if(idle, [&](const auto& c) { return now - c->idle_since > kIdleConnectionLimit || !c->Usable(); });
    auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& c) { return c->key == key; });
    if (it == idle.rend()) return nullptr;
    auto conn = std::move(*it);
    idle.erase(std::next(it).base());
    return conn;
  }

  void Keep(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    conn->lowest().expires_never();
    conn->idle_since = Clock::now();
    idle.push_back(std::move(conn));
    if (idle.size() > kMaxIdleConnections) idle.erase(idle.begin());
  }

  // The TLS context with the trust anchors loaded: made once, shared by the connections.
  base::Result<ssl::context*> TLS() {
    std::lock_guard lock(mu);
    if (!anchors) return base::Fail(anchors.error());
    if (!tls) {
      ssl::context ctx(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      ctx.set_verify_mode(ssl::verify_peer);
      const char* file = anchors->File.empty() ? nullptr : anchors->File.c_str();
      const char* dir = anchors->Dir.empty() ? nullptr : anchors->Dir.c_str();
      if (SSL_CTX_load_verify_locations(ctx.native_handle(), file, dir) != 1) {
        return base::Fail("cannot load the trusted certificates");
      }
      tls.emplace(std::move(ctx));
    }
    return &*tls;
  }

  const base::Result<TrustAnchors> anchors;
  std::mutex mu;
  std::optional<ssl::context> tls;
  std::vector<std::unique_ptr<Connection>> idle;  // oldest first
};

namespace {

// A new connection to url's host: resolved, the addresses raced, TLS verified for https.
std::variant<std::unique_ptr<Connection>, Failure> connect(const URL& url, ssl::context* tls,
                                                           Clock::time_point deadline) {
  auto endpoints = resolveHost(url.Host, url.PortOrDefault(), deadline);
  if (!endpoints) return Failure{.text = endpoints.error().text()};
  auto conn = std::make_unique<Connection>();
  tcp::socket socket(conn->ioc);
  if (auto ec = Dial(conn->ioc, *endpoints, deadline, socket)) return Failure{"connect", ec};
  // Requests go out in one write, and a small one must not wait for the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    conn->plain.emplace(std::move(socket));
    return conn;
  }
  conn->tls.emplace(beast::tcp_stream(std::move(socket)), *tls);
  SSL* s = conn->tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (base::IsIPAddress(url.Host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.Host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, url.Host.c_str(), url.Host.size());
    SSL_set_tlsext_host_name(s, url.Host.c_str());
  }
  conn->lowest().expires_at(deadline);
  if (auto ec = conn->step([&](auto done) { conn->tls->async_handshake(ssl::stream_base::client, done); })) {
    return Failure{.step = "handshake", .ec = ec, .text = describe({"handshake", ec}, s)};
  }
  return conn;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const { return Headers.Get(name); }

HttpClient::HttpClient(const cfg::Outgoing& outgoing) : pool_(std::make_shared<Pool>(outgoing)) {}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& in) const {
  const std::string what = methodWord(in.Method) + " \"" + base::RedactURL(in.URL) + "\": ";
  auto url = ParseHTTPURL(in.URL);
  if (!url) return base::Fail(what + url.error().text());
  const auto deadline = Clock::now() + in.Timeout;
  auto timedOut = [&] {
    return base::Fail(base::Error(what + "request timed out after " + base::FormatDuration(in.Timeout), &base::kTimedOut));
  };
  const bool https = url->Scheme == "https";
  if (https && !pool_->anchors) return base::FailWrap(what.substr(0, what.size() - 2), pool_->anchors.error());
  auto wire = serialize(in, *url);
  if (!wire) return base::Fail(what + wire.error().text());
  ssl::context* tls = nullptr;
  if (https) {
    auto ctx = pool_->TLS();
    if (!ctx) return base::Fail(what + ctx.error().text());
    tls = *ctx;
  }
  const bool repeatable = in.Repeatable || in.Method == "GET" || in.Method == "HEAD";
  const std::string key = url->Scheme + "://" + url->Host + ":" + url->PortOrDefault();

  std::unique_ptr<Connection> conn = pool_->Take(key);
  for (;;) {
    const bool kept = conn != nullptr;
    if (!kept) {
      auto made = connect(*url, tls, deadline);
      if (auto* f = std::get_if<Failure>(&made)) {
        if (f->ec == beast::error::timeout || f->ec == asio::error::timed_out || Clock::now() >= deadline) {
          return timedOut();
        }
        return base::Fail(what + describe(*f, nullptr));
      }
      conn = std::move(std::get<std::unique_ptr<Connection>>(made));
      conn->key = key;
    }
    conn->lowest().expires_at(deadline);
    bool reusable = false;
    auto result = conn->tls ? exchangeOn(*conn, *conn->tls, *wire, in.Method == "HEAD", reusable)
                            : exchangeOn(*conn, *conn->plain, *wire, in.Method == "HEAD", reusable);
    if (auto* resp = std::get_if<HttpResponse>(&result)) {
      if (reusable && in.KeepConnection) pool_->Keep(std::move(conn));
      return std::move(*resp);
    }
    const auto& f = std::get<Failure>(result);
    if (f.ec == beast::error::timeout || Clock::now() >= deadline) return timedOut();
    // A kept connection the peer closed just as this request went out: a fresh one gets it, once, when
    // sending it again cannot do anything twice.
    if (kept && f.before_reply && repeatable) {
      conn.reset();
      continue;
    }
    return base::Fail(what + describe(f, nullptr));
  }
}

namespace testing {

base::Result<HttpResponse> ReadReply(std::string_view wire, bool head) {
  for (;;) {
    ReplyParser parser;
    prepareReply(parser, head);
    while (!parser.is_done()) {
      beast::error_code ec;
      const size_t n = wire.empty() ? 0 : parser.put(asio::buffer(wire.data(), wire.size()), ec);
      wire.remove_prefix(n);
      if (n == 0 && (wire.empty() || ec == http::error::need_more)) {
        // Nothing more arrives: the peer closed the connection (before a single byte, it is no reply at all).
        if (parser.got_some()) {
          parser.put_eof(ec);
        } else {
          ec = http::error::end_of_stream;
        }
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
      } else if (ec == http::error::need_more) {
        ec = {};
      }
      if (ec) return base::Fail(describe(Failure{"read", ec, false}, nullptr));
    }
    if (auto resp = finalReply(parser)) return std::move(*resp);
  }
}

}  // namespace testing
}  // namespace net
