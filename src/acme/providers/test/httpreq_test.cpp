// The custom HTTP provider against a local endpoint that records what it receives, and its CNAME chase
// against pebble-challtestsrv's DNS server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "acme/providers/registry.h"
#include "acme/providers/httpreq.h"
#include "net/http_client.h"
#include "fixtures/dns-sims/sim_fixture.h"
#include "net/test/test_http_server.h"

namespace acme {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string path, body, authorization, accept, content_type;
};

class Endpoint {
 public:
  Endpoint()
      : server_([this](const testhttp::SeenRequest& req, testhttp::ServerReply& res) {
          std::lock_guard lock(mu_);
          got_.push_back({req.path, req.body, req.header("Authorization"), req.header("Accept"),
                          req.header("Content-Type")});
          res.Status = status_;
          res.Headers = {{"Content-Type", "text/plain"}};
          res.Body = reply_;
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Received> got_;
  int status_ = 200;
  std::string reply_ = "ok";
  testhttp::TestServer server_;  // last: stopped before the fields its handler uses
};

std::unique_ptr<DnsProvider> Make(const std::string& creds_json) {
  // The challenge name's CNAME lookups go to a local name server, never off the machine.
  cfg::Outgoing outgoing;
  outgoing.DNSResolvers = testing::LoopbackResolvers();
  auto p = buildDNSProvider("httpreq", DecodeDnsCredentials(creds_json).value(), outgoing);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

TEST(Httpreq, WireFormat) {
  Endpoint ep;
  const std::string value = DNS01Value("tok.thumb");
  struct Case {
    std::string creds;
    std::string path;
    std::string body;
    std::string auth;
  } cases[] = {
      {R"({"endpoint":")" + ep.url("/dns") + R"("})", "/dns/present",
       R"({"fqdn":"_acme-challenge.example.com.","value":")" + value + "\"}\n", ""},
      {R"({"endpoint":")" + ep.url("/dns/") + R"(","mode":"raw","username":"u","password":""})", "/dns/present",
       R"({"fqdn":"_acme-challenge.example.com.","value":")" + value + "\"}\n", ""},
      {R"({"endpoint":")" + ep.url("") + R"(","mode":"RAW","username":"u","password":"p"})", "/present",
       "{\"domain\":\"example.com\",\"token\":\"tok\",\"keyAuth\":\"tok.thumb\"}\n", "Basic dTpw"},
  };
  for (const Case& c : cases) {
    auto p = Make(c.creds);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PropagationTimeout(), 60s);
    EXPECT_EQ(p->PollingInterval(), 2s);
    ASSERT_TRUE(p->Present("example.com", "tok", "tok.thumb"));
    ASSERT_TRUE(p->CleanUp("example.com", "tok", "tok.thumb"));
    auto got = ep.Got();
    ASSERT_GE(got.size(), 2u);
    const Received& present = got[got.size() - 2];
    const Received& cleanup = got.back();
    EXPECT_EQ(present.path, c.path) << c.creds;
    EXPECT_EQ(cleanup.path, c.path.substr(0, c.path.size() - 7) + "cleanup") << c.creds;
    EXPECT_EQ(present.body, c.body) << c.creds;
    EXPECT_EQ(cleanup.body, c.body) << c.creds;
    EXPECT_EQ(present.authorization, c.auth) << c.creds;
    EXPECT_EQ(present.accept, "application/json");
    EXPECT_EQ(present.content_type, "application/json");
  }

  // HTML-significant characters are escaped the way the endpoint's JSON reader expects.
  auto raw = Make(R"({"endpoint":")" + ep.url("/x") + R"(","mode":"RAW"})");
  ASSERT_TRUE(raw->Present("a.example", "<t&>", "k"));
  EXPECT_EQ(ep.Got().back().body, "{\"domain\":\"a.example\",\"token\":\"\\u003ct\\u0026\\u003e\",\"keyAuth\":\"k\"}\n");
}

