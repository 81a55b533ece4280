// The management API over real HTTP against a running server and the real certificate service (with a
// fake ACME engine and router deployer): routes, method refusals, reply forms and their headers, the body
// limit, the "id" and "limit" rules, the console's files, the request log, the listen address, and that
// slow or long requests do not hold up the others.
#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures/dns-sims/sim_fixture.h"
#include "base/json.h"
#include "server/test/raw_http.h"
#include "server/test/stub_parts.h"
// Last: ldns's C headers, included first, break the comparisons of <optional>.
#include "fixtures/pebble/fake_dns.h"

namespace server {
std::span<const EmbeddedFile> TestWebFiles();

namespace {

using namespace std::chrono_literals;
using testhttp::Conn;
using testhttp::Reply;

constexpr char kMalformed[] = "请求体格式错误";
constexpr char kMissingID[] = "缺少有效id";

// What the fake engine does and saw; a test sets it before the request.
struct EngineState {
  std::mutex mu;
  std::condition_variable cv;
  std::string fail;           // Obtain fails with this text when non-empty
  bool hold = false;          // Obtain waits while true
  bool in_obtain = false;
  int obtained = 0;
  std::string validated_provider;
  acme::DnsCredentials validated_credentials;
  // Where the real check with the host goes: the vendor simulations' addresses and a local name server.
  cfg::Outgoing check_outgoing;
};

class FakeEngine : public acme::Engine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineState> s) : s_(std::move(s)) {}
  base::Result<acme::ObtainResult> Obtain(const acme::ObtainParams&) override {
    std::unique_lock lock(s_->mu);
    s_->in_obtain = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    s_->in_obtain = false;
    if (!s_->fail.empty()) return base::Fail(s_->fail);
    ++s_->obtained;
    acme::ObtainResult r;
    r.Fullchain = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    r.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
    r.ExpiresAt = std::time(nullptr) + 90 * 86400;
    return r;
  }
  base::Status ValidateCredentials(const std::string& provider, const acme::DecodedCredentials& credentials) override {
    std::lock_guard lock(s_->mu);
    s_->validated_provider = provider;
    s_->validated_credentials = credentials.value_or(acme::DnsCredentials{});
    if (provider == "nosuch") return base::Fail("不支持的DNS提供商: nosuch");
    return {};
  }
  acme::PreCleanReport PreClean(const std::string&, const acme::DecodedCredentials&,
                                const std::vector<std::string>&) override {
    return {};
  }
  base::Result<std::string> CheckCredentials(const std::string& provider, const acme::DecodedCredentials& credentials,
                                             const std::string& domain,
                                             std::chrono::steady_clock::time_point deadline) override {
    cfg::Outgoing outgoing;
    {
      std::lock_guard lock(s_->mu);
      outgoing = s_->check_outgoing;
    }
    return acme::CheckWithHost(provider, credentials, domain, outgoing, deadline);
  }

 private:
  std::shared_ptr<EngineState> s_;
};

using testparts::FakeDeployer;
using testparts::freePort;

// Standard output redirected into a file while alive; text() restores it and returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/server-test-stdout-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { text(); }
  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::ifstream in(path_, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      text_ = ss.str();
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_, text_;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.DataDir = dir_ + "/data";
    cfg_.ListenAddr = "127.0.0.1";
    cfg_.Port = std::to_string(freePort());
    cfg_.AllowedHosts = {"box.example.net"};
    engine_ = std::make_shared<EngineState>();
    auto svc = service::Service::NewWith(cfg_, std::make_unique<FakeEngine>(engine_), std::make_unique<FakeDeployer>());
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    srv_ = Server::New(cfg_, *svc_, TestWebFiles());
    served_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
    for (int i = 0; i < 400; ++i) {
      if (Conn(port()).ok()) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "server did not start listening";
  }
  void TearDown() override {
    {
      std::lock_guard lock(engine_->mu);
      engine_->hold = false;
      engine_->cv.notify_all();
    }
    if (srv_) srv_->Shutdown();
    if (served_.valid()) served_.get();
    srv_.reset();
    if (svc_) svc_->Close();
    std::filesystem::remove_all(dir_);
  }

  int port() const { return std::stoi(cfg_.Port); }
  Reply call(const std::string& raw) {
    auto r = Conn(port()).request(raw);
    EXPECT_TRUE(r) << raw.substr(0, 80);
    return r.value_or(Reply{});
  }
  Reply get(const std::string& path, const std::string& method = "GET") { return call(testhttp::get(path, method)); }
  Reply send(const std::string& method, const std::string& path, const std::string& body) {
    return call(testhttp::withBody(method, path, body));
  }
  static base::OrderedJson parse(const Reply& r) {
    auto v = base::ParseJSON(r.body);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(base::OrderedJson());
  }
  // A JSON reply: status, the two headers, one line feed at the end.
  static void expectJSON(const Reply& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);
  }
  static void expectError(const Reply& r, int status, const std::string& message) {
    expectJSON(r, status);
    EXPECT_EQ(r.body, "{\"error\":\"" + message + "\"}\n");
  }

  static std::string certBody(const std::string& domain) {
    return R"({"domain":")" + domain + R"(","email":"ops@example.com","ca":"letsencrypt","challenge_type":"http01"})";
  }

  std::string dir_;
  cfg::Config cfg_;
  std::shared_ptr<EngineState> engine_;
  std::unique_ptr<service::Service> svc_;
  std::unique_ptr<Server> srv_;
  std::future<base::Status> served_;
};

