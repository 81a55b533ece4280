// The main road with the real binary: create, serve, renew, restart, wildcard by the custom HTTP DNS provider,
// a failing configuration test, and concurrent creations. The router's fixed paths (/usr/openresty/conf,
// /usr/tarvo/www) are replaced inside a private mount namespace: /usr is overlaid with a scratch layer, so
// nothing on the machine changes, and the nginx fixture's directories are bound over them.
#include "e2e/e2e_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using e2e::serialOf;
using MainRoad = e2e::PluginFixture;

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
