// The release files as a router runs them: each in an almost empty root file system (unshare + chroot) that
// holds only the file, /etc/hosts, /etc/resolv.conf, an nsswitch.conf naming a module that does not exist, a
// CA bundle, the router's fixed paths as directories and a static shell whose "openresty" script hands its
// calls to this test, which runs the host's nginx. Nothing from the build machine is visible inside, so a
// file that needed a shared library, a name-service module or the build machine's certificate paths fails.
// The aarch64 file runs under qemu-user-static, called directly (binfmt may not be set up).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fixtures/nginx/nginx_fixture.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "net/http_client.h"
#include "net/tls_probe.h"
#include "e2e/e2e_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string releaseFile(const std::string& arch) {
  return std::string(SSL_SOURCE_DIR) + "/dist/ssl-plugin-" + SSL_RELEASE_VERSION + "-linux-" + arch;
}

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The first program header types of an ELF file: a static file has neither an interpreter nor a dynamic section.
bool hasDynamicParts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char ehdr[64] = {};
  in.read(ehdr, sizeof ehdr);
  uint64_t phoff;
  uint16_t phentsize, phnum;
  std::memcpy(&phoff, ehdr + 32, 8);
  std::memcpy(&phentsize, ehdr + 54, 2);
  std::memcpy(&phnum, ehdr + 56, 2);
  for (uint16_t i = 0; i < phnum; ++i) {
    uint32_t type = 0;
    in.seekg(static_cast<std::streamoff>(phoff + uint64_t{i} * phentsize));
    in.read(reinterpret_cast<char*>(&type), 4);
    if (type == 2 /* PT_DYNAMIC */ || type == 3 /* PT_INTERP */) return true;
  }
  return false;
}

void copyFile(const std::string& from, const std::string& to, fs::perms mode) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

void writeFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// The router's control program inside the root: a script for the static shell that leaves its arguments in
// the channel folder and waits (bounded) for the test's answer: the output and the exit status.
constexpr char kControlScript[] = R"(#!/bin/sh
dir=/run/ctl
id=$$
printf '%s\n' "$@" > "$dir/$id.tmp" && mv "$dir/$id.tmp" "$dir/$id.req"
i=0
while [ ! -f "$dir/$id.done" ]; do
  i=$((i+1))
  if [ $i -gt 1200 ]; then echo "control channel: no answer"; exit 1; fi
  sleep 0.05
done
cat "$dir/$id.out"
status=$(cat "$dir/$id.done")
rm -f "$dir/$id.out" "$dir/$id.done"
exit "$status"
)";

