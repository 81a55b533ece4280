// Requests through the server's connection engine, byte for byte as a client sends them: the parser and its
// limits, framing, the body reader, the request record, the cross-site rule and the body decoders. Each
// input is one connection to a listener on loopback; the connection is read until the server closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "base/json.h"
#include "server/listener.h"
#include "server/server.h"

namespace {

void handle(const server::Request& req, server::Response& res, const server::RequestBody& body) {
  std::string text = req.method + " " + req.path + " " + req.param("id") + " " + req.param("limit");
  if (server::CrossSite(req)) text += " cross-site";
  if (auto v = base::ParseFirstJSON(body.data)) text += base::EncodeJSON(*v);
  res.set_content(text, "text/plain");
}

struct Running {
  Running() : listener(handle, limits()) {
    if (!listener.Bind("127.0.0.1", "0")) std::abort();
    thread = std::thread([this] { (void)listener.Serve(); });
  }
  static server::ListenerLimits limits() {
    server::ListenerLimits l;
    l.header = std::chrono::milliseconds(500);
    l.idle = std::chrono::milliseconds(500);
    l.body_stall = std::chrono::milliseconds(500);
    return l;
  }
  server::Listener listener;
  std::thread thread;
};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  static Running* srv = new Running();  // started in the process that fuzzes (after afl++'s fork)
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv->listener.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The server must end every connection on its own once the client stopped sending.
    if (::poll(&p, 1, 5000) <= 0) std::abort();
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