TEST_F(ApiTest, PingAndCatalogues) {
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    auto r = get("/api/ping", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("cache-control"), "no-store") << method;
    if (std::string(method) == "HEAD") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"(\{"ok":true,"time":(\d+)\}\n)"))) << r.body;
    EXPECT_NEAR(std::stoll(m[1]), std::time(nullptr), 2);
  }

  // Replies keep their exact form whatever the client offers: no compression, no partial content.
  auto plain = call("GET /api/v1/acme/cas HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n"
                    "Range: bytes=0-3\r\n\r\n");
  expectJSON(plain, 200);
  EXPECT_FALSE(plain.has("content-encoding"));
  EXPECT_EQ(plain.body.rfind("{\"cas\":[", 0), 0u);

  auto providers = get("/api/v1/acme/providers");
  expectJSON(providers, 200);
  auto list = parse(providers)["providers"];
  ASSERT_EQ(list.size(), acme::ProviderList().size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], acme::ToJSON(acme::ProviderList()[i])) << i;
  // Records keep their own key order; "<" ">" "&" leave as escapes, Chinese text as UTF-8.
  EXPECT_EQ(providers.body.rfind(R"({"providers":[{"name":)", 0), 0u);
  EXPECT_EQ(providers.body.find('<'), std::string::npos);
  EXPECT_NE(providers.body.find(R"(\u003cID\u003e)"), std::string::npos);
  EXPECT_NE(providers.body.find("腾讯云"), std::string::npos);

  auto cas = get("/api/v1/acme/cas");
  expectJSON(cas, 200);
  EXPECT_EQ(cas.body.rfind(R"({"cas":[{"key":"letsencrypt","display":)", 0), 0u) << cas.body;
  EXPECT_EQ(parse(cas)["cas"].size(), acme::CAList().size());
}

TEST_F(ApiTest, MethodsTheTableDoesNotListAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "/api/v1/acme/providers"},       {"PUT", "/api/v1/acme/cas"},
      {"GET", "/api/v1/acme/providers/validate"}, {"PATCH", "/api/v1/acme/certificate"},
      {"GET", "/api/v1/acme/providers/check"},
      {"OPTIONS", "/api/v1/acme/certificate"},  {"GET", "/api/v1/acme/certificate/renew"},
      {"DELETE", "/api/v1/acme/certificate/renew"}, {"HEAD", "/api/v1/acme/logs"},
      {"POST", "/api/v1/acme/logs"},            {"TRACE", "/api/v1/acme/cas"},
  };
  Conn keep(port());  // refusals keep the connection usable, bodies included
  for (const auto& [method, path] : cases) {
    std::string raw = std::string(method) == "GET" || std::string(method) == "HEAD" || std::string(method) == "TRACE"
                          ? testhttp::get(path, method)
                          : testhttp::withBody(method, path, R"({"a":1})");
    auto r = keep.request(raw);
    ASSERT_TRUE(r) << method << " " << path;
    EXPECT_EQ(r->status, 405) << method << " " << path;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r->has("cache-control"));
    EXPECT_FALSE(r->has("allow"));
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r->body, "method not allowed\n");
    }
  }
  // Methods compare exactly: a lower-case or unknown method is refused like any other, and the connection
  // stays usable.
  for (const char* method : {"get", "Get", "PROPFIND"}) {
    auto r = keep.request(testhttp::get("/api/v1/acme/logs", method));
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->body, "method not allowed\n");
  }
  EXPECT_EQ(keep.request(testhttp::get("/api/ping", "get"))->status, 200);  // ping answers any method
}

