#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/version.h"
#include "net/resolve.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct URLParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query, "/" at least
};

// Splits an absolute http(s) URL; anything else is refused before a connection is tried.
base::Result<URLParts> splitURL(const std::string& url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  URLParts out;
  size_t scheme_end;
  if (lower.starts_with("https://")) {
    scheme_end = 8;
    out.tls = true;
  } else if (lower.starts_with("http://")) {
    scheme_end = 7;
  } else {
    return base::Fail("unsupported protocol scheme");
  }
  size_t slash = url.find_first_of("/?#", scheme_end);
  std::string authority = url.substr(scheme_end, slash == std::string::npos ? std::string::npos : slash - scheme_end);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return base::Fail("no host in request URL");
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  out.target = target;
  out.port = out.tls ? "443" : "80";
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return base::Fail("invalid host in request URL");
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return base::Fail("invalid port in request URL");
      out.port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) return base::Fail("no host in request URL");
  if (out.port.empty() || out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(out.port) > 65535) {
    return base::Fail("invalid port in request URL");
  }
  out.host_header = authority;
  return out;
}

// Host name and port to addresses: the one place names are resolved, by our own resolver, so a static binary
// never loads the C library's name-service modules.
base::Result<std::vector<tcp::endpoint>> resolveHost(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// The trust anchors for peer verification, as net/trust_anchors.h located them: the one place they are loaded.
base::Status loadTrustAnchors(SSL_CTX* ctx, const TrustAnchors& anchors) {
  const char* file = anchors.File.empty() ? nullptr : anchors.File.c_str();
  const char* dir = anchors.Dir.empty() ? nullptr : anchors.Dir.c_str();
  if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) return base::Fail("cannot load the trusted certificates");
  return {};
}

std::string methodWord(const std::string& method) {
  // Messages name the method as Go-style clients do: "Post", "Get".
  std::string word = base::ToLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// One exchange over a stream (plain or TLS) with every step under one deadline.
template <class Stream>
class Exchange {
 public:
  Exchange(Stream& stream, beast::tcp_stream& lowest, http::request<http::string_body>& req)
      : stream_(stream), lowest_(lowest), req_(req) {
    parser_.header_limit(64 * 1024);
    parser_.body_limit(kMaxReplyBytes);
    parser_.eager(true);
  }
  void Start(const std::vector<tcp::endpoint>& endpoints, std::function<void(Exchange&)> after_connect) {
    after_connect_ = std::move(after_connect);
    lowest_.async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("connect", ec);
      after_connect_(*this);
    });
  }
  void Send() {
    http::async_write(stream_, req_, [this](beast::error_code ec, size_t) {
      if (ec) return fail("write", ec);
      http::async_read(stream_, buffer_, parser_, [this](beast::error_code e, size_t) {
        if (e) return fail("read", e);
        done = true;
      });
    });
  }
  void fail(const char* step, beast::error_code ec) {
    failed_step = step;
    error = ec;
  }

  bool done = false;
  const char* failed_step = "";
  beast::error_code error;
  http::response_parser<http::string_body> parser_;

 private:
  Stream& stream_;
  beast::tcp_stream& lowest_;
  http::request<http::string_body>& req_;
  beast::flat_buffer buffer_;
  std::function<void(Exchange&)> after_connect_;
};

// What went wrong, in words a user can act on.
std::string describe(const std::string& step, beast::error_code ec, SSL* ssl) {
  if (ec == http::error::body_limit) return "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes";
  if (ec == http::error::header_limit) return "reply header too large";
  if (step == "connect") {
    if (ec == asio::error::connection_refused) return "connection refused";
    return "connection failed: " + ec.message();
  }
  if (step == "handshake") {
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
      return std::string("certificate verification failed: ") +
             X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    }
    return "TLS handshake failed: " + ec.message();
  }
  if (step == "write") return "connection closed while sending the request";
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::error::connection_reset) {
    return "connection closed while reading the reply";
  }
  return "malformed reply: " + ec.message();
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const { return headers.Get(name); }

HttpClient::HttpClient(const cfg::Outgoing& outgoing)
    : anchors_(LocateTrustAnchors(outgoing.CABundle, outgoing.CADir)) {}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& in) const {
  const std::string what = methodWord(in.method) + " \"" + base::RedactURL(in.url) + "\": ";
  auto url = splitURL(in.url);
  if (!url) return base::Fail(what + url.error().text());
  const auto deadline = std::chrono::steady_clock::now() + in.timeout;
  auto timedOut = [&] {
    return base::Fail(base::Error(what + "request timed out after " + base::FormatDuration(in.timeout), &base::kTimedOut));
  };
  if (url->tls && !anchors_) return base::FailWrap(what.substr(0, what.size() - 2), anchors_.error());
  auto endpoints = resolveHost(url->host, url->port, deadline);
  if (!endpoints) return base::Fail(what + endpoints.error().text());
  if (std::chrono::steady_clock::now() >= deadline) return timedOut();

  http::request<http::string_body> req;
  req.method_string(in.method);
  req.target(url->target);
  req.version(11);
  req.set(http::field::host, url->host_header);
  bool has_ua = false;
  for (const auto& [k, v] : in.headers) {
    if (base::EqualFoldASCII(k, "User-Agent")) has_ua = true;
    req.insert(k, v);
  }
  if (!has_ua) req.set(http::field::user_agent, std::string("ssl-plugin/") + base::kVersion);
  if (!in.basic_user.empty()) {
    req.set(http::field::authorization, "Basic " + base::Base64Encode(in.basic_user + ":" + in.basic_password));
  }
  req.set(http::field::connection, "close");
  req.body() = in.body;
  if (!in.body.empty() || in.method == "POST" || in.method == "PUT" || in.method == "PATCH") {
    req.content_length(in.body.size());
  }

  asio::io_context ioc{1};
  std::optional<ssl::context> ctx;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  beast::tcp_stream* lowest;
  if (url->tls) {
    ctx.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    if (auto st = loadTrustAnchors(ctx->native_handle(), *anchors_); !st) return base::Fail(what + st.error().text());
    tls.emplace(ioc, *ctx);
    SSL* s = tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (base::IsIPAddress(url->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), url->host.size());
      SSL_set_tlsext_host_name(s, url->host.c_str());
    }
    lowest = &beast::get_lowest_layer(*tls);
  } else {
    plain.emplace(ioc);
    lowest = &*plain;
  }
  lowest->expires_at(deadline);

  beast::error_code ec;
  std::string step;
  std::optional<http::response<http::string_body>> parsed;
  bool done = false;
  if (tls) {
    Exchange<beast::ssl_stream<beast::tcp_stream>> ex(*tls, *lowest, req);
    ex.Start(*endpoints, [&](auto& self) {
      tls->async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
        if (e) return self.fail("handshake", e);
        self.Send();
      });
    });
    ioc.run();
    ec = ex.error;
    step = ex.failed_step;
    done = ex.done;
    if (done) parsed.emplace(ex.parser_.release());
  } else {
    Exchange<beast::tcp_stream> ex(*plain, *lowest, req);
    ex.Start(*endpoints, [](auto& self) { self.Send(); });
    ioc.run();
    ec = ex.error;
    step = ex.failed_step;
    done = ex.done;
    if (done) parsed.emplace(ex.parser_.release());
  }
  if (!done) {
    if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) return timedOut();
    return base::Fail(what + describe(step, ec, tls ? tls->native_handle() : nullptr));
  }
  auto& msg = *parsed;
  HttpResponse resp;
  resp.status = static_cast<long>(msg.result_int());
  for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(msg.body());
  return resp;
}

}  // namespace net
