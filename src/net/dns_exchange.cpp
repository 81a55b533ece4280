#include "net/dns_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

#include "base/files.h"
#include "net/socket_wait.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 12;
constexpr size_t kMaxMessage = 65535;

uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

base::Error TimedOut() { return base::Error("i/o timeout", &base::kTimedOut); }

base::Error SocketError(const DnsServer& server, const char* proto, const char* op, int err) {
  return base::Error(std::string(op) + " " + proto + " " + server.Text + ": " + base::ErrnoText(err));
}

// Sends all of data on a connected stream socket by the deadline.
base::Status SendAll(int fd, std::string_view data, Clock::time_point deadline, const DnsServer& server) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(SocketError(server, "tcp", "write", errno));
    }
    if (!WaitFor(fd, POLLOUT, deadline)) return base::Fail(TimedOut());
  }
  return {};
}

// Reads exactly size bytes from a stream socket by the deadline.
base::Result<std::string> ReadExactly(int fd, size_t size, Clock::time_point deadline, const DnsServer& server) {
  std::string out(size, '\0');
  size_t have = 0;
  while (have < size) {
    ssize_t n = ::recv(fd, out.data() + have, size - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return base::Fail("read tcp " + server.Text + ": connection closed");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(SocketError(server, "tcp", "read", errno));
    }
    if (!WaitFor(fd, POLLIN, deadline)) return base::Fail(TimedOut());
  }
  return out;
}

base::Result<std::string> OverTCP(const DnsServer& server, const std::string& query, Clock::time_point deadline) {
  FdCloser sock(::socket(server.Addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return base::Fail(SocketError(server, "tcp", "socket", errno));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&server.Addr), server.Len) != 0) {
    if (errno != EINPROGRESS) return base::Fail(SocketError(server, "tcp", "dial", errno));
    if (!WaitFor(sock.fd, POLLOUT, deadline)) return base::Fail(TimedOut());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail(SocketError(server, "tcp", "dial", err));
  }
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed += query;
  if (auto st = SendAll(sock.fd, framed, deadline, server); !st) return base::Fail(st.error());
  while (true) {
    auto prefix = ReadExactly(sock.fd, 2, deadline, server);
    if (!prefix) return base::Fail(prefix.error());
    auto reply = ReadExactly(sock.fd, (size_t{Byte(*prefix, 0)} << 8) | Byte(*prefix, 1), deadline, server);
    if (!reply) return base::Fail(reply.error());
    if (AnswersQuery(query, *reply)) return reply;
  }
}

bool Truncated(std::string_view reply) { return (Byte(reply, 2) & 0x02) != 0; }

}  // namespace

bool AnswersQuery(std::string_view query, std::string_view reply) {
  if (query.size() <= kHeader || reply.size() < kHeader) return false;
  if (reply[0] != query[0] || reply[1] != query[1] || (Byte(reply, 2) & 0x80) == 0) return false;
  const unsigned questions = (unsigned{Byte(reply, 4)} << 8) | Byte(reply, 5);
  if (questions == 0) return (Byte(reply, 3) & 0x0f) != 0;
  if (questions != 1) return false;
  // The name is compared label by label: a reply that compresses its question, or cuts it, does not match.
  size_t i = kHeader;
  while (true) {
    if (i >= query.size() || i >= reply.size() || Byte(reply, i) != Byte(query, i)) return false;
    const size_t label = Byte(query, i++);
    if (label == 0) break;
    if (i + label > reply.size() || i + label > query.size()) return false;
    for (size_t k = i; k < i + label; ++k) {
      if (LowerASCII(query[k]) != LowerASCII(reply[k])) return false;
    }
    i += label;
  }
  return i + 4 <= query.size() && i + 4 <= reply.size() && query.compare(i, 4, reply, i, 4) == 0;
}

base::Result<std::string> ExchangeDns(const DnsServer& server, std::string query, Clock::time_point deadline) {
  if (query.size() <= kHeader) return base::Fail("dns: empty query");
  unsigned char id[2];
  if (RAND_bytes(id, sizeof id) != 1) return base::Fail("dns: cannot draw a query ID");
  query[0] = static_cast<char>(id[0]);
  query[1] = static_cast<char>(id[1]);

  FdCloser sock(::socket(server.Addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return base::Fail(SocketError(server, "udp", "socket", errno));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&server.Addr), server.Len) != 0) {
    return base::Fail(SocketError(server, "udp", "dial", errno));
  }
  std::string buf(kMaxMessage, '\0');
  // The first transmission goes out whatever is left of the time; what has arrived by the deadline counts
  // even when this thread was not running at the moment it arrived.
  auto transmit = [&]() -> base::Status {
    if (::send(sock.fd, query.data(), query.size(), 0) < 0 && errno != EAGAIN && errno != EINTR) {
      return base::Fail(SocketError(server, "udp", "write", errno));
    }
    return {};
  };
  if (auto st = transmit(); !st) return base::Fail(st.error());
  auto next_send = Clock::now() + kDnsRetransmit;
  while (true) {
    ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      std::string_view reply(buf.data(), static_cast<size_t>(n));
      if (AnswersQuery(query, reply)) {
        if (Truncated(reply)) return OverTCP(server, query, deadline);
        return std::string(reply);
      }
      // A steady stream of forgeries must not hold the query past its deadline.
      if (Clock::now() >= deadline) return base::Fail(TimedOut());
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(SocketError(server, "udp", "read", errno));
    auto now = Clock::now();
    if (now >= deadline) return base::Fail(TimedOut());
    if (now >= next_send) {
      if (auto st = transmit(); !st) return base::Fail(st.error());
      next_send = now + kDnsRetransmit;
    }
    WaitFor(sock.fd, POLLIN, std::min(deadline, next_send));
  }
}

}  // namespace net