TEST_F(ApiTest, ConfigurationLifecycle) {
  // Nothing configured yet.
  auto r = get("/api/v1/acme/certificate");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"certificates\":[]}\n");
  r = get("/api/v1/acme/logs");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"logs\":null}\n");
  // PUT decodes first, then looks for the one configuration.
  expectError(send("PUT", "/api/v1/acme/certificate", "not json"), 400, kMalformed);
  expectError(send("PUT", "/api/v1/acme/certificate", certBody("a.example.com")), 404, "证书配置不存在");

  // Bodies that are not a CertInput, or too long, are refused before the service sees them.
  std::string padded = R"({"domain":"a.example.com","email":")" + std::string(65536, 'e') + R"("})";
  for (const std::string& body : {std::string(), std::string("not json"), std::string("[1,2]"),
                                  std::string(R"({"domain":5})"), padded}) {
    expectError(send("POST", "/api/v1/acme/certificate", body), 400, kMalformed);
  }
  // Trailing bytes after the first value and unknown keys are ignored; the content type is not examined.
  expectError(send("POST", "/api/v1/acme/certificate", R"({"domain":"a.example.com","x":1} trailing)"), 400,
              "域名、邮箱为必填项");
  EXPECT_EQ(get("/api/v1/acme/certificate").body, "{\"certificates\":[]}\n");

  // Creation issues at once.
  r = send("POST", "/api/v1/acme/certificate", certBody("A.Example.com") + "\n\n");
  expectJSON(r, 200);
  EXPECT_EQ(r.body.rfind(R"({"certificate":{"id":)", 0), 0u) << r.body;
  auto cert = parse(r)["certificate"];
  EXPECT_EQ(cert["domain"], "a.example.com");
  EXPECT_EQ(cert["status"], "issued");
  const int64_t id = cert["id"].get<int64_t>();
  expectError(send("POST", "/api/v1/acme/certificate", certBody("b.example.com")), 400,
              "当前设备已配置证书，请先删除后再创建");

  r = get("/api/v1/acme/certificate");
  expectJSON(r, 200);
  ASSERT_EQ(parse(r)["certificates"].size(), 1u);
  // remaining_days is computed at each reply and may drop by one when a second passes at the 90-day mark.
  auto listed = parse(r)["certificates"][0];
  EXPECT_LE(cert["remaining_days"].get<int64_t>() - listed["remaining_days"].get<int64_t>(), 1);
  listed.erase("remaining_days");
  cert.erase("remaining_days");
  EXPECT_EQ(listed, cert);

  // Update: the one configuration, whatever "id" the query names.
  r = send("PUT", "/api/v1/acme/certificate?id=987", certBody("c.example.com"));
  expectJSON(r, 200);
  EXPECT_EQ(parse(r)["certificate"]["id"], id);
  EXPECT_EQ(parse(r)["certificate"]["domain"], "c.example.com");
  EXPECT_EQ(parse(r)["certificate"]["status"], "idle");

  // Renew by id; the "id" rules; an unknown id is the service's message with 400.
  r = get("/api/v1/acme/certificate/renew?id=" + std::to_string(id), "POST");
  expectJSON(r, 200);
  EXPECT_EQ(parse(r)["certificate"]["status"], "issued");
  for (const char* bad : {"", "?id=", "?id=abc", "?id=1x", "?id=+1", "?id=99999999999999999999", "?other=1"}) {
    expectError(get(std::string("/api/v1/acme/certificate/renew") + bad, "POST"), 400, kMissingID);
    expectError(get(std::string("/api/v1/acme/certificate") + bad, "DELETE"), 400, kMissingID);
  }
  expectError(get("/api/v1/acme/certificate/renew?id=424242", "POST"), 400, "证书配置不存在");
  expectError(get("/api/v1/acme/certificate/renew?id=-7", "POST"), 400, "证书配置不存在");
  {
    std::lock_guard lock(engine_->mu);
    engine_->fail = "CA refused the order <now>";
  }
  // "+" in a query is a space; an encoded plus sign is the optional sign.
  r = get("/api/v1/acme/certificate/renew?id=%2B" + std::to_string(id), "POST");
  expectJSON(r, 400);
  EXPECT_NE(parse(r)["error"].get<std::string>().find("CA refused the order <now>"), std::string::npos);
  EXPECT_NE(r.body.find(R"(\u003cnow\u003e)"), std::string::npos);
  EXPECT_EQ(parse(get("/api/v1/acme/certificate"))["certificates"][0]["status"], "error");
  {
    std::lock_guard lock(engine_->mu);
    engine_->fail.clear();
  }

  // Log: newest first; limits outside 1..200 or not numbers give the store's default of 50.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(get("/api/v1/acme/certificate/renew?id=" + std::to_string(id), "POST").status, 200);
  struct LimitCase {
    const char* query;
    size_t want;
  } limits[] = {{"", 50}, {"?limit=1000", 50}, {"?limit=-3", 50}, {"?limit=abc", 50}, {"?limit=5", 5}, {"?limit=56", 56}};
  for (const auto& lc : limits) {
    r = get(std::string("/api/v1/acme/logs") + lc.query);
    expectJSON(r, 200);
    auto logs = parse(r)["logs"];
    ASSERT_EQ(logs.size(), lc.want) << lc.query;
    EXPECT_EQ(r.body.rfind(R"({"logs":[{"id":)", 0), 0u);
    EXPECT_GT(logs[0]["id"].get<int64_t>(), logs[1]["id"].get<int64_t>());
    EXPECT_EQ(logs[0]["action"], "issue");
    EXPECT_EQ(logs[0]["status"], "success");
  }

  // Delete: an id that matches nothing is fine; then the configuration goes.
  r = get("/api/v1/acme/certificate?id=424242", "DELETE");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(get("/api/v1/acme/certificate?id=" + std::to_string(id), "DELETE").body, "{\"ok\":true}\n");
  EXPECT_EQ(get("/api/v1/acme/certificate").body, "{\"certificates\":[]}\n");
}

TEST_F(ApiTest, CredentialCheck) {
  const std::string path = "/api/v1/acme/providers/validate";
  auto r = send("POST", path, R"({"provider":"cloudflare","credentials":{"api_token":"t<1>"}})");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  {
    std::lock_guard lock(engine_->mu);
    EXPECT_EQ(engine_->validated_provider, "cloudflare");
    EXPECT_EQ(engine_->validated_credentials, (acme::DnsCredentials{{"api_token", "t<1>"}}));
  }
  r = send("POST", path, R"({"provider":"nosuch","credentials":{}})");
  expectError(r, 400, "不支持的DNS提供商: nosuch");
  for (const std::string& body : {std::string(), std::string("{"), std::string(R"({"provider":7})"),
                                  std::string("\"text\"")}) {
    expectError(send("POST", path, body), 400, kMalformed);
  }
}

TEST_F(ApiTest, NotificationTargetAndTestMessage) {
  acme::testing::Sim recorder("../notify-sim/recorder", "s");
  REQUIRE_SIM(recorder);
  const std::string path = "/api/v1/acme/notify";
  EXPECT_EQ(get(path).body, "{\"target\":null}\n");
  expectError(get(path + "/test", "POST"), 400, "未配置通知目标");
  expectError(send("PUT", path, "{\"kind\":"), 400, "请求体格式错误");
  expectError(send("PUT", path, R"({"kind":"wecom","url":")" + std::string(65536, 'u') + "\"}"), 400, "请求体格式错误");
  expectError(send("PUT", path, R"({"kind":"wecom"})"), 400, "请填写通知地址");

  const std::string url = recorder.base() + "/cgi-bin/webhook/send?key=wecom-key-xyz";
  const std::string view = R"({"target":{"kind":"wecom","host":")" + recorder.base().substr(7) +
                           R"(","url_set":true,"secret_set":false,"token_set":false,"chat_id":""}})" "\n";
  auto r = send("PUT", path, R"({"kind":"wecom","url":")" + url + "\"}");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, view);
  EXPECT_EQ(send("PUT", path, R"({"kind":"wecom","url":""})").body, view);  // blank keeps the stored address
  EXPECT_EQ(get(path).body, view);

  r = get(path + "/test", "POST");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"reply":"{\"errcode\":0,\"errmsg\":\"ok\"}","status":200})" "\n");
  EXPECT_EQ(recorder.Log().size(), 1u);
  for (const char* method : {"GET", "PUT", "DELETE"}) EXPECT_EQ(get(path + "/test", method).status, 405);
  for (const char* method : {"POST", "HEAD", "get"}) EXPECT_EQ(get(path, method).status, 405);

  // Nothing the API or the log gives back holds the token.
  for (const auto& reply : {get(path), get("/api/v1/acme/logs")}) EXPECT_EQ(reply.body.find("wecom-key"), std::string::npos);

  EXPECT_EQ(get(path, "DELETE").body, "{\"ok\":true}\n");
  EXPECT_EQ(get(path).body, "{\"target\":null}\n");
}

