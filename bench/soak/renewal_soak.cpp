// Long-run memory check: N explicit renewals (POST .../renew) of one configuration in one plug-in process, each
// ordered from a local Pebble and installed into nginx, as a router renews for years. Every STEP renewals the
// process's anonymous memory (smaps_rollup), open descriptors and threads are sampled; at the end the
// least-squares slope of each per 100 renewals is printed, over the samples after the first WARM renewals
// (which fill caches once), and again over the second half alone.
//
//   renewal_soak [renewals=300] [step=10] [warm=20] [dns01|http01]
//
// SSL_PLUGIN=path runs another build of the plug-in (an older one, to compare).
// DNS-01 (the default) publishes through the httpreq provider into Pebble's DNS server and has no fixed wait;
// HTTP-01 waits the mandated 2 s per order. Runs as root: the router's fixed paths (/usr/openresty/conf,
// /usr/tarvo/www) are replaced inside a private mount namespace over a scratch overlay of /usr, as the
// end-to-end tests do, so nothing on the machine changes. Exit status 2 when anonymous memory is not flat
// within +-20 KiB per 100 renewals or descriptors or threads grow by one or more per 100.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "e2e/plugin_process.h"
#include "fixtures/nginx/nginx_fixture.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "net/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFlatKiB = 20;  // per 100 renewals

struct Sample {
  int renewals;
  long anon_kib, fds, threads;
};

long statusField(const std::string& text, const std::string& field) {
  size_t at = text.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + field.size() + 2));
}

Sample sample(pid_t pid, int renewals) {
  const std::string proc = "/proc/" + std::to_string(pid);
  long fds = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++fds;
  return {renewals, statusField("\n" + base::ReadFile(proc + "/smaps_rollup").value_or(""), "Anonymous"), fds,
          statusField("\n" + base::ReadFile(proc + "/status").value_or(""), "Threads")};
}

// Least-squares slope of field over the samples from index `from`, per 100 renewals.
double slope(const std::vector<Sample>& s, size_t from, long Sample::* field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = from; i < s.size(); ++i) {
    double x = s[i].renewals, y = static_cast<double>(s[i].*field);
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : 100 * (n * sxy - sx * sy) / d;
}

bool call(const std::string& port, const std::string& method, const std::string& path, const std::string& body,
          base::OrderedJson* out = nullptr) {
  auto r = net::HttpClient(cfg::Outgoing{}).Do(
      {.Method = method, .URL = "http://127.0.0.1:" + port + path, .Body = body, .Timeout = 180s});
  if (!r || r->Status != 200) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), r ? r->Body.c_str() : r.error().text().c_str());
    return false;
  }
  if (out != nullptr) *out = base::ParseJSON(r->Body).value_or(base::OrderedJson{});
  return true;
}

// The router's fixed paths inside a private mount namespace, /usr overlaid so that nothing on the machine changes.
bool privateRouterPaths(const std::string& root) {
  fs::create_directories(root + "/overlay/upper");
  fs::create_directories(root + "/overlay/work");
  std::string opts = "lowerdir=/usr,upperdir=" + root + "/overlay/upper,workdir=" + root + "/overlay/work";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("overlay", "/usr", "overlay", 0, opts.c_str()) != 0) {
    std::fprintf(stderr, "mount namespace: %s (run as root)\n", std::strerror(errno));
    return false;
  }
  fs::create_directories("/usr/openresty/conf");
  fs::create_directories("/usr/tarvo/www");
  return true;
}

