// The main road with the real binary: create, serve, renew, restart, wildcard by the custom HTTP DNS provider,
// a failing configuration test, and concurrent creations. The router's fixed paths (/usr/openresty/conf,
// /usr/tarvo/www) are replaced inside a private mount namespace: /usr is overlaid with a scratch layer, so
// nothing on the machine changes, and the nginx fixture's directories are bound over them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/json.h"
#include "fixtures/nginx/nginx_fixture.h"
#include "fixtures/pebble/pebble_fixture.h"
#include "net/http_client.h"
#include "net/tls_probe.h"

using namespace std::chrono_literals;
extern char** environ;

namespace {

const std::string kBinary = std::string(SSL_BINARY_DIR) + "/src/app/ssl-plugin";

std::string serialOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(x);
  return out;
}

// The running plug-in: started with its settings, stopped by its process id.
class Plugin {
 public:
  Plugin(const std::vector<std::string>& env, const std::string& log_path) : log_path_(log_path) {
    std::vector<std::string> owned = env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("PATH=")) owned.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : owned) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(kBinary.c_str()), nullptr};
    ok_ = posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Plugin() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool WaitListening() const {
    for (int i = 0; i < 200 && ok_; ++i) {
      if (Output().find("[ssl] listening on") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::string Output() const { return base::ReadFile(log_path_).value_or(""); }
  // Resident memory of the process, from /proc: "VmRSS" now or "VmHWM" at its peak, in KiB.
  long MemoryKiB(const std::string& field) const {
    auto status = base::ReadFile("/proc/" + std::to_string(pid_) + "/status");
    size_t at = status ? status->find(field + ":") : std::string::npos;
    return at == std::string::npos ? -1 : std::stol(status->substr(at + field.size() + 1));
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    // A private view of the file system before any thread exists: the router's fixed paths live in it.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    std::filesystem::create_directories(root_ + "/overlay/upper");
    std::filesystem::create_directories(root_ + "/overlay/work");
    std::string opts = "lowerdir=/usr,upperdir=" + root_ + "/overlay/upper,workdir=" + root_ + "/overlay/work";
    ASSERT_EQ(mount("overlay", "/usr", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    std::filesystem::create_directories("/usr/openresty/conf");
    std::filesystem::create_directories("/usr/tarvo/www");

    auto nginx = fixtures::NginxFixture::Start({});
    ASSERT_TRUE(nginx) << nginx.error().text();
    nginx_ = std::move(*nginx);
    ASSERT_EQ(mount(nginx_->conf_dir().c_str(), "/usr/openresty/conf", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nginx_->www_dir().c_str(), "/usr/tarvo/www", nullptr, MS_BIND, nullptr), 0);

    fixtures::PebbleOptions po;
    po.http_port = nginx_->http_port();  // the CA validates HTTP-01 against the router's web server
    auto pebble = fixtures::Pebble::Start(po);
    ASSERT_TRUE(pebble) << pebble.error().text();
    pebble_ = std::move(*pebble);
    api_port_ = std::to_string(fixtures::FreePort());
    outgoing_.ca_bundle = pebble_->CABundle();
  }
  void TearDown() override {
    plugin_.reset();
    pebble_.reset();
    nginx_.reset();
    umount2("/usr/tarvo/www", MNT_DETACH);
    umount2("/usr/openresty/conf", MNT_DETACH);
    umount2("/usr", MNT_DETACH);
    std::filesystem::remove_all(root_);
  }

  void StartPlugin() {
    plugin_.reset();
    plugin_ = std::make_unique<Plugin>(
        std::vector<std::string>{
            "APP_DATA_DIR=" + root_ + "/data", "APP_PORT_WEB=" + api_port_, "SSL_CONF_DIR=" + nginx_->ssl_dir(),
            "OPENRESTY_BIN=" + nginx_->control_program(), "TARVO_FUNC_API=" + root_ + "/func_api.sh",
            "ACME_CA_DIR_OVERRIDE=" + pebble_->DirectoryURL(), "SSL_CERT_FILE=" + pebble_->CABundle(),
            "ACME_DNS_RESOLVERS=" + pebble_->DNSServer()},
        root_ + "/plugin-" + std::to_string(++starts_) + ".log");
    ASSERT_TRUE(plugin_->WaitListening()) << plugin_->Output();
  }

  struct Reply {
    long status;
    base::OrderedJson json;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::HttpClient client(outgoing_);
    auto r = client.Do({.method = method, .url = "http://127.0.0.1:" + api_port_ + path, .body = body,
                        .timeout = 180s});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {0, {}};
    auto j = base::ParseJSON(r->body);
    return {r->status, j ? *j : base::OrderedJson(r->body)};
  }

  std::string ServedLeaf() {
    auto der = net::FetchLeafCertificate(std::to_string(nginx_->https_port()), 5s);
    return der ? *der : "";
  }
  // Right after a reload nginx's old workers may still answer for a moment: wait (bounded) for a serial
  // other than the one given.
  std::string ServedSerialOtherThan(const std::string& old) {
    std::string serial;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      serial = serialOf(ServedLeaf());
      if (serial != old) break;
      std::this_thread::sleep_for(50ms);
    }
    return serial;
  }

  std::string root_;
  std::string api_port_;
  cfg::Outgoing outgoing_;
  std::unique_ptr<fixtures::NginxFixture> nginx_;
  std::unique_ptr<fixtures::Pebble> pebble_;
  std::unique_ptr<Plugin> plugin_;
  int starts_ = 0;
};

std::string createBody(const std::string& domain, const std::string& extra) {
  return R"({"domain":")" + domain + R"(","email":"owner@example.com","ca":"letsencrypt")" + extra + "}";
}

TEST_F(MainRoad, Http01IssueRenewRestartAndFailedReload) {
  StartPlugin();
  // Create: issued at once, installed in the web server and confirmed by its handshake.
  auto created = Call("POST", "/api/v1/acme/certificate", createBody("router.example.test", R"(,"challenge_type":"http01")"));
  ASSERT_EQ(created.status, 200) << created.json.dump();
  const auto& cert = created.json["certificate"];
  EXPECT_EQ(cert["status"], "issued");
  EXPECT_GT(cert["expires_at"].get<int64_t>(), 0);
  const int64_t id = cert["id"].get<int64_t>();
  // Figures for the notes: what a whole issuance costs the process in memory.
  std::printf("[measure] plug-in resident memory after an HTTP-01 issuance: now %ld KiB, peak %ld KiB\n",
              plugin_->MemoryKiB("VmRSS"), plugin_->MemoryKiB("VmHWM"));

  ServedSerialOtherThan("");  // the first installation switches the HTTPS port from refusing to serving
  std::string leaf = ServedLeaf();
  ASSERT_FALSE(leaf.empty());
  EXPECT_TRUE(net::VerifyHostname(leaf, "router.example.test"));
  const std::string first_serial = serialOf(leaf);
  auto archived = base::ReadFile(root_ + "/data/certs/router.example.test/fullchain.pem");
  ASSERT_TRUE(archived);
  EXPECT_EQ(net::FirstCertificateDER(*archived), leaf);
  // The challenge route went into the site configuration once.
  EXPECT_NE(base::ReadFile("/usr/openresty/conf/webman.conf")->find("/.well-known/acme-challenge/"), std::string::npos);

  // Renew by id: a new serial is served.
  auto renewed = Call("POST", "/api/v1/acme/certificate/renew?id=" + std::to_string(id));
  ASSERT_EQ(renewed.status, 200) << renewed.json.dump();
  std::string second_serial = ServedSerialOtherThan(first_serial);
  EXPECT_NE(second_serial, first_serial);

  // Restart: the archived certificate is installed again.
  StartPlugin();
  auto logs = Call("GET", "/api/v1/acme/logs?limit=1");
  ASSERT_EQ(logs.status, 200);
  EXPECT_EQ(logs.json["logs"][0]["action"], "startup_restore");
  EXPECT_EQ(logs.json["logs"][0]["status"], "success");
  EXPECT_EQ(serialOf(ServedLeaf()), second_serial);

  // A configuration test that fails: status "error", the previous certificate is still served.
  nginx_->FailNext("-t", "nginx: [emerg] broken on purpose");
  auto failed = Call("POST", "/api/v1/acme/certificate/renew?id=" + std::to_string(id));
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.json["error"].get<std::string>().starts_with("申请失败: ")) << failed.json.dump();
  auto list = Call("GET", "/api/v1/acme/certificate");
  EXPECT_EQ(list.json["certificates"][0]["status"], "error");
  EXPECT_EQ(serialOf(ServedLeaf()), second_serial);
}

TEST_F(MainRoad, WildcardByCustomHttpEndpointAndConcurrentCreations) {
  // The user's endpoint publishes into the CA's DNS server.
  std::vector<std::string> seen;
  std::mutex mu;
  fixtures::HttpServer endpoint([&](const fixtures::HttpServer::Request& req) {
    auto body = base::ParseJSON(req.body);
    fixtures::HttpServer::Response res;
    if (!body) return res.status = 400, res;
    std::string fqdn = (*body)["fqdn"], value = (*body)["value"];
    std::lock_guard lock(mu);
    seen.push_back(req.path + " " + fqdn);
    if (req.path == "/dns/present") pebble_->SetTXT(fqdn, value);
    if (req.path == "/dns/cleanup") pebble_->ClearTXT(fqdn);
    return res;
  });
  ASSERT_TRUE(endpoint.Ok());
  StartPlugin();

  // Two creations at once: exactly one configuration.
  std::string body = createBody("*.wild.example.test",
                                R"(,"dns_provider":"httpreq","dns_credentials":{"endpoint":")" + endpoint.URL() +
                                    R"(/dns/","mode":"","username":"","password":""}})");
  auto a = std::async(std::launch::async, [&] { return Call("POST", "/api/v1/acme/certificate", body); });
  auto b = std::async(std::launch::async, [&] { return Call("POST", "/api/v1/acme/certificate", body); });
  Reply ra = a.get(), rb = b.get();
  const Reply& ok = ra.status == 200 ? ra : rb;
  const Reply& refused = ra.status == 200 ? rb : ra;
  ASSERT_EQ(ok.status, 200) << ra.json.dump() << rb.json.dump();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], "当前设备已配置证书，请先删除后再创建");
  EXPECT_EQ(Call("GET", "/api/v1/acme/certificate").json["certificates"].size(), 1u);

  std::string leaf = ServedLeaf();
  EXPECT_TRUE(net::VerifyHostname(leaf, "*.wild.example.test"));
  EXPECT_TRUE(net::VerifyHostname(leaf, "wild.example.test"));
  EXPECT_TRUE(net::VerifyHostname(leaf, "host.wild.example.test"));
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/dns/present _acme-challenge.wild.example.test."), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/dns/cleanup _acme-challenge.wild.example.test."), seen.end());
}

}  // namespace
