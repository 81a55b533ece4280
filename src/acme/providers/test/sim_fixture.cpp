#include "sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "cfg/config.h"
#include "net/http_client.h"

namespace acme::testing {

Sim::Sim(const std::string& script, const std::string& mode) {
  std::string path = std::string(SSL_SOURCE_DIR) + "/tests/fixtures/dns-sims/" + script + ".js";
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<const char*> argv = {"node", path.c_str()};
    if (!mode.empty()) argv.push_back(mode.c_str());
    argv.push_back(nullptr);
    execvp("node", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) error_ = "simulation " + script + " did not start (is node installed?)";
}

Sim::~Sim() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

static std::vector<std::string> GetList(const std::string& url) {
  net::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(5000);
  auto resp = net::HttpClient(cfg::Outgoing{}).Do(req);
  std::vector<std::string> out;
  if (!resp) return {"<" + resp.error().text() + ">"};
  auto j = base::ParseJSON(resp->body);
  if (!j || !j->is_array()) return {"<bad state reply>"};
  for (const auto& e : *j) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> Sim::State() const { return GetList(base() + "/__state"); }
std::vector<std::string> Sim::Log() const { return GetList(base() + "/__log"); }

}  // namespace acme::testing
