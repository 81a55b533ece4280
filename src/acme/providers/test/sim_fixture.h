// Starts one DNS hosting-API simulation (tests/fixtures/dns-sims/<name>.js) under Node.js on 127.0.0.1 and
// stops it when the object goes away. The simulation reads nothing but its mode argument and ends when its
// standard input closes, so a crashed test leaves nothing running.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace acme::testing {

class Sim {
 public:
  Sim(const std::string& script, const std::string& mode = "");
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "name value" for every TXT record the simulation holds, sorted.
  std::vector<std::string> State() const;
  // "METHOD path?query [auth headers]" for every API request, in arrival order.
  std::vector<std::string> Log() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string error_;
};

// Skips the test when Node.js is missing, unless CI=true, where that is a failure.
#define REQUIRE_SIM(sim)                                              \
  do {                                                                \
    if (!(sim).ok()) {                                                \
      const char* ci = std::getenv("CI");                             \
      if (ci && std::string(ci) == "true") FAIL() << (sim).error();   \
      GTEST_SKIP() << (sim).error();                                  \
    }                                                                 \
  } while (0)

}  // namespace acme::testing
