// A small blocking HTTP/1.1 server on a loopback port for tests of outgoing requests: one thread per
// connection, requests served one after another while the client keeps the connection, the handler fills
// the reply. Raw replies let a test send exactly the bytes it wants (broken framing, huge or compressed
// bodies) and end the connection; close and drop end it after a reply or instead of one.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testhttp {

struct SeenRequest {
  std::string method, target, path, body;
  boost::beast::http::fields headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

struct ServerReply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Raw;     // when set, sent as it is instead of the fields above
  bool Close = false;  // end the connection after the reply without announcing it
  bool Drop = false;   // end the connection without any reply
};

class TestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, ServerReply&)>;

  // With a certificate and key (PEM) the server speaks TLS.
  explicit TestServer(Handler handler, const std::string& cert_pem = "", const std::string& key_pem = "")
      : handler_(std::move(handler)), acceptor_(ioc_) {
    if (!cert_pem.empty()) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(cert_pem));
      tls_->use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
    }
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket s(ioc_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      // Connections a client still keeps open would hold their threads in a read.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void loop() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (stop_) return;
      if (ec) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.insert(sock.native_handle());
      conns_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(boost::asio::ip::tcp::socket sock) {
    if (!tls_) {
      exchanges(sock);
    } else {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> s(sock, *tls_);
      boost::system::error_code ec;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) exchanges(s);
    }
    std::lock_guard lock(mu_);
    open_.erase(sock.native_handle());
  }
  template <class Stream>
  void exchanges(Stream& sock) {
    boost::beast::flat_buffer buf;
    while (exchange(sock, buf)) {
    }
  }
  // Serves one request; true when the connection stays open for the next.
  template <class Stream>
  bool exchange(Stream& sock, boost::beast::flat_buffer& buf) {
    namespace http = boost::beast::http;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return false;
    auto& msg = parser.get();
    SeenRequest req{std::string(msg.method_string()), std::string(msg.target()), "", msg.body(), msg.base()};
    req.path = req.target.substr(0, req.target.find('?'));
    ServerReply rep;
    handler_(req, rep);
    if (rep.Drop) return false;
    const bool keep = rep.Raw.empty() && msg.keep_alive();
    std::string out = rep.Raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(rep.Status) + " X\r\n";
      for (const auto& [k, v] : rep.Headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(rep.Body.size()) + "\r\n";
      if (!keep) out += "Connection: close\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += rep.Body;
    }
    boost::asio::write(sock, boost::asio::buffer(out), ec);
    return keep && !rep.Close && !ec;
  }

  Handler handler_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::set<int> open_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace testhttp