TEST_F(ApiTest, ConsoleFiles) {
  auto files = TestWebFiles();
  auto content = [&](std::string_view name) {
    for (const auto& f : files) {
      if (f.name == name) return std::string(f.data);
    }
    return std::string("missing");
  };
  struct Case {
    std::string path, file, type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/img/dot.png", "img/dot.png", "image/png"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.path);
    EXPECT_EQ(r.status, 200) << tc.path;
    EXPECT_EQ(r.body, content(tc.file)) << tc.path;
    EXPECT_EQ(r.header("content-type"), tc.type) << tc.path;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate") << tc.path;
    EXPECT_EQ(r.header("pragma"), "no-cache") << tc.path;
  }
  auto head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(content("index.html").size()));

  auto redirect = get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/");
  EXPECT_EQ(redirect.header("cache-control"), "no-store, no-cache, must-revalidate");

  // No file behind the path, including API paths with a trailing slash.
  for (const char* path : {"/nope.js", "/api/v1/acme/certificate/", "/api/ping/", "/img/", "/../app.js"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("pragma"), "no-cache") << path;
  }
}

TEST(WebFilesTest, EmbedsTheWebFolderByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(SSL_SOURCE_DIR) / "src/server/web";
  std::map<std::string, std::string> on_disk;
  if (fs::exists(dir)) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      on_disk[fs::relative(e.path(), dir).generic_string()] = ss.str();
    }
  }
  std::map<std::string, std::string> embedded;
  for (const auto& f : WebFiles()) embedded[std::string(f.name)] = std::string(f.data);
  EXPECT_EQ(embedded, on_disk);
  // The test folder went through the same step, a binary file included.
  ASSERT_EQ(TestWebFiles().size(), 4u);
  EXPECT_EQ(TestWebFiles()[1].name, "img/dot.png");
  EXPECT_EQ(TestWebFiles()[1].data, std::string_view("\x89PNG\r\n\x1a\n\x00\x01", 10));
}

