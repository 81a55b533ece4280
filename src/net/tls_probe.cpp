#include "net/tls_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/owned.h"
#include "base/text.h"
#include "net/certificate.h"
#include "net/socket_wait.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Writes to a socket the peer has closed raise SIGPIPE, which would end the whole process. The probe blocks it
// on its own thread for its duration and swallows one it caused.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!pending_before_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool pending_before_ = false;
};

// The oldest queued OpenSSL reason, or fallback when the queue is empty.
std::string OpenSSLReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

}  // namespace

base::Result<std::string> FetchLeafCertificate(const std::string& port, std::chrono::milliseconds limit) {
  const std::string where = "dial tcp 127.0.0.1:" + port;
  auto number = base::ParseInt64(port);
  if (port.empty() || !number || *number < 0 || *number > 65535 || port[0] == '+' || port[0] == '-') {
    return base::Fail(where + ": invalid port");
  }
  const auto deadline = Clock::now() + limit;
  SigpipeGuard no_sigpipe;

  FdCloser sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return base::Fail(where + ": socket: " + base::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*number));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return base::Fail(where + ": connect: " + base::ErrnoText(errno));
    if (!WaitFor(sock.fd, POLLOUT, deadline)) return base::Fail(where + ": i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail(where + ": connect: " + base::ErrnoText(err));
  }

  base::Owned<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail("tls: " + OpenSSLReason("cannot create context"));
  // The probe asks which certificate is served, not whether it is trusted: accept whatever is presented.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  base::Owned<SSL, SSL_free> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1) return base::Fail("tls: " + OpenSSLReason("cannot create session"));

  ERR_clear_error();
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string reason;
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        reason = errno != 0 ? base::ErrnoText(errno) : "connection closed by peer";
      } else {
        reason = OpenSSLReason("handshake failed");
      }
      return base::Fail("tls handshake with 127.0.0.1:" + port + ": " + reason);
    }
    if (!WaitFor(sock.fd, events, deadline)) {
      return base::Fail("tls handshake with 127.0.0.1:" + port + ": i/o timeout");
    }
  }

  std::string der;
  base::Owned<X509, X509_free> leaf(SSL_get1_peer_certificate(ssl.get()));
  if (leaf) {
    int len = i2d_X509(leaf.get(), nullptr);
    if (len > 0) {
      der.resize(static_cast<size_t>(len));
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf.get(), &out);
    }
  }
  // A polite close; the peer's answer is not awaited.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return der;
}

namespace {

// Host names are compared by labels; a trailing dot does not change the name.
std::string WithoutTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::vector<std::string> Labels(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool MatchExactly(const std::string& pattern, const std::string& host) {
  std::string p = WithoutTrailingDot(base::ToLowerASCII(pattern));
  std::string h = WithoutTrailingDot(base::ToLowerASCII(host));
  return !p.empty() && !h.empty() && p == h;
}

// pattern may begin with a "*" label standing for one non-empty label; host must be a plain name.
bool MatchPattern(const std::string& pattern, const std::string& host) {
  if (host.find('*') != std::string::npos) return false;
  std::vector<std::string> p = Labels(WithoutTrailingDot(base::ToLowerASCII(pattern)));
  std::vector<std::string> h = Labels(WithoutTrailingDot(base::ToLowerASCII(host)));
  if (p.size() != h.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (h[i].empty() || p[i].empty()) return false;
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

// 16-byte form of an address (IPv4 as IPv4-mapped), so v4 entries stored either way compare equal.
std::string Address16(const unsigned char* data, int len) {
  if (len == 16) return std::string(reinterpret_cast<const char*>(data), 16);
  if (len == 4) {
    std::string out(10, '\0');
    out += "\xff\xff";
    out.append(reinterpret_cast<const char*>(data), 4);
    return out;
  }
  return {};
}

std::string AddressText(const unsigned char* data, int len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4 && inet_ntop(AF_INET, data, buf, sizeof buf)) return buf;
  if (len == 16 && inet_ntop(AF_INET6, data, buf, sizeof buf)) return buf;
  return "?";
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

base::Status VerifyHostname(const std::string& leaf_der, const std::string& host) {
  auto leaf = ReadLeafDER(leaf_der);
  if (!leaf) return base::Fail(leaf.error());
  return VerifyHostname(*leaf, host);
}

base::Status VerifyHostname(const LeafCertificate& leaf, const std::string& host) {
  const std::vector<std::string>& dns_names = leaf.DNSNames;
  std::vector<std::pair<std::string, std::string>> addresses;  // 16-byte form, text
  for (const auto& address : leaf.IPAddresses) {
    const auto* data = reinterpret_cast<const unsigned char*>(address.data());
    const int len = static_cast<int>(address.size());
    addresses.emplace_back(Address16(data, len), AddressText(data, len));
  }

  std::string candidate = host;
  if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']') {
    candidate = candidate.substr(1, candidate.size() - 2);
  }
  unsigned char ip[16];
  int ip_len = 0;
  if (inet_pton(AF_INET, candidate.c_str(), ip) == 1) {
    ip_len = 4;
  } else if (inet_pton(AF_INET6, candidate.c_str(), ip) == 1) {
    ip_len = 16;
  }
  if (ip_len != 0) {
    const std::string wanted = Address16(ip, ip_len);
    std::vector<std::string> texts;
    for (const auto& [bytes, text] : addresses) {
      if (bytes == wanted) return {};
      texts.push_back(text);
    }
    if (texts.empty()) {
      return base::Fail("x509: cannot validate certificate for " + candidate +
                        " because it doesn't contain any IP SANs");
    }
    return base::Fail("x509: certificate is valid for " + JoinComma(texts) + ", not " + candidate);
  }

  for (const auto& entry : dns_names) {
    if (MatchExactly(entry, host) || MatchPattern(entry, host)) return {};
  }
  if (dns_names.empty()) {
    return base::Fail("x509: certificate is not valid for any names, but wanted to match " + host);
  }
  return base::Fail("x509: certificate is valid for " + JoinComma(dns_names) + ", not " + host);
}

std::string FirstCertificateDER(const std::string& chain_pem) {
  auto leaf = ReadLeaf(chain_pem);
  return leaf ? std::move(leaf->DER) : std::string();
}

}  // namespace net
