#include "net/tls_probe.h"

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fixtures/nginx/test_cert.h"

namespace net {
namespace {

using namespace std::chrono_literals;

struct HostCase {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::string host;
  bool ok;
};

TEST(VerifyHostname, Rules) {
  const HostCase cases[] = {
      {{"router.example.com"}, {}, "router.example.com", true},
      {{"Router.Example.COM"}, {}, "router.EXAMPLE.com", true},  // ASCII case does not matter
      {{"router.example.com."}, {}, "router.example.com", true},
      {{"other.example.com"}, {}, "router.example.com", false},
      {{"*.example.com"}, {}, "router.example.com", true},  // one label for the star
      {{"*.example.com"}, {}, "a.b.example.com", false},    // never two
      {{"*.example.com"}, {}, "example.com", false},        // never none
      {{"*.example.com", "example.com"}, {}, "example.com", true},
      {{"r*.example.com"}, {}, "router.example.com", false},  // no partial-label star
      {{"*.example.com"}, {}, "*.example.com", true},         // a wildcard domain matches its identical entry
      {{"*.EXAMPLE.com"}, {}, "*.example.com", true},
      {{"a.example.com"}, {}, "*.example.com", false},        // ... and nothing else
      {{"*.*.example.com"}, {}, "*.a.example.com", false},
      {{}, {"192.0.2.7"}, "192.0.2.7", true},
      {{}, {"192.0.2.8"}, "192.0.2.7", false},
      {{"192.0.2.7"}, {}, "192.0.2.7", false},  // an IP is compared with IP entries only
      {{}, {"2001:db8::1"}, "2001:db8:0::1", true},
      {{}, {"2001:db8::1"}, "[2001:db8::1]", true},
      {{}, {"192.0.2.7"}, "router.example.com", false},  // a name never matches an IP entry
  };
  for (const auto& c : cases) {
    fixtures::CertFields want;
    want.dns_names = c.dns;
    want.ips = c.ips;
    auto cert = fixtures::MakeCert(want);
    auto st = VerifyHostname(cert.der, c.host);
    EXPECT_EQ(st.has_value(), c.ok) << c.host << " against " << (c.dns.empty() ? c.ips[0] : c.dns[0])
                                    << (st ? "" : ": " + st.error().text());
  }
}

TEST(VerifyHostname, CommonNameIsNeverConsulted) {
  fixtures::CertFields want;
  want.common_name = "router.example.com";
  auto bare = fixtures::MakeCert(want);
  auto st = VerifyHostname(bare.der, "router.example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "x509: certificate is not valid for any names, but wanted to match router.example.com");

  want.dns_names = {"a.example.com", "b.example.com"};
  st = VerifyHostname(fixtures::MakeCert(want).der, "router.example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "x509: certificate is valid for a.example.com, b.example.com, not router.example.com");

  fixtures::CertFields ip_fields;
  ip_fields.common_name = "192.0.2.7";
  ip_fields.dns_names = {"192.0.2.7"};
  st = VerifyHostname(fixtures::MakeCert(ip_fields).der, "192.0.2.7");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "x509: cannot validate certificate for 192.0.2.7 because it doesn't contain any IP SANs");
}

TEST(FirstCertificateDER, SkipsOtherBlocksAndGarbage) {
  auto cert = fixtures::MakeCert({"a.example.com"});
  auto second = fixtures::MakeCert({"b.example.com"});
  EXPECT_EQ(FirstCertificateDER(cert.key_pem + cert.chain_pem + second.chain_pem), cert.der);
  EXPECT_EQ(FirstCertificateDER(cert.key_pem), "");
  EXPECT_EQ(FirstCertificateDER("not pem at all"), "");
  EXPECT_EQ(FirstCertificateDER("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
}

// A one-shot TLS server on a free loopback port, serving the given certificate to each connection it accepts.
class TlsServer {
 public:
  explicit TlsServer(const fixtures::TestCert& cert, bool handshake = true) : handshake_(handshake) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.chain_pem.data(), static_cast<int>(cert.chain_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  void Serve() {
    // The probe may close first; a write to its closed socket must not end the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (handshake_) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        // Accept and say nothing until the client gives up.
        char buf[512];
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }
  bool handshake_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FetchLeafCertificate, GivesTheServedLeaf) {
  // The name does not fit the loopback address: the probe must not care about trust or names.
  auto cert = fixtures::MakeCert({"router.example.com"});
  TlsServer server(cert);
  auto leaf = FetchLeafCertificate(server.port(), 5s);
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(*leaf, cert.der);
  EXPECT_TRUE(VerifyHostname(*leaf, "router.example.com"));
}

TEST(FetchLeafCertificate, Failures) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string closed = std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  auto refused = FetchLeafCertificate(closed, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");

  auto bad = FetchLeafCertificate("70000", 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp 127.0.0.1:70000: invalid port");

  // A server that accepts and never answers: the time limit ends the handshake.
  TlsServer silent(fixtures::MakeCert({"x"}), false);
  auto start = std::chrono::steady_clock::now();
  auto hung = FetchLeafCertificate(silent.port(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "tls handshake with 127.0.0.1:" + silent.port() + ": i/o timeout");
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace net