// A process in the root: forked, chrooted, started with exactly the environment given.
class RootedProcess {
 public:
  RootedProcess(const std::string& root, std::vector<std::string> argv, std::vector<std::string> env,
                const std::string& log_path)
      : log_path_(log_path) {
    // Everything the child needs is made before the fork: between fork and exec only system calls.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~RootedProcess() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for the exit of a short run; its status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Time from fork to the listening line, or a negative duration when it never came.
  std::chrono::milliseconds WaitListening(std::chrono::seconds limit) const {
    for (auto end = started_ + limit; std::chrono::steady_clock::now() < end;) {
      if (Output().find("[ssl] listening on") != std::string::npos)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      std::this_thread::sleep_for(10ms);
    }
    return -1ms;
  }
  std::string Output() const {
    std::string out = base::ReadFile(log_path_).value_or("");
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
      out += "(ended: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
    return out;
  }
  long MemoryKiB(const std::string& field) const { return e2e::ProcessMemoryKiB(pid_, field); }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

class ReleaseRoot : public ::testing::Test {
 protected:
  // arch: which release file; with_bundle: whether the root has a CA bundle (Pebble's) at the usual place.
  void Prepare(const std::string& arch, bool with_bundle = true) {
    arch_ = arch;
    file_ = releaseFile(arch);
    if (!fs::exists(file_)) {
      if (inCI()) FAIL() << file_ << " is missing: the test command runs scripts/release.sh first";
      GTEST_SKIP() << file_ << " is missing: run scripts/release.sh";
    }
    if (arch == "aarch64" && !fs::exists(kQemu)) {
      if (inCI()) FAIL() << kQemu << " is missing: scripts/install-deps.sh --test installs it";
      GTEST_SKIP() << kQemu << " is missing";
    }
    ASSERT_FALSE(hasDynamicParts(file_)) << file_ << " has a dynamic loader or dynamic section";

    char tmpl[] = "/tmp/release-root-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    root_ = tmp_ + "/root";
    // Nginx reads the challenge route's web root at the router's fixed path, so it runs in this test's own
    // mount namespace with /usr overlaid (nothing on the machine changes) and the fixture bound there.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fs::create_directories(tmp_ + "/overlay/upper");
    fs::create_directories(tmp_ + "/overlay/work");
    std::string opts = "lowerdir=/usr,upperdir=" + tmp_ + "/overlay/upper,workdir=" + tmp_ + "/overlay/work";
    ASSERT_EQ(mount("overlay", "/usr", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    fs::create_directories("/usr/tarvo/www");

    auto nginx = fixtures::NginxFixture::Start({});
    ASSERT_TRUE(nginx) << nginx.error().text();
    nginx_ = std::move(*nginx);
    ASSERT_EQ(mount(nginx_->www_dir().c_str(), "/usr/tarvo/www", nullptr, MS_BIND, nullptr), 0);
    fixtures::PebbleOptions po;
    po.http_port = nginx_->http_port();
    auto pebble = fixtures::Pebble::Start(po);
    ASSERT_TRUE(pebble) << pebble.error().text();
    pebble_ = std::move(*pebble);
    api_port_ = std::to_string(fixtures::FreePort());

    // The root: nothing but what a router has.
    copyFile(file_, root_ + "/usr/bin/ssl-plugin", fs::perms(0755));
    copyFile("/bin/busybox", root_ + "/bin/busybox", fs::perms(0755));
    for (const char* tool : {"sh", "sleep", "cat", "mv", "rm", "printf"})
      fs::create_symlink("busybox", root_ + "/bin/" + tool);
    if (arch == "aarch64") copyFile(kQemu, root_ + kQemu, fs::perms(0755));
    writeFile(root_ + "/bin/openresty", kControlScript, fs::perms(0755));
    writeFile(root_ + "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 dns-api.router.test\n");
    writeFile(root_ + "/etc/resolv.conf", "nameserver 127.0.0.1\n");
    writeFile(root_ + "/etc/nsswitch.conf", "passwd: nosuchmodule\ngroup: nosuchmodule\nhosts: nosuchmodule\n");
    writeFile(root_ + "/etc/release", "GWID=router-under-test\n");
    if (with_bundle) copyFile(pebble_->CABundle(), root_ + "/etc/ssl/certs/ca-certificates.crt", fs::perms(0644));
    for (const char* dir : {"/usr/openresty/conf", "/usr/openresty/ssl", "/usr/tarvo/www", "/usr/tarvo/function",
                            "/etc/log/apps/tarvo-ssl/app", "/run/ctl", "/tmp"})
      fs::create_directories(root_ + dir);
    // The router's paths are the fixture's folders, so the host's nginx serves what the plug-in installs.
    for (auto [from, to] : {std::pair{nginx_->conf_dir(), "/usr/openresty/conf"},
                            std::pair{nginx_->ssl_dir(), "/usr/openresty/ssl"},
                            std::pair{nginx_->www_dir(), "/usr/tarvo/www"}})
      ASSERT_EQ(mount(from.c_str(), (root_ + to).c_str(), nullptr, MS_BIND, nullptr), 0) << to;

    // Every router has /dev/null; child processes read it as their input.
    writeFile(root_ + "/dev/null", "");
    ASSERT_EQ(mount("/dev/null", (root_ + "/dev/null").c_str(), nullptr, MS_BIND, nullptr), 0);

    channel_ = std::thread([this] { ServeControlChannel(); });
  }

  void TearDown() override {
    plugin_.reset();
    stop_ = true;
    if (channel_.joinable()) channel_.join();
    pebble_.reset();
    nginx_.reset();
    if (!root_.empty()) {
      for (const char* to : {"/dev/null", "/usr/tarvo/www", "/usr/openresty/ssl", "/usr/openresty/conf"})
        umount2((root_ + to).c_str(), MNT_DETACH);
      umount2("/usr/tarvo/www", MNT_DETACH);
      umount2("/usr", MNT_DETACH);
      fs::remove_all(tmp_);
    }
  }

  // Runs the host's nginx control program for every call the root's stand-in leaves in the channel.
  void ServeControlChannel() {
    const std::string dir = root_ + "/run/ctl";
    while (!stop_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".req") continue;
        std::string id = entry.path().stem().string();
        std::vector<std::string> argv{nginx_->control_program()};
        std::istringstream args(base::ReadFile(entry.path().string()).value_or(""));
        for (std::string line; std::getline(args, line);) argv.push_back(line);
        fs::remove(entry.path());
        auto run = base::RunCommand(argv, 30s);
        std::string status = "0";
        if (run.Error) {
          const std::string& text = run.Error->text();
          status = text.starts_with("exit status ") ? text.substr(12) : "1";
        }
        {
          std::lock_guard lock(mu_);
          calls_.push_back(argv.size() > 1 ? argv[1] : "");
        }
        (void)base::WriteFileAtomic(dir + "/" + id + ".out", run.Output + "\n", 0644);
        (void)base::WriteFileAtomic(dir + "/" + id + ".done", status, 0644);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // The plug-in with the router's defaults, except for the API port, the staging CA and the DNS server used
  // for propagation checks; nothing names a CA bundle, so the root's own is found.
  std::chrono::milliseconds StartPlugin() {
    plugin_.reset();
    std::vector<std::string> argv{"/usr/bin/ssl-plugin"};
    if (arch_ == "aarch64") argv.insert(argv.begin(), kQemu);
    plugin_ = std::make_unique<RootedProcess>(
        root_, argv,
        std::vector<std::string>{"PATH=/bin", "APP_PORT_WEB=" + api_port_,
                                 "ACME_CA_DIR_OVERRIDE=" + pebble_->DirectoryURL(),
                                 "ACME_DNS_RESOLVERS=" + pebble_->DNSServer()},
        tmp_ + "/plugin-" + std::to_string(++starts_) + ".log");
    auto took = plugin_->WaitListening(arch_ == "aarch64" ? 60s : 20s);
    EXPECT_GE(took.count(), 0) << plugin_->Output();
    // The line is written just before the port is bound; under the emulator the gap can be long.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (net::HttpClient(cfg::Outgoing{}).Do({.URL = "http://127.0.0.1:" + api_port_ + "/api/ping", .Timeout = 2s}))
        break;
      std::this_thread::sleep_for(20ms);
    }
    return took;
  }

  using Reply = e2e::Reply;
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return e2e::CallAPI(api_port_, method, path, body, 300s);
  }
  std::string ServedLeaf() { return e2e::ServedLeafOn(nginx_->https_port()); }
  // Waits (bounded) until nginx's workers serve a certificate for name.
  bool ServesNameEventually(const std::string& name) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      std::string leaf = ServedLeaf();
      if (!leaf.empty() && net::VerifyHostname(leaf, name)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The user's DNS endpoint, named by host name in the configuration and resolved through the root's
  // /etc/hosts; it publishes into the CA's DNS server.
  std::unique_ptr<fixtures::HttpServer> DnsEndpoint() {
    auto endpoint = std::make_unique<fixtures::HttpServer>([this](const fixtures::HttpServer::Request& req) {
      fixtures::HttpServer::Response res;
      auto body = base::ParseJSON(req.body);
      if (!body) return res.status = 400, res;
      std::string fqdn = (*body)["fqdn"], value = (*body)["value"];
      if (req.path == "/dns/present") pebble_->SetTXT(fqdn, value);
      if (req.path == "/dns/cleanup") pebble_->ClearTXT(fqdn);
      return res;
    });
    EXPECT_TRUE(endpoint->Ok());
    return endpoint;
  }
  std::string dnsBody(const std::string& domain, const fixtures::HttpServer& endpoint) {
    return R"({"domain":")" + domain + R"(","email":"owner@example.com","ca":"letsencrypt",)" +
           R"("dns_provider":"httpreq","dns_credentials":{"endpoint":"http://dns-api.router.test:)" +
           std::to_string(endpoint.Port()) + R"(/dns/","mode":"","username":"","password":""}})";
  }
  void ExpectRestoredAtStart() {
    auto logs = Call("GET", "/api/v1/acme/logs?limit=1");
    ASSERT_EQ(logs.status, 200) << plugin_->Output();
    EXPECT_EQ(logs.json["logs"][0]["action"], "startup_restore") << logs.json.dump();
    EXPECT_EQ(logs.json["logs"][0]["status"], "success") << logs.json.dump();
  }

  void MainRoad();

  static constexpr char kQemu[] = "/usr/bin/qemu-aarch64-static";
  std::string arch_, file_, tmp_, root_, api_port_;
  std::unique_ptr<fixtures::NginxFixture> nginx_;
  std::unique_ptr<fixtures::Pebble> pebble_;
  std::unique_ptr<RootedProcess> plugin_;
  std::thread channel_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
  int starts_ = 0;
};

// The main road: version, start, an HTTP-01 issuance with the router's default web root installed through
// the stand-in control program, restart with reinstallation, a DNS-01 wildcard through the user's endpoint
// named by host name, restart again. Memory figures only natively (under the emulator they are its own).
void ReleaseRoot::MainRoad() {
  const bool native = arch_ == "x86_64";
  std::printf("[measure] %s release file: %ju bytes\n", arch_.c_str(), static_cast<uintmax_t>(fs::file_size(file_)));
  std::vector<std::string> argv{"/usr/bin/ssl-plugin", "--version"};
  if (!native) argv.insert(argv.begin(), kQemu);
  RootedProcess version(root_, argv, {}, tmp_ + "/version.log");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_TRUE(version.Output().starts_with("ssl " SSL_RELEASE_VERSION " (commit ")) << version.Output();

  auto took = StartPlugin();
  std::this_thread::sleep_for(1s);
  std::printf("[measure] %s start-up to listening %lld ms\n", arch_.c_str(), static_cast<long long>(took.count()));
  if (native) {
    std::printf("[measure] idle resident memory %ld KiB (anonymous %ld, file %ld)\n", plugin_->MemoryKiB("VmRSS"),
                plugin_->MemoryKiB("RssAnon"), plugin_->MemoryKiB("RssFile"));
  }
  auto ping = Call("GET", "/api/ping");
  EXPECT_EQ(ping.status, 200) << ping.json.dump();

  auto created = Call("POST", "/api/v1/acme/certificate",
                      R"({"domain":"router.example.test","email":"owner@example.com","ca":"letsencrypt",)"
                      R"("challenge_type":"http01"})");
  ASSERT_EQ(created.status, 200) << created.json.dump() << plugin_->Output();
  EXPECT_EQ(created.json["certificate"]["status"], "issued");
  EXPECT_TRUE(ServesNameEventually("router.example.test"));
  if (native) std::printf("[measure] peak resident memory after an HTTP-01 issuance %ld KiB\n", plugin_->MemoryKiB("VmHWM"));
  if (native) {
    std::this_thread::sleep_for(3s);
    std::printf("[measure] resident memory at rest after an HTTP-01 issuance %ld KiB (anonymous %ld, file %ld)\n",
                plugin_->MemoryKiB("VmRSS"), plugin_->MemoryKiB("RssAnon"), plugin_->MemoryKiB("RssFile"));
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "-t"), calls_.end());
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "-s"), calls_.end());
  }

  StartPlugin();
  ExpectRestoredAtStart();

  const int64_t id = created.json["certificate"]["id"].get<int64_t>();
  ASSERT_EQ(Call("DELETE", "/api/v1/acme/certificate?id=" + std::to_string(id)).status, 200);
  auto endpoint = DnsEndpoint();
  auto wildcard = Call("POST", "/api/v1/acme/certificate", dnsBody("*.wild.example.test", *endpoint));
  ASSERT_EQ(wildcard.status, 200) << wildcard.json.dump() << plugin_->Output();
  EXPECT_TRUE(ServesNameEventually("host.wild.example.test"));
  if (native) std::printf("[measure] peak resident memory after a DNS-01 issuance %ld KiB\n", plugin_->MemoryKiB("VmHWM"));

  StartPlugin();
  ExpectRestoredAtStart();
  EXPECT_TRUE(ServesNameEventually("host.wild.example.test"));
}

