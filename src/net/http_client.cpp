#include "net/http_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "net/resolve.h"

namespace net {
namespace {

struct URLParts {
  std::string origin;  // scheme://host[:port]
  std::string target;  // path and query, "/" at least
};

// Splits an absolute http(s) URL; anything else is refused before a connection is tried.
base::Result<URLParts> splitURL(const std::string& url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  size_t scheme_end;
  if (lower.starts_with("https://")) scheme_end = 8;
  else if (lower.starts_with("http://")) scheme_end = 7;
  else return base::Fail("unsupported protocol scheme");
  size_t slash = url.find_first_of("/?#", scheme_end);
  std::string origin = url.substr(0, slash);
  if (origin.size() == scheme_end) return base::Fail("no host in request URL");
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  return URLParts{origin, target};
}

// What went wrong, in words a user can act on.
std::string describe(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection: return "connection refused or unreachable";
    case httplib::Error::BindIPAddress: return "cannot bind the local address";
    case httplib::Error::Read: return "connection closed while reading the reply";
    case httplib::Error::Write: return "connection closed while sending the request";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification: return "certificate verification failed";
    case httplib::Error::UnsupportedMultipartBoundaryChars: return "invalid request";
    case httplib::Error::Compression: return "cannot decompress the reply";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    default: return httplib::to_string(err);
  }
}

// The host of "scheme://host[:port]" as written, brackets kept around an IPv6 literal.
std::string hostOf(const std::string& origin) {
  std::string rest = origin.substr(origin.find("://") + 3);
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

std::string methodWord(const std::string& method) {
  // Messages name the method as Go-style clients do: "Post", "Get".
  std::string word = base::ToLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Ends a request that outlives its overall limit: connect, send and every read have their own time-outs,
// but a peer that trickles bytes could otherwise hold the request for ever.
class Deadline {
 public:
  Deadline(httplib::Client& client, std::chrono::milliseconds limit)
      : thread_([this, &client, limit](std::stop_token) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            client.stop();
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::jthread thread_;  // last: joined before the fields it uses go away
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(const cfg::Outgoing& outgoing)
    : anchors_(LocateTrustAnchors(outgoing.ca_bundle, outgoing.ca_dir)) {}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  const std::string what = methodWord(req.method) + " \"" + req.url + "\": ";
  auto url = splitURL(req.url);
  if (!url) return base::Fail(what + url.error().text());
  const bool tls = base::ToLowerASCII(url->origin).starts_with("https");
  if (tls && !anchors_) return base::FailWrap(what.substr(0, what.size() - 2), anchors_.error());
  httplib::Client client(url->origin);
  if (!client.is_valid()) return base::Fail(what + "invalid address");
  // The library would ask the C library, which may load name-service modules; connect to our own answer.
  const std::string host = hostOf(url->origin);
  if (!host.starts_with('[')) {
    auto addrs = Resolve(host, {.timeout = std::min(req.timeout, std::chrono::milliseconds(10000))});
    if (!addrs) return base::FailWrap(what.substr(0, what.size() - 2), addrs.error());
    client.set_hostname_addr_map({{host, addrs->front()}});
  }
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(req.timeout);
  const auto sec = static_cast<time_t>(limit.count() / 1000000), usec = static_cast<time_t>(limit.count() % 1000000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  client.set_keep_alive(false);
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add ~40 ms to each.
  client.set_tcp_nodelay(true);
  client.set_follow_location(false);
  client.set_compress(false);
  client.set_decompress(true);
  if (!req.basic_user.empty()) client.set_basic_auth(req.basic_user, req.basic_password);
  if (tls) {
    client.enable_server_certificate_verification(true);
    client.set_ca_cert_path(anchors_->file, anchors_->dir);
    SSL_CTX_set_min_proto_version(client.ssl_context(), TLS1_2_VERSION);
  }

  httplib::Request r;
  r.method = req.method;
  r.path = url->target;
  bool has_ua = false;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, "User-Agent")) has_ua = true;
    r.headers.emplace(k, v);
  }
  if (!has_ua) r.headers.emplace("User-Agent", "ssl-plugin/0.2.0");
  r.body = req.body;

  const auto started = std::chrono::steady_clock::now();
  bool expired = false;
  httplib::Result res = [&] {
    Deadline deadline(client, req.timeout);
    auto out = client.send(r);
    expired = deadline.expired();
    return out;
  }();
  if (!res) {
    if (expired || std::chrono::steady_clock::now() - started >= req.timeout) {
      return base::Fail(base::Error(what + "request timed out after " + base::FormatDuration(req.timeout),
                                    &base::kTimedOut));
    }
    return base::Fail(what + describe(res.error()));
  }
  HttpResponse resp;
  resp.status = res->status;
  for (const auto& [k, v] : res->headers) resp.headers.emplace_back(k, v);
  resp.body = std::move(res->body);
  return resp;
}

std::string QueryEscape(std::string_view text) { return escape(text); }
std::string PathEscape(std::string_view text) { return escape(text); }

}  // namespace net
