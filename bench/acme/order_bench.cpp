// One HTTP-01 and one DNS-01 order per certificate key type (KEY_TYPES, default "rsa2048 ec256") against a
// local Pebble (PEBBLE_VA_NOSLEEP=1), each in a fresh process of its own so that its peak resident memory is the order's and not the fixture's. Printed per order: wall and
// CPU time, peak RSS (and RSS at process start), the fixed HTTP-01 wait, our own poll intervals, waits the CA
// asked for, time inside HTTP requests, and the overhead (wall minus the mandated 2 s HTTP-01 wait).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "acme/client.h"
#include "acme/dns_provider.h"
#include "acme/engine_deps.h"
#include "base/json.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Publishes into challtestsrv through its management API.
class ChalltestProvider : public acme::DnsProvider {
 public:
  explicit ChalltestProvider(std::string url) : url_(std::move(url)) {}
  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    return Call("/set-txt", {{"host", acme::ChallengeFQDN(domain)}, {"value", acme::DNS01Value(key_auth)}});
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    return Call("/clear-txt", {{"host", acme::ChallengeFQDN(domain)}});
  }

 private:
  base::Status Call(const std::string& path, const base::OrderedJson& body) {
    net::HttpClient client(cfg::Outgoing{});
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = url_ + path;
    req.Body = base::EncodeJSON(body);
    auto resp = client.Do(req);
    if (!resp) return base::Fail(resp.error());
    return {};
  }
  std::string url_;
};

struct Env {
  std::string data_dir, webroot, dir_url, ca_bundle, dns_server, challtest_url;
};

std::unique_ptr<acme::Engine> MakeEngine(const Env& env, acme::EngineDeps deps) {
  cfg::Config cfg;
  cfg.DataDir = env.data_dir;
  cfg::Outgoing out;
  out.CADirOverride = env.dir_url;
  out.CABundle = env.ca_bundle;
  out.DNSResolvers = {env.dns_server};
  store::Key256 k{};
  k.fill(7);
  deps.DefaultWebroot = env.webroot;
  std::string url = env.challtest_url;
  deps.DNSBuilder = [url](const std::string&, const acme::DnsCredentials&) -> base::Result<std::unique_ptr<acme::DnsProvider>> {
    return std::make_unique<ChalltestProvider>(url);
  };
  return acme::NewEngineWith(cfg, out, std::make_shared<const store::KeyManager>(k), std::move(deps));
}

acme::ObtainParams Params(const std::string& type, base::KeyType key_type = base::kDefaultKeyType) {
  acme::ObtainParams p;
  p.KeyType = key_type;
  p.CAKey = "letsencrypt";
  p.ChallengeType = type == "http01" ? base::Challenge::HTTP01 : base::Challenge::DNS01;
  p.Domains = type == "http01" ? std::vector<std::string>{"www.bench.test"}
                               : std::vector<std::string>{"*.bench.test", "bench.test"};
  return p;
}

// The measured order, in its own process.
int RunOrder(const std::string& type, const std::string& key, const Env& env) {
  long start_rss = PeakRssKb();
  acme::ClientStats stats;
  Clock::duration slept{};
  acme::EngineDeps deps;
  deps.OnStats = [&](const acme::ClientStats& s) { stats = s; };
  deps.Sleep = [&](std::chrono::milliseconds d) {
    auto start = Clock::now();
    std::this_thread::sleep_for(d);
    slept += Clock::now() - start;
  };
  auto engine = MakeEngine(env, std::move(deps));
  double cpu0 = CpuMs();
  auto start = Clock::now();
  const base::KeyType key_type = base::Word<base::KeyType>::Read(key).value();
  auto r = engine->Obtain(Params(type, key_type == base::KeyType::Unknown ? base::kDefaultKeyType : key_type));
  auto wall = Clock::now() - start;
  double cpu = CpuMs() - cpu0;
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", type.c_str(), r.error().text().c_str());
    return 1;
  }
  if (std::getenv("BENCH_HEAP")) {
    struct mallinfo2 mi = mallinfo2();
    std::fprintf(stderr, "heap in use after the order: %zu KiB, arena %zu KiB, mmapped %zu KiB\n",
                 mi.uordblks / 1024, mi.arena / 1024, mi.hblkhd / 1024);
  }
  // The client's sleeps go through deps.Sleep as well: what remains is the solver's fixed wait.
  auto fixed = slept - stats.OwnWait - stats.CAWait;
  auto mandated = type == "http01" ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0);
  std::printf("%-8s %-8s %8.1f %7.1f %8ld %9ld %10.1f %9.1f %8.1f %8.1f %5d %9.1f\n", type.c_str(), key.c_str(),
              Ms(wall), cpu,
              PeakRssKb(), start_rss, Ms(fixed), Ms(stats.OwnWait), Ms(stats.CAWait), Ms(stats.HTTP),
              stats.Requests, Ms(wall - mandated));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string(argv[1]) == "--order") {
    return RunOrder(argv[2], argv[3], Env{argv[4], argv[5], argv[6], argv[7], argv[8], std::getenv("CHALLTEST_URL")});
  }
  auto pebble = fixtures::Pebble::Start({});
  if (!pebble) {
    std::fprintf(stderr, "pebble: %s\n", pebble.error().text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/acme-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Env env{dir + "/data", dir + "/www", (*pebble)->DirectoryURL(), (*pebble)->CABundle(), (*pebble)->DNSServer(),
          (*pebble)->ChalltestURL()};
  std::filesystem::create_directories(env.data_dir);
  std::filesystem::create_directories(env.webroot);
  fixtures::HttpServer web(fixtures::HttpServer::ServeDir(env.webroot), (*pebble)->HTTPPort());

  // Warm-up: the account key and the account exist, as on a device that renews.
  auto warm = MakeEngine(env, {})->Obtain(Params("http01"));
  if (!warm) {
    std::fprintf(stderr, "warm-up: %s\n", warm.error().text().c_str());
    return 1;
  }
  std::printf("%-8s %-8s %8s %7s %8s %9s %10s %9s %8s %8s %5s %9s\n", "order", "key", "wall_ms", "cpu_ms", "peak_kb", "start_kb",
              "fixed_wait", "own_polls", "ca_asked", "http_ms", "reqs", "overhead");
  std::fflush(stdout);
  setenv("CHALLTEST_URL", env.challtest_url.c_str(), 1);
  int rc = 0;
  std::istringstream keys(std::getenv("KEY_TYPES") ? std::getenv("KEY_TYPES") : "rsa2048 ec256");
  for (std::string key; keys >> key;) {
    for (const char* type : {"http01", "dns01"}) {
      pid_t pid = fork();
      if (pid == 0) {
        execl("/proc/self/exe", argv[0], "--order", type, key.c_str(), env.data_dir.c_str(), env.webroot.c_str(),
              env.dir_url.c_str(), env.ca_bundle.c_str(), env.dns_server.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