// A web server in front of the API passes either the browser's Host (a LAN name, or the certificate's name
// once a configuration holds it) or its own default; both keep working before and after a configuration
// exists, and the certificate's names follow the configuration.
TEST_F(ApiTest, FrontedDeployments) {
  auto status = [&](const std::string& host, const std::string& extra = "") {
    return call("GET /api/v1/acme/cas HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n").status;
  };
  const std::string browser = "Origin: https://router.example.com\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string forwarded = "X-Forwarded-Host: router.example.com\r\nOrigin: https://router.example.com\r\n";
  auto expectFronted = [&](int cert_name_status) {
    EXPECT_EQ(status("router.lan", "Origin: http://router.lan\r\n"), 200);
    EXPECT_EQ(status("127.0.0.1:8766", forwarded), 200);
    EXPECT_EQ(status("router.example.com", browser), cert_name_status);
  };
  expectFronted(403);
  auto r = send("POST", "/api/v1/acme/certificate", certBody("Router.Example.com"));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = parse(r)["certificate"]["id"].get<int64_t>();
  expectFronted(200);
  // A wildcard covers its base and one label below it.
  r = send("PUT", "/api/v1/acme/certificate",
           R"({"domain":"*.example.org","email":"ops@example.com","ca":"letsencrypt","dns_provider":"cloudflare",)"
           R"("dns_credentials":{"api_token":"t"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status("example.org"), 200);
  EXPECT_EQ(status("box.example.org:8443"), 200);
  EXPECT_EQ(status("a.box.example.org"), 403);
  EXPECT_EQ(status("router.example.com", browser), 403);
  ASSERT_EQ(get("/api/v1/acme/certificate?id=" + std::to_string(id), "DELETE").status, 200);
  EXPECT_EQ(status("example.org"), 403);
  EXPECT_EQ(status("127.0.0.1:8766", forwarded), 200);
}

// Every JSON decoder a body reaches runs on a worker thread; the fuzz corpus's bodies go through them all.
TEST_F(ApiTest, JsonCorpusOnWorkers) {
  namespace fs = std::filesystem;
  int replayed = 0;
  for (const auto& e : fs::directory_iterator(fs::path(SSL_SOURCE_DIR) / "fuzz/corpus/json")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (const char* path : {"/api/v1/acme/providers/validate", "/api/v1/acme/notify"}) {
      auto r = send(std::string(path).ends_with("notify") ? "PUT" : "POST", path, ss.str());
      EXPECT_TRUE(r.status == 200 || r.status == 400) << e.path() << " " << path << " " << r.status;
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
  EXPECT_EQ(get("/api/ping").status, 200);
}

TEST_F(ApiTest, RequestLogLine) {
  StdoutCapture cap;
  Conn c(port());
  ASSERT_TRUE(c.request(testhttp::get("/api/ping?x=1&y=%20")));
  ASSERT_TRUE(c.request(testhttp::withBody("POST", "/api/v1/acme/logs", "{}")));
  ASSERT_TRUE(c.request(testhttp::get("/missing.css")));
  std::string out = cap.text();
  const std::string peer = "127.0.0.1:" + std::to_string(c.localPort());
  std::regex line(R"(\[(\w+)\] (\S+) (\S+) (\d+(\.\d+)?(ns|µs|ms|s)|\d+m[\d.]+s|\d+h\d+m[\d.]+s)\n)");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    EXPECT_EQ(m[3].str(), peer);
    EXPECT_FALSE(std::regex_search(m[4].str(), std::regex(R"(\.\d*0[^\d])")));  // no trailing zeros
    seen.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/ping", "POST /api/v1/acme/logs", "GET /missing.css"})) << out;
}

// A decoded path cannot forge a log line or reach the terminal: control bytes, DEL and bytes that are not
// UTF-8 are escaped; UTF-8 text stays as it is.
TEST_F(ApiTest, RequestLogLineEscapesControlBytes) {
  StdoutCapture cap;
  ASSERT_TRUE(Conn(port()).request(
      testhttp::get("/x%0a[POST]%20/api/v1/acme/certificate%20127.0.0.1:1%201s%0d%1b[2J%00%7f%ff%e4%b8%ad%c0%af")));
  std::string out = cap.text();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.rfind("[GET] /x\\x0a[POST] /api/v1/acme/certificate 127.0.0.1:1 1s\\x0d\\x1b[2J\\x00\\x7f\\xff中\\xc0\\xaf 127.0.0.1:", 0), 0u)
      << out;
}

TEST(ListenTest, AddressRulesListeningLineAndPortInUse) {
  struct Case {
    std::string addr, port, host, want_port;
  } cases[] = {
      {"", "", "127.0.0.1", "8766"},
      {"0.0.0.0", "9000", "127.0.0.1", "9000"},
      {"192.168.1.1", "8766", "192.168.1.1", "8766"},
      {"[::1]", "1", "[::1]", "1"},
      {"::", "2", "::", "2"},
  };
  for (const auto& tc : cases) {
    cfg::Config cfg;
    cfg.ListenAddr = tc.addr;
    cfg.Port = tc.port;
    auto a = ListenAddressOf(cfg);
    EXPECT_EQ(a.Host, tc.host) << tc.addr;
    EXPECT_EQ(a.Port, tc.want_port) << tc.port;
  }

  // A port in use: the line comes first, then the error.
  char tmpl[] = "/tmp/server-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  cfg::Config cfg;
  cfg.DataDir = std::string(tmpl) + "/data";
  cfg.ListenAddr = "0.0.0.0";
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  cfg.Port = std::to_string(ntohs(a.sin_port));
  auto svc = service::Service::NewWith(cfg, std::make_unique<FakeEngine>(std::make_shared<EngineState>()),
                                       std::make_unique<FakeDeployer>());
  ASSERT_TRUE(svc) << svc.error().text();
  auto srv = Server::New(cfg, **svc);
  StdoutCapture cap;
  auto st = srv->ListenAndServe();
  std::string out = cap.text();
  ::close(blocker);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + cfg.Port + ": bind: address already in use");
  EXPECT_EQ(out, "[ssl] listening on 127.0.0.1:" + cfg.Port + "\n");
  (*svc)->Close();
  std::filesystem::remove_all(tmpl);
}

TEST_F(ApiTest, LongIssuanceAndIdleClientsDoNotHoldUpOtherRoutes) {
  {
    std::lock_guard lock(engine_->mu);
    engine_->hold = true;
  }
  // A creation whose issuance waits inside the engine.
  Conn creating(port());
  ASSERT_TRUE(creating.send(testhttp::withBody("POST", "/api/v1/acme/certificate", certBody("slow.example.com"))));
  {
    std::unique_lock lock(engine_->mu);
    ASSERT_TRUE(engine_->cv.wait_for(lock, 5s, [&] { return engine_->in_obtain; }));
  }
  // Sixty idle keep-alive clients and one sending its header slowly.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(idle.back()->request(testhttp::get("/api/ping")));
  }
  Conn slow(port());
  ASSERT_TRUE(slow.send("GET /api/v1/acme/cas HTTP/1.1\r\nHost: x\r\n"));

  for (const char* path : {"/api/ping", "/api/v1/acme/certificate", "/api/v1/acme/logs", "/api/v1/acme/cas", "/"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = Conn(port()).request(testhttp::get(path), 2s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_LT(took, 500ms) << path;  // starved or blocked, it would take seconds
  }
  {
    std::lock_guard lock(engine_->mu);
    engine_->hold = false;
    engine_->cv.notify_all();
  }
  auto r = creating.read(5s);
  ASSERT_TRUE(r);
  expectJSON(*r, 200);
  EXPECT_EQ(parse(*r)["certificate"]["status"], "issued");
}

// Hostile bodies and headers: a deeply nested body is a format error, not a crash; a Range header with
// hundreds of ranges is ignored and the file comes whole.
TEST_F(ApiTest, DeepBodiesAndRangesAreHarmless) {
  const std::string deep = std::string(8000, '[') + std::string(8000, ']');
  expectError(send("POST", "/api/v1/acme/certificate", "{\"domain\":" + deep + "}"), 400, kMalformed);
  expectError(send("POST", "/api/v1/acme/providers/validate", "{\"provider\":\"x\",\"credentials\":" + deep + "}"), 400,
              kMalformed);
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 850; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i + 1000);
  auto r = call("GET /app.js HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(get("/api/ping").status, 200);  // still alive
}

std::string unknownHost(const std::string& host) {
  return "主机名 " + host + " 不在允许列表中，如需以此名称访问，请将其加入 APP_ALLOWED_HOSTS";
}

// A request sent by another site's page, or for a name that is not the device's (DNS rebinding), is refused
// before any route runs; the router's own admin page on another port, a fronting web server and clients
// without browser headers pass. The fixture's APP_ALLOWED_HOSTS holds box.example.net.
TEST_F(ApiTest, CrossSiteRequestsAreRefused) {
  const std::string body = certBody("cross.example.com");
  auto with = [&](const std::string& method, const std::string& path, const std::string& headers) {
    return call(method + " " + path + " HTTP/1.1\r\n" + headers + "Content-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string kCross = "拒绝跨站请求";
  struct Case {
    std::string headers;
    std::string refused;  // the error, empty when the request passes
  } cases[] = {
      {"Host: 127.0.0.1:8766\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:8766\r\n", kCross},
      {"Host: 192.168.1.1:8766\r\nOrigin: http://evil.example\r\n", kCross},
      {"Host: 192.168.1.1:8766\r\nOrigin: null\r\n", kCross},
      {"Host: router.lan\r\nX-Forwarded-Host: router.lan\r\nOrigin: http://evil.example:8080\r\n", kCross},
      {"Host: 192.168.1.1:8766\r\nOrigin: http://192.168.1.1\r\n", ""},
      {"Host: [::1]:8766\r\nOrigin: http://[::1]:80\r\n", ""},
      {"Host: 127.0.0.1:8766\r\nX-Forwarded-Host: Router.LAN, proxy\r\nOrigin: https://router.lan\r\n", ""},
      {"Host: 127.0.0.1:8766\r\nSec-Fetch-Site: same-origin\r\nOrigin: https://router.lan\r\n", ""},
      {"Host: 127.0.0.1:8766\r\n", ""},
      // DNS rebinding: a page whose own name now points at the API is same-origin with itself.
      {"Host: rebind.example:8766\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://rebind.example:8766\r\n",
       unknownHost("rebind.example")},
      {"Host: Rebind.Example.\r\n", unknownHost("rebind.example.")},
      {"Host: lan.evil.example\r\nX-Forwarded-Host: 127.0.0.1\r\n", unknownHost("lan.evil.example")},
      {"Host: localhost.evil.example\r\n", unknownHost("localhost.evil.example")},
      // Names no public name server can give out, and the configured extra name.
      {"Host: localhost:8766\r\nOrigin: http://localhost:8766\r\n", ""},
      {"Host: console.localhost\r\n", ""},
      {"Host: router\r\n", ""},
      {"Host: nas.local\r\n", ""},
      {"Host: gw.home.arpa\r\n", ""},
      {"Host: r1.internal\r\n", ""},
      {"Host: 10.0.0.1\r\n", ""},
      {"Host: BOX.example.net:8443\r\nOrigin: https://box.example.net\r\n", ""},
      // Same-site is no pass: a neighbour under the same domain is compared like any other page.
      {"Host: box.example.net\r\nSec-Fetch-Site: same-site\r\nOrigin: https://blog.example.net\r\n", kCross},
      {"Host: box.example.net\r\nSec-Fetch-Site: same-site\r\nOrigin: https://box.example.net:8443\r\n", ""},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\n", ""},
  };
  for (const auto& tc : cases) {
    auto r = with("POST", "/api/v1/acme/providers/validate", tc.headers);
    if (!tc.refused.empty()) {
      expectError(r, 403, tc.refused);
    } else {
      EXPECT_NE(r.status, 403) << tc.headers;
    }
  }
  // HTTP/1.1 names exactly one host.
  for (const char* hosts : {"", "Host: 127.0.0.1\r\nHost: rebind.example\r\n"}) {
    auto r = call(std::string("GET /api/ping HTTP/1.1\r\n") + hosts + "\r\n");
    EXPECT_EQ(r.status, 400) << hosts;
  }
  EXPECT_EQ(call("GET /api/ping HTTP/1.0\r\n\r\n").status, 200);
  // Refused on every route, console included.
  for (const char* path : {"/api/v1/acme/certificate", "/api/ping", "/", "/no-such-route"}) {
    expectError(with("GET", path, "Host: rebind.example\r\n"), 403, unknownHost("rebind.example"));
  }
  // Refused on every route, console included, and nothing was created.
  for (const char* path : {"/api/v1/acme/certificate", "/api/ping", "/", "/no-such-route"}) {
    expectError(with("POST", path, "Host: x\r\nSec-Fetch-Site: cross-site\r\n"), 403, "拒绝跨站请求");
  }
  EXPECT_EQ(get("/api/v1/acme/certificate").body, "{\"certificates\":[]}\n");
}


// The credentials tried at the DNS host: for each vendor in the table, against its simulation (which checks
// the signature with the vendor's own signer), the right credentials with the zone found, a wrong secret, a
// zone the account does not hold, credentials the vendor takes but does not allow (where the simulation
// plays it), and the host unreachable. Nothing is written at the vendor. The time of each successful check
// is printed.
struct CheckVendor {
  const char* name;
  const char* env;    // the base-address setting the simulation goes in
  std::string good;   // the credentials object
  std::string wrong;  // the same with a wrong secret ("bad-secret-1", which no reply may show)
  bool denied;        // the simulation has a "denied" mode (a valid key its account or policy does not allow)
};

class CheckRoute : public ApiTest {
 protected:
  void route(const std::string& env, const std::string& base) {
    std::lock_guard lock(engine_->mu);
    engine_->check_outgoing.BaseAddresses[env] = base;
    if (env == "AZUREDNS_API_BASE") engine_->check_outgoing.BaseAddresses["AZUREDNS_AUTH_BASE"] = base;
    engine_->check_outgoing.DNSResolvers = acme::testing::LoopbackResolvers();
  }
  Reply check(const std::string& provider, const std::string& credentials, const std::string& domain) {
    return send("POST", "/api/v1/acme/providers/check",
                R"({"provider":")" + provider + R"(","credentials":)" + credentials + R"(,"domain":")" + domain + "\"}");
  }
  // A failure reply: 400, the reason word and the sentence before the cause.
  static void expectFailure(const Reply& r, const std::string& reason, const std::string& sentence) {
    expectJSON(r, 400);
    auto j = parse(r);
    EXPECT_EQ(j.value("reason", ""), reason) << r.body;
    EXPECT_EQ(j.value("error", "").rfind(sentence + ": ", 0), 0u) << r.body;
    EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << r.body;
  }
};

TEST_F(CheckRoute, EachVendorAgainstItsSimulation) {
  const CheckVendor vendors[] = {
      {"alidns", "ALIDNS_API_BASE", R"({"access_key_id":"ali-id","access_key_secret":"ali-secret"})",
       R"({"access_key_id":"ali-id","access_key_secret":"bad-secret-1"})", true},
      {"dnspod", "DNSPOD_API_BASE", R"({"api_token":"4242,dp-token"})", R"({"api_token":"4242,bad-secret-1"})", true},
      {"huaweicloud", "HUAWEICLOUD_API_BASE",
       R"({"access_key_id":"hw-ak","secret_access_key":"hw-sk","region":"cn-north-4"})",
       R"({"access_key_id":"hw-ak","secret_access_key":"bad-secret-1","region":"cn-north-4"})", false},
      {"volcengine", "VOLCENGINE_API_BASE", R"({"access_key":"volc-ak","secret_key":"volc-sk"})",
       R"({"access_key":"volc-ak","secret_key":"bad-secret-1"})", true},
      {"cloudflare", "CLOUDFLARE_API_BASE", R"({"api_token":"cf-token"})", R"({"api_token":"bad-secret-1"})", false},
      {"godaddy", "GODADDY_API_BASE", R"({"api_key":"gd-key","api_secret":"gd-secret"})",
       R"({"api_key":"gd-key","api_secret":"bad-secret-1"})", true},
      {"cloudns", "CLOUDNS_API_BASE", R"({"auth_id":"1001","auth_password":"cd-pass"})",
       R"({"auth_id":"1001","auth_password":"bad-secret-1"})", false},
      {"route53", "ROUTE53_API_BASE", R"({"access_key_id":"AKIDR53","secret_access_key":"r53-secret"})",
       R"({"access_key_id":"AKIDR53","secret_access_key":"bad-secret-1"})", true},
      {"azuredns", "AZUREDNS_API_BASE",
       R"({"subscription_id":"sub-1","resource_group":"rg-1","client_id":"client-1","client_secret":"az-secret","tenant_id":"tenant-1"})",
       R"({"subscription_id":"sub-1","resource_group":"rg-1","client_id":"client-1","client_secret":"bad-secret-1","tenant_id":"tenant-1"})",
       true},
      {"bunny", "BUNNY_API_BASE", R"({"api_key":"bunny-key"})", R"({"api_key":"bad-secret-1"})", false},
  };
  for (const auto& v : vendors) {
    SCOPED_TRACE(v.name);
    acme::testing::Sim sim(v.name);
    REQUIRE_SIM(sim);
    route(v.env, sim.base());
    const auto before = sim.State();

    auto start = std::chrono::steady_clock::now();
    auto r = check(v.name, v.good, "www.example.com");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    expectJSON(r, 200);
    EXPECT_EQ(r.body, "{\"ok\":true,\"zone\":\"example.com\"}\n");
    std::printf("check %-12s %4lld ms\n", v.name, static_cast<long long>(took.count()));
    // A wildcard is checked by its base name.
    EXPECT_EQ(check(v.name, v.good, "*.example.com").body, "{\"ok\":true,\"zone\":\"example.com\"}\n");

    r = check(v.name, v.wrong, "www.example.com");
    expectFailure(r, "rejected", "凭证被拒绝");
    EXPECT_EQ(r.body.find("bad-secret-1"), std::string::npos) << r.body;
    std::printf("  rejected: %s", r.body.c_str());

    r = check(v.name, v.good, "www.other.org");
    expectFailure(r, "zone", "未找到区域");
    std::printf("  zone: %s", r.body.c_str());
    EXPECT_EQ(sim.State(), before) << "the check wrote at the vendor";

    if (v.denied) {
      acme::testing::Sim denied(v.name, "denied");
      REQUIRE_SIM(denied);
      route(v.env, denied.base());
      r = check(v.name, v.good, "www.example.com");
      expectFailure(r, "permission", "权限不足");
      std::printf("  permission: %s", r.body.c_str());
    }

    route(v.env, "http://127.0.0.1:" + std::to_string(freePort()));
    r = check(v.name, v.good, "www.example.com");
    expectFailure(r, "unreachable", "无法连接");
    std::printf("  unreachable: %s", r.body.c_str());
  }
}

TEST_F(CheckRoute, CredentialsThatCannotBuildAProviderAndRequestsWithoutADomain) {
  auto r = check("godaddy", R"({"api_key":"k"})", "example.com");
  expectJSON(r, 400);
  EXPECT_EQ(r.body, "{\"error\":\"godaddy: 缺少API Key或API Secret\",\"reason\":\"invalid\"}\n");
  r = check("nosuch", "{}", "example.com");
  EXPECT_EQ(r.body, "{\"error\":\"不支持的DNS提供商: nosuch\",\"reason\":\"invalid\"}\n");
  r = check("httpreq", R"({"endpoint":"ftp://example.com/dns"})", "example.com");
  EXPECT_EQ(r.body, "{\"error\":\"httpreq: endpoint无效\",\"reason\":\"invalid\"}\n");
  // Nothing stored, no domain given.
  expectError(check("cloudflare", R"({"api_token":"t"})", ""), 400, "缺少域名");
  expectError(send("POST", "/api/v1/acme/providers/check", R"({"provider":"cloudflare"})"), 400, "缺少域名");
  expectError(check("cloudflare", R"({"api_token":"t"})", "192.168.1.1"), 400, "IP证书不支持DNS验证，请使用HTTP验证");
  expectError(send("POST", "/api/v1/acme/providers/check", R"({"provider":"cloudflare","domain":7})"), 400,
              kMalformed);
}

// The owner delegated the challenge name by CNAME to a zone of the account: the check finds that zone, as an
// order would publish there.
TEST_F(CheckRoute, FollowsTheChallengeNamesCNAME) {
  acme::testing::Sim sim("cloudflare", "delegated");
  REQUIRE_SIM(sim);
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("_acme-challenge.shop.example.com. 60 IN CNAME alias.challenges.test.");
  route("CLOUDFLARE_API_BASE", sim.base());
  {
    std::lock_guard lock(engine_->mu);
    engine_->check_outgoing.DNSResolvers = {dns.Address()};
  }
  auto r = check("cloudflare", R"({"api_token":"cf-token"})", "shop.example.com");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"zone\":\"challenges.test\"}\n");
  // Without the alias, the name's own zone is not in the account.
  expectFailure(check("cloudflare", R"({"api_token":"cf-token"})", "www.example.com"), "zone", "未找到区域");
}

// Blank members come from the stored configuration when it uses the same provider for DNS-01, and the domain
// from it when the request names none; another provider borrows nothing.
TEST_F(CheckRoute, BlankMembersAndDomainFromTheStoredConfiguration) {
  acme::testing::Sim sim("cloudflare");
  REQUIRE_SIM(sim);
  route("CLOUDFLARE_API_BASE", sim.base());
  auto created = send("POST", "/api/v1/acme/certificate",
                      R"({"domain":"*.example.com","email":"ops@example.com","ca":"letsencrypt",)"
                      R"("dns_provider":"cloudflare","dns_credentials":{"api_token":"cf-token"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(check("cloudflare", R"({"api_token":""})", "").body, "{\"ok\":true,\"zone\":\"example.com\"}\n");
  EXPECT_EQ(send("POST", "/api/v1/acme/providers/check", R"({"provider":"cloudflare"})").body,
            "{\"ok\":true,\"zone\":\"example.com\"}\n");
  // A non-blank member replaces the stored one.
  expectFailure(check("cloudflare", R"({"api_token":"bad-secret-1"})", ""), "rejected", "凭证被拒绝");
  auto r = check("godaddy", R"({"api_key":"","api_secret":""})", "");
  EXPECT_EQ(r.body, "{\"error\":\"godaddy: 缺少API Key或API Secret\",\"reason\":\"invalid\"}\n");
}

// One check at a time, 15 s in all: a host that never answers ends the check at the limit, and a second
// check meanwhile is turned away at once.
TEST_F(CheckRoute, OneAtATimeWithinFifteenSeconds) {
  acme::testing::Sim sim("cloudflare", "hang");
  REQUIRE_SIM(sim);
  route("CLOUDFLARE_API_BASE", sim.base());
  auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] {
    return Conn(port()).request(testhttp::withBody("POST", "/api/v1/acme/providers/check",
                                                   R"({"provider":"cloudflare","credentials":{"api_token":"cf-token"},)"
                                                   R"("domain":"example.com"})"),
                                20s);
  });
  for (int i = 0; i < 200 && sim.Log().empty(); ++i) std::this_thread::sleep_for(25ms);
  auto busy = check("cloudflare", R"({"api_token":"cf-token"})", "example.com");
  expectError(busy, 503, "服务繁忙，请稍后重试");
  auto r = first.get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  expectFailure(*r, "unreachable", "无法连接");
  std::printf("  limit: %s", r->body.c_str());
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 18s);
  // The next check runs again.
  route("CLOUDFLARE_API_BASE", "http://127.0.0.1:" + std::to_string(freePort()));
  expectFailure(check("cloudflare", R"({"api_token":"cf-token"})", "example.com"), "unreachable", "无法连接");
}

// The custom endpoint: one GET of its address, following no redirect, Basic authentication only with a user
// name and a password; any status counts as reachable and its body is never quoted.
TEST_F(CheckRoute, CustomEndpoint) {
  acme::testing::Sim endpoint("endpoint");
  REQUIRE_SIM(endpoint);
  acme::testing::Sim redirecting("endpoint", "redirect");
  REQUIRE_SIM(redirecting);
  auto r = check("httpreq", R"({"endpoint":")" + endpoint.base() + R"(/dns","username":"u","password":"p"})", "example.com");
  expectJSON(r, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"zone\":\"\"}\n");
  r = check("httpreq", R"({"endpoint":")" + endpoint.base() + R"(/dns","username":"u","password":""})", "example.com");
  EXPECT_EQ(r.body, "{\"ok\":true,\"zone\":\"\"}\n");
  EXPECT_EQ(endpoint.Log(), (std::vector<std::string>{"GET /dns [authorization]", "GET /dns"}));

  r = check("httpreq", R"({"endpoint":")" + redirecting.base() + R"(/dns"})", "example.com");
  EXPECT_EQ(r.body, "{\"ok\":true,\"zone\":\"\"}\n");
  EXPECT_EQ(redirecting.Log(), std::vector<std::string>{"GET /dns"});

  r = check("httpreq", R"({"endpoint":"http://127.0.0.1:)" + std::to_string(freePort()) + R"(/dns"})", "example.com");
  expectFailure(r, "unreachable", "无法连接");
  EXPECT_EQ(r.body.find("endpoint-body"), std::string::npos);
}

}  // namespace
}  // namespace server
