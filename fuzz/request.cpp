// Requests through the API as a client sends them, byte for byte: the connection engine's reader with its
// limits, then the Host and cross-site checks, the real route table, the body decoders and the service behind
// them, over a stub engine and the tests' deployer (nothing is ever ordered or installed). Every input starts
// from an empty data directory on a tmpfs; bench/fuzz/run.sh runs the fuzzers without a network, since a
// notification target an input configures would otherwise be sent to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/server.h"
#include "server/test/stub_parts.h"
#include "wire_feed.h"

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

std::string scratchDir() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/fuzz-request-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  // The request log would fill the fuzzer's output.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = scratchDir();
  cfg::Config cfg;
  cfg.DataDir = scratch + "/data";
  cfg.ListenAddr = "127.0.0.1";
  cfg.Port = "8766";
  std::filesystem::remove_all(cfg.DataDir);
  auto svc = service::Service::NewWith(cfg, std::make_unique<StubEngine>(), std::make_unique<testparts::FakeDeployer>());
  if (!svc) std::abort();
  auto srv = server::Server::New(cfg, **svc);
  server::ListenerLimits limits;  // the server's own: 64 KiB heads and bodies
  fuzzwire::Feed(std::string_view(reinterpret_cast<const char*>(data), size), limits,
                 [&](const server::Request& req, const server::RequestBody& body) {
                   server::Response res;
                   srv->Handle(req, res, body);
                 });
  srv.reset();
  (*svc)->Close();
  return 0;
}