int soak(const std::string& root, int renewals, int step, int warm, bool dns01) {
  if (!privateRouterPaths(root)) return 1;
  auto nginx = fixtures::NginxFixture::Start({});
  if (!nginx) return std::fprintf(stderr, "nginx: %s\n", nginx.error().text().c_str()), 1;
  mount((*nginx)->conf_dir().c_str(), "/usr/openresty/conf", nullptr, MS_BIND, nullptr);
  mount((*nginx)->www_dir().c_str(), "/usr/tarvo/www", nullptr, MS_BIND, nullptr);
  fixtures::PebbleOptions po;
  po.http_port = (*nginx)->http_port();
  auto pebble = fixtures::Pebble::Start(po);
  if (!pebble) return std::fprintf(stderr, "pebble: %s\n", pebble.error().text().c_str()), 1;
  fixtures::Pebble& ca = **pebble;
  // The user's DNS endpoint (httpreq) publishes into the CA's DNS server.
  fixtures::HttpServer endpoint([&](const fixtures::HttpServer::Request& req) {
    fixtures::HttpServer::Response res;
    auto body = base::ParseJSON(req.body);
    if (!body) return res.status = 400, res;
    if (req.path == "/dns/present") ca.SetTXT((*body)["fqdn"], (*body)["value"]);
    if (req.path == "/dns/cleanup") ca.ClearTXT((*body)["fqdn"]);
    return res;
  });

  const std::string port = std::to_string(fixtures::FreePort());
  const char* other = std::getenv("SSL_PLUGIN");
  e2e::Plugin plugin({"APP_DATA_DIR=" + root + "/data", "APP_PORT_WEB=" + port,
                      "SSL_CONF_DIR=" + (*nginx)->ssl_dir(), "OPENRESTY_BIN=" + (*nginx)->control_program(),
                      "TARVO_FUNC_API=" + root + "/func_api.sh", "ACME_CA_DIR_OVERRIDE=" + ca.DirectoryURL(),
                      "SSL_CERT_FILE=" + ca.CABundle(), "ACME_DNS_RESOLVERS=" + ca.DNSServer()},
                     root + "/plugin.log", other != nullptr ? other : e2e::kBinary);
  if (!plugin.WaitListening()) return std::fprintf(stderr, "the plug-in did not start: %s\n", plugin.Output().c_str()), 1;
  std::string body = dns01 ? R"({"domain":"*.soak.example.test","email":"owner@example.com","ca":"letsencrypt",)"
                             R"("dns_provider":"httpreq","dns_credentials":{"endpoint":")" + endpoint.URL() +
                                 R"(/dns/","mode":"","username":"","password":""}})"
                           : R"({"domain":"router.soak.example.test","email":"owner@example.com",)"
                             R"("ca":"letsencrypt","challenge_type":"http01"})";
  base::OrderedJson created;
  int rc = call(port, "POST", "/api/v1/acme/certificate", body, &created) ? 0 : 1;
  const std::string renew = "/api/v1/acme/certificate/renew?id=" +
                            std::to_string(rc == 0 ? created["certificate"]["id"].get<int64_t>() : 0);

  std::vector<Sample> samples;
  auto started = std::chrono::steady_clock::now();
  std::printf("%9s %9s %4s %7s %8s\n", "renewals", "anon_kib", "fds", "threads", "elapsed");
  for (int n = 1; rc == 0 && n <= renewals; ++n) {
    if (!call(port, "POST", renew, "")) rc = 1;
    if (n % step != 0 || n < warm) continue;
    samples.push_back(sample(plugin.Pid(), n));
    const Sample& s = samples.back();
    std::printf("%9d %9ld %4ld %7ld %7.0fs\n", n, s.anon_kib, s.fds, s.threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
  }
  plugin.Stop();
  if (rc != 0 || samples.size() < 2) return 1;

  const double anon = slope(samples, 0, &Sample::anon_kib), fds = slope(samples, 0, &Sample::fds),
               threads = slope(samples, 0, &Sample::threads);
  std::printf("slope per 100 renewals, renewals %d-%d: anonymous %+.1f KiB, descriptors %+.2f, threads %+.2f\n",
              samples.front().renewals, samples.back().renewals, anon, fds, threads);
  std::printf("second half alone: anonymous %+.1f KiB\n", slope(samples, samples.size() / 2, &Sample::anon_kib));
  // A descriptor or thread that lingers for a moment after a renewal moves single samples, not the slope.
  const bool flat = std::abs(anon) <= kFlatKiB && std::abs(fds) < 1 && std::abs(threads) < 1;
  std::printf("%s\n", flat ? "flat" : "grows");
  return flat ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int renewals = argc > 1 ? std::atoi(argv[1]) : 300;
  const int step = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int warm = argc > 3 ? std::atoi(argv[3]) : 20;
  const bool dns01 = argc <= 4 || std::string(argv[4]) != "http01";
  char tmpl[] = "/tmp/renewal-soak-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  int rc = soak(root, renewals, step, warm, dns01);
  umount2("/usr/tarvo/www", MNT_DETACH);
  umount2("/usr/openresty/conf", MNT_DETACH);
  umount2("/usr", MNT_DETACH);
  fs::remove_all(root);
  return rc;
}
