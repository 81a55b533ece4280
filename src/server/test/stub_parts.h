// What the API's tests and its fuzz target put behind a real server: a deployer that installs nothing and a
// free loopback port to listen on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "deployer/deployer.h"

namespace testparts {

class FakeDeployer : public deployer::Deployer {
 public:
  base::Status Deploy(const std::string&, const std::string&, const std::string&) override { return {}; }
  base::Status DeployRuntime(const std::string&, const std::string&, const std::string&) override { return {}; }
  base::Status EnsureHTTP01(const std::string&) override { return {}; }
};

// A loopback port nobody listens on right now (the kernel's choice, released again).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testparts