TEST(Httpreq, Failures) {
  Endpoint ep;
  auto p = Make(R"({"endpoint":")" + ep.url("/dns") + R"("})");
  ep.Answer(500, "  quota exceeded\n");
  auto st = p->Present("example.com", "t", "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "httpreq: unexpected status code: [status code: 500] body: quota exceeded");
  ep.Answer(204, "");
  EXPECT_TRUE(p->CleanUp("example.com", "t", "k"));

  // Nothing listening: a transport error, wrapped.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  auto dead = Make(R"({"endpoint":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) + R"(/dns"})");
  st = dead->Present("example.com", "t", "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("httpreq: unable to communicate with the API server: error: "))
      << st.error().text();

  // A token in the endpoint's query never reaches an error, and a huge error body is quoted only in part.
  auto tokened = Make(R"({"endpoint":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) +
                      R"(/dns?token=S3CRET"})");
  st = tokened->Present("example.com", "t", "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("S3CRET"), std::string::npos) << st.error().text();
  ep.Answer(500, std::string(900 * 1024, 'x'));
  st = p->Present("example.com", "t", "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("httpreq: unexpected status code: [status code: 500] body: xxx"));
  EXPECT_LT(st.error().text().size(), 400u);
}

int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// pebble-challtestsrv answering DNS on 127.0.0.1 with the CNAMEs it is told.
class ChallTestSrv {
 public:
  ChallTestSrv() : dns_port_(FreePort(SOCK_DGRAM)), mgmt_port_(FreePort(SOCK_STREAM)) {
    std::string dns = "127.0.0.1:" + std::to_string(dns_port_), mgmt = "127.0.0.1:" + std::to_string(mgmt_port_);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("pebble-challtestsrv", "pebble-challtestsrv", "-dns01", dns.c_str(), "-management", mgmt.c_str(),
             "-http01", "", "-https01", "", "-tlsalpn01", "", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !ready_; ++i) {
      if (post("/clear-cname", R"({"host":"none."})")) ready_ = true;
      else std::this_thread::sleep_for(50ms);
    }
  }
  ~ChallTestSrv() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string resolver() const { return "127.0.0.1:" + std::to_string(dns_port_); }
  bool SetCNAME(const std::string& host, const std::string& target) {
    return post("/set-cname", R"({"host":")" + host + R"(","target":")" + target + R"("})");
  }

 private:
  bool post(const std::string& path, const std::string& body) {
    net::HttpClient c(cfg::Outgoing{});
    auto r = c.Do({.Method = "POST", .URL = "http://127.0.0.1:" + std::to_string(mgmt_port_) + path,
                   .Headers = {{"Content-Type", "application/json"}}, .Body = body, .Timeout = 5s});
    return r && r->Status == 200;
  }

  int dns_port_, mgmt_port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(Httpreq, FollowsCNAMEsOfTheChallengeName) {
  ChallTestSrv dns;
  if (!dns.ready()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "pebble-challtestsrv did not start";
    GTEST_SKIP() << "pebble-challtestsrv did not start";
  }
  ASSERT_TRUE(dns.SetCNAME("_acme-challenge.example.com.", "hop.example.net."));
  ASSERT_TRUE(dns.SetCNAME("hop.example.net.", "final.acme-dns.example.org."));
  ASSERT_TRUE(dns.SetCNAME("_acme-challenge.loop.test.", "a.loop.test."));
  ASSERT_TRUE(dns.SetCNAME("a.loop.test.", "b.loop.test."));
  ASSERT_TRUE(dns.SetCNAME("b.loop.test.", "a.loop.test."));

  Endpoint ep;
  HttpreqSettings s;
  s.Endpoint = ep.url("/dns");
  s.Resolvers = {dns.resolver()};
  s.DNSTimeout = 2000ms;
  auto p = NewHttpreq(s);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Present("example.com", "t", "k"));
  EXPECT_NE(ep.Got().back().body.find(R"("fqdn":"final.acme-dns.example.org.")"), std::string::npos)
      << ep.Got().back().body;
  // A CNAME loop ends after the step limit instead of hanging.
  ASSERT_TRUE((*p)->Present("loop.test", "t", "k"));
  EXPECT_NE(ep.Got().back().body.find(R"("fqdn":"b.loop.test.")"), std::string::npos) << ep.Got().back().body;
  // A name without CNAME stays as it is.
  ASSERT_TRUE((*p)->Present("plain.test", "t", "k"));
  EXPECT_NE(ep.Got().back().body.find(R"("fqdn":"_acme-challenge.plain.test.")"), std::string::npos);
}

}  // namespace
}  // namespace acme
