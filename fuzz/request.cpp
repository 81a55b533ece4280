// Requests through the whole API as a client sends them, byte for byte: the connection engine with its
// limits, the Host and cross-site checks, the real route table, the body decoders and the service behind
// them, over a stub engine and the tests' deployer (nothing is ever ordered or installed). Each input is one connection
// to the server on loopback, read until the server closes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "server/server.h"
#include "server/test/stub_parts.h"

namespace {

class StubEngine : public acme::Engine {
 public:
  base::Result<acme::ObtainResult> Obtain(const acme::ObtainParams&) override { return base::Fail("stub: no orders"); }
  base::Status ValidateCredentials(const std::string&, const acme::DecodedCredentials&) override { return {}; }
  acme::PreCleanReport PreClean(const std::string&, const acme::DecodedCredentials&,
                                const std::vector<std::string>&) override {
    return {};
  }
  base::Result<std::string> CheckCredentials(const std::string&, const acme::DecodedCredentials&, const std::string&,
                                             std::chrono::steady_clock::time_point) override {
    return base::Fail("stub: no checks");
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

struct Running {
  Running() {
    char tmpl[] = "/tmp/fuzz-request-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    cfg.DataDir = std::string(tmpl) + "/data";
    cfg.ListenAddr = "127.0.0.1";
    cfg.Port = std::to_string(testparts::freePort());
    auto s = service::Service::NewWith(cfg, std::make_unique<StubEngine>(), std::make_unique<testparts::FakeDeployer>());
    if (!s) std::abort();
    svc = std::move(*s);
    srv = server::Server::New(cfg, *svc);
    // The request log would fill the fuzzer's output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    thread = std::thread([this] { (void)srv->ListenAndServe(); });
    for (int i = 0; i < 1000; ++i) {
      if (int fd = connectTo(std::stoi(cfg.Port)); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::abort();
  }
  cfg::Config cfg;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<server::Server> srv;
  std::thread thread;
};

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  static Running* srv = new Running();  // started in the process that fuzzes (after afl++'s fork)
  int fd = connectTo(std::stoi(srv->cfg.Port));
  if (fd < 0) std::abort();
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