TEST_F(ReleaseRoot, X86_64MainRoadInAnEmptyRoot) {
  Prepare("x86_64");
  if (IsSkipped() || HasFatalFailure()) return;
  MainRoad();
}

// The whole main road fits the test time under the emulator as well (about ten seconds more).
TEST_F(ReleaseRoot, Aarch64MainRoadUnderEmulation) {
  Prepare("aarch64");
  if (IsSkipped() || HasFatalFailure()) return;
  MainRoad();
}

TEST_F(ReleaseRoot, WithoutACABundleAnOrderFailsWithTheTrustStoreError) {
  Prepare("x86_64", /*with_bundle=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  StartPlugin();
  auto created = Call("POST", "/api/v1/acme/certificate",
                      R"({"domain":"router.example.test","email":"owner@example.com","ca":"letsencrypt",)"
                      R"("challenge_type":"http01"})");
  EXPECT_EQ(created.status, 400);
  const std::string error = created.json["error"].get<std::string>();
  EXPECT_NE(error.find("no trusted CA certificates: no CA bundle found"), std::string::npos) << error;
  auto logs = Call("GET", "/api/v1/acme/logs?limit=1");
  EXPECT_EQ(logs.json["logs"][0]["status"], "failed") << logs.json.dump();
  EXPECT_NE(logs.json["logs"][0]["detail"].get<std::string>().find("no trusted CA certificates"), std::string::npos)
      << logs.json.dump();
}

}  // namespace
