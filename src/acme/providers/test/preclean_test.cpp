// The stale-record clean-up against the Cloudflare and Volcengine simulations.
#include <gtest/gtest.h>

#include "acme/providers/preclean.h"
#include "fixtures/dns-sims/sim_fixture.h"

namespace acme {
namespace {

using testing::PreClean;
using testing::PreCleanOptions;
using testing::Sim;
using namespace std::chrono_literals;

PreCleanOptions For(const Sim& sim) {
  PreCleanOptions o;
  o.APIBases = {{"cloudflare", sim.base() + "/client/v4"}, {"volcengine", sim.base()}};
  o.Timeout = 5000ms;
  o.Outgoing.DNSResolvers = testing::LoopbackResolvers();
  return o;
}

TEST(PreClean, CloudflareDeletesEveryRecordOnceAndStopsAtTheFirstFailure) {
  {
    Sim sim("cloudflare", "three");
    REQUIRE_SIM(sim);
    auto report = PreClean("cloudflare", DecodeDnsCredentials(R"({"api_token":"  cf-token ","auth_email":"user@example.com"})"),
                           {"*.example.com", " EXAMPLE.com ", "*.", "", "*.other.org"}, For(sim));
    ASSERT_TRUE(report.Status) << report.Status.error().text();
    EXPECT_TRUE(sim.State().empty());
    ASSERT_EQ(report.Cleaned.size(), 1u);  // other.org held nothing
    EXPECT_EQ(report.Cleaned[0].Name, "_acme-challenge.example.com");
    EXPECT_EQ(report.Cleaned[0].Records, 3);
    EXPECT_EQ(sim.Log(), (std::vector<std::string>{
                             "GET /client/v4/zones?name=example.com [authorization]",
                             "GET /client/v4/zones/z1/dns_records?type=TXT&name=_acme-challenge.example.com&per_page=100 [authorization]",
                             "DELETE /client/v4/zones/z1/dns_records/1000 [authorization]",
                             "DELETE /client/v4/zones/z1/dns_records/1001 [authorization]",
                             "DELETE /client/v4/zones/z1/dns_records/1002 [authorization]",
                             "GET /client/v4/zones?name=other.org [authorization]",
                         }));
  }
  {
    Sim sim("cloudflare", "failsecond");
    REQUIRE_SIM(sim);
    auto report = PreClean("cloudflare", DecodeDnsCredentials(R"({"auth_email":"user@example.com","auth_key":"cf-global-key"})"),
                           {"example.com", "www.example.com"}, For(sim));
    const auto& st = report.Status;
    ASSERT_FALSE(st);
    ASSERT_EQ(report.Cleaned.size(), 1u);  // what went before the failure still counts
    EXPECT_EQ(report.Cleaned[0].Records, 1);
    EXPECT_TRUE(st.error().text().starts_with("清理 _acme-challenge.example.com 残留记录失败: cloudflare: HTTP 500: {"))
        << st.error().text();
    auto log = sim.Log();
    ASSERT_EQ(log.size(), 4u);  // the third record and the second name are left alone
    EXPECT_EQ(log[3], "DELETE /client/v4/zones/z1/dns_records/1001 [x-auth-email,x-auth-key]");
    EXPECT_EQ(sim.State().size(), 2u);
  }
  {
    Sim sim("cloudflare", "forbidden");
    REQUIRE_SIM(sim);
    auto st = PreClean("cloudflare", DecodeDnsCredentials(R"({"api_token":"cf-token"})"), {"example.com"}, For(sim)).Status;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "清理 _acme-challenge.example.com 残留记录失败: cloudflare: HTTP 403: "
              R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}],"messages":[],"result":null})");
  }
  {
    Sim sim("cloudflare", "garbage");
    REQUIRE_SIM(sim);
    auto st = PreClean("cloudflare", DecodeDnsCredentials(R"({"api_token":"cf-token"})"), {"example.com"}, For(sim)).Status;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("清理 _acme-challenge.example.com 残留记录失败: 解析zone列表失败: "))
        << st.error().text();
  }
}

TEST(PreClean, NothingSentWithoutACleanerOrCredentials) {
  Sim sim("cloudflare");
  REQUIRE_SIM(sim);
  EXPECT_TRUE(PreClean("alidns", DecodeDnsCredentials(R"({"access_key_id":"a"})"), {"example.com"}, For(sim)).Status);
  EXPECT_TRUE(PreClean("cloudflare", DecodeDnsCredentials(R"({"api_token":"  ","auth_key":"k"})"), {"example.com"}, For(sim)).Status);
  EXPECT_TRUE(PreClean("volcengine", DecodeDnsCredentials(R"({"access_key":"volc-ak","secret_key":" "})"), {"example.com"}, For(sim)).Status);
  EXPECT_TRUE(sim.Log().empty());
  auto bad = PreClean("cloudflare", DecodeDnsCredentials(R"({"api_token":1})"), {"example.com"}, For(sim)).Status;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("凭证解析失败: "));
}

TEST(PreClean, Volcengine) {
  const char* creds = R"({"access_key":" volc-ak ","secret_key":"volc-sk"})";
  {
    Sim sim("volcengine", "three");
    REQUIRE_SIM(sim);
    auto report = PreClean("volcengine", DecodeDnsCredentials(creds), {"*.example.com", "example.com", "other.org"}, For(sim));
    ASSERT_TRUE(report.Status) << report.Status.error().text();
    ASSERT_EQ(report.Cleaned.size(), 1u);
    EXPECT_EQ(report.Cleaned[0].Name, "_acme-challenge.example.com");
    EXPECT_EQ(report.Cleaned[0].Records, 3);
    EXPECT_TRUE(sim.State().empty());
    EXPECT_EQ(sim.Log().size(), 2u + 3u + 1u);  // ListZones, ListRecords, three deletes, ListZones of other.org
  }
  {
    Sim sim("volcengine", "failsecond");
    REQUIRE_SIM(sim);
    auto st = PreClean("volcengine", DecodeDnsCredentials(creds), {"example.com"}, For(sim)).Status;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "清理 _acme-challenge.example.com 残留记录失败: volcengine: DeleteRecord: InternalError: delete failed");
    EXPECT_EQ(sim.State().size(), 2u);
  }
  {
    Sim sim("volcengine", "nozid");
    REQUIRE_SIM(sim);
    auto st = PreClean("volcengine", DecodeDnsCredentials(creds), {"example.com"}, For(sim)).Status;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "清理 _acme-challenge.example.com 残留记录失败: zone \"example.com\" 的ZID为空");
  }
  {
    Sim sim("volcengine");
    REQUIRE_SIM(sim);
    auto st = PreClean("volcengine", DecodeDnsCredentials(R"({"access_key":"volc-ak","secret_key":"wrong"})"), {"example.com"}, For(sim)).Status;
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("SignatureDoesNotMatch"), std::string::npos) << st.error().text();
  }
}

}  // namespace
}  // namespace acme
