// Each hosting-API client against its simulation, which checks authentication (signatures with the vendor's
// own signer) and keeps the zone in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "acme/providers/registry.h"
#include "acme/providers/vendors.h"
#include "fixtures/dns-sims/sim_fixture.h"

namespace acme {
namespace {

using testing::Sim;
using namespace std::chrono_literals;

struct VendorCase {
  const char* name;
  ProviderResult (*make)(const DnsCredentials&, const VendorOptions&);
  DnsCredentials good;
  DnsCredentials bad;
  const char* vendor_error;  // part of the vendor's own text the client must pass on
};

const std::vector<VendorCase>& Cases() {
  static const std::vector<VendorCase> cases = {
      {"alidns", NewAlidns, {{"access_key_id", "ali-id"}, {"access_key_secret", "ali-secret"}},
       {{"access_key_id", "ali-id"}, {"access_key_secret", "wrong"}}, "SignatureDoesNotMatch"},
      {"dnspod", NewDnspod, {{"api_token", "4242,dp-token"}}, {{"api_token", "4242,wrong"}}, "登录失败"},
      {"huaweicloud", NewHuaweicloud,
       {{"access_key_id", "hw-ak"}, {"secret_access_key", "hw-sk"}, {"region", "cn-north-4"}},
       {{"access_key_id", "hw-ak"}, {"secret_access_key", "wrong"}, {"region", "cn-north-4"}}, "APIGW.0301"},
      {"volcengine", NewVolcengine, {{"access_key", "volc-ak"}, {"secret_key", "volc-sk"}},
       {{"access_key", "volc-ak"}, {"secret_key", "wrong"}}, "SignatureDoesNotMatch"},
      {"cloudflare", NewCloudflare, {{"api_token", "cf-token"}}, {{"api_token", "wrong"}}, "Invalid access token"},
      {"godaddy", NewGodaddy, {{"api_key", "gd-key"}, {"api_secret", "gd-secret"}},
       {{"api_key", "gd-key"}, {"api_secret", "wrong"}}, "UNABLE_TO_AUTHENTICATE"},
      {"cloudns", NewCloudns, {{"auth_id", "1001"}, {"auth_password", "cd-pass"}},
       {{"auth_id", "1001"}, {"auth_password", "wrong"}}, "Invalid authentication"},
      {"route53", NewRoute53, {{"access_key_id", "AKIDR53"}, {"secret_access_key", "r53-secret"}},
       {{"access_key_id", "AKIDR53"}, {"secret_access_key", "wrong"}}, "SignatureDoesNotMatch"},
      {"azuredns", NewAzuredns,
       {{"subscription_id", "sub-1"}, {"resource_group", "rg-1"}, {"client_id", "client-1"},
        {"client_secret", "az-secret"}, {"tenant_id", "tenant-1"}},
       {{"subscription_id", "sub-1"}, {"resource_group", "rg-1"}, {"client_id", "client-1"},
        {"client_secret", "wrong"}, {"tenant_id", "tenant-1"}}, "AADSTS7000215"},
      {"bunny", NewBunny, {{"api_key", "bunny-key"}}, {{"api_key", "wrong"}}, "authorization failed"},
  };
  return cases;
}

VendorOptions OptionsFor(const Sim& sim, std::chrono::milliseconds timeout = 5000ms) {
  VendorOptions o;
  o.APIBase = sim.base();
  o.AuthBase = sim.base();
  o.Timeout = timeout;
  o.Outgoing.DNSResolvers = testing::LoopbackResolvers();
  return o;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Vendor : public ::testing::TestWithParam<VendorCase> {};

TEST_P(Vendor, PublishesAndRemovesExactlyItsOwnRecords) {
  const VendorCase& c = GetParam();
  Sim sim(c.name);
  REQUIRE_SIM(sim);
  auto p = c.make(c.good, OptionsFor(sim));
  ASSERT_TRUE(p) << p.error().text();
  const std::string keep = "_acme-challenge.example.com keep-me";

  // A name below the zone: the zone is found by walking up the labels.
  auto st = (*p)->Present("www.example.com", "t0", "ka-www");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), Sorted({keep, "_acme-challenge.www.example.com " + DNS01Value("ka-www")}));
  st = (*p)->CleanUp("www.example.com", "t0", "ka-www");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), std::vector<std::string>{keep});

  // A wildcard and its base name: two values at one name, each removed on its own.
  std::string v1 = DNS01Value("ka-1"), v2 = DNS01Value("ka-2");
  ASSERT_TRUE((*p)->Present("example.com", "t1", "ka-1"));
  st = (*p)->Present("example.com", "t2", "ka-2");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), Sorted({keep, "_acme-challenge.example.com " + v1, "_acme-challenge.example.com " + v2}));
  st = (*p)->CleanUp("example.com", "t1", "ka-1");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), Sorted({keep, "_acme-challenge.example.com " + v2}));
  st = (*p)->CleanUp("example.com", "t2", "ka-2");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), std::vector<std::string>{keep});

  // A zone the account does not hold.
  st = (*p)->Present("other.org", "t3", "ka-3");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(std::string(c.name) + ": ")) << st.error().text();

  // Wrong credentials: the vendor's own refusal reaches the caller.
  auto bad = c.make(c.bad, OptionsFor(sim));
  ASSERT_TRUE(bad);
  st = (*bad)->Present("example.com", "t4", "ka-4");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(std::string(c.name) + ": ")) << st.error().text();
  EXPECT_NE(st.error().text().find(c.vendor_error), std::string::npos) << st.error().text();
  EXPECT_EQ(sim.State(), std::vector<std::string>{keep});
}

TEST_P(Vendor, GarbageAndSilenceEndInAClearError) {
  const VendorCase& c = GetParam();
  {
    Sim sim(c.name, "garbage");
    REQUIRE_SIM(sim);
    auto p = c.make(c.good, OptionsFor(sim));
    auto st = (*p)->Present("example.com", "t", "ka");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(std::string(c.name) + ": ")) << st.error().text();
    st = (*p)->CleanUp("example.com", "t", "ka");
    ASSERT_FALSE(st);
  }
  {
    Sim sim(c.name, "hang");
    REQUIRE_SIM(sim);
    auto p = c.make(c.good, OptionsFor(sim, 300ms));
    auto start = std::chrono::steady_clock::now();
    auto st = (*p)->Present("example.com", "t", "ka");
    ASSERT_FALSE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(st.error().text().starts_with(std::string(c.name) + ": ")) << st.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(All, Vendor, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VendorSettings, BaseAddressFromEnvironment) {
  Sim sim("cloudns");
  REQUIRE_SIM(sim);
  setenv("CLOUDNS_API_BASE", (sim.base() + "/").c_str(), 1);
  cfg::Outgoing outgoing = cfg::LoadOutgoing();
  unsetenv("CLOUDNS_API_BASE");
  outgoing.DNSResolvers = testing::LoopbackResolvers();
  auto p = buildDNSProvider("cloudns", {{"auth_id", ""}, {"sub_auth_id", "2002"}, {"auth_password", "cd-sub-pass"}},
                            outgoing);
  ASSERT_TRUE(p) << p.error().text();
  auto st = (*p)->Present("example.com", "t", "ka");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State().size(), 2u);
  ASSERT_TRUE((*p)->CleanUp("example.com", "t", "ka"));
  EXPECT_EQ(sim.State().size(), 1u);
}

// An account as big accounts are: the zone is not on the first page of a list, zones of the same name that do
// not serve the public (private zones) come first, and a change takes a moment to apply, during which the
// vendor refuses another change to the same record set. The simulations' "crowded" mode plays that.
struct CrowdedCase {
  const char* name;
  std::vector<std::string> log_has;  // requests the client must have made
};

void PrintTo(const CrowdedCase& c, std::ostream* os) { *os << c.name; }

class Crowded : public ::testing::TestWithParam<CrowdedCase> {};

TEST_P(Crowded, FindsTheZoneAndGetsEveryChangeThrough) {
  const CrowdedCase& cc = GetParam();
  const VendorCase* c = nullptr;
  for (const auto& v : Cases()) c = std::string(v.name) == cc.name ? &v : c;
  ASSERT_NE(c, nullptr);
  Sim sim(c->name, "crowded");
  REQUIRE_SIM(sim);
  auto p = c->make(c->good, OptionsFor(sim));
  ASSERT_TRUE(p) << p.error().text();
  const std::string keep = "_acme-challenge.example.com keep-me";
  std::string v1 = DNS01Value("ka-1"), v2 = DNS01Value("ka-2");
  // Other records the crowd holds ("crowd-<n>") are not the client's to touch, nor this check's to list.
  auto State = [&sim] {
    auto all = sim.State();
    std::erase_if(all, [](const std::string& l) { return l.find(" crowd-") != std::string::npos; });
    return all;
  };
  // A wildcard with its base name, back to back: two changes to one record set within moments.
  auto st = (*p)->Present("example.com", "t1", "ka-1");
  ASSERT_TRUE(st) << st.error().text();
  st = (*p)->Present("example.com", "t2", "ka-2");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(State(), Sorted({keep, "_acme-challenge.example.com " + v1, "_acme-challenge.example.com " + v2}));
  st = (*p)->CleanUp("example.com", "t1", "ka-1");
  ASSERT_TRUE(st) << st.error().text();
  st = (*p)->CleanUp("example.com", "t2", "ka-2");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(State(), std::vector<std::string>{keep});
  auto log = sim.Log();
  for (const auto& want : cc.log_has) {
    auto has = [&](const std::string& l) { return l.find(want) != std::string::npos; };
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), has)) << "no request like " << want;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Crowded,
    ::testing::Values(CrowdedCase{"route53", {"hostedzoneid=", "GET /2013-04-01/change/"}},
                      CrowdedCase{"huaweicloud", {"PUT /v2/zones/z1/recordsets/"}},
                      CrowdedCase{"azuredns", {"skipToken=200"}},
                      CrowdedCase{"bunny", {"/dnszone?page=3&"}},
                      CrowdedCase{"cloudflare", {"&page=2"}},
                      CrowdedCase{"alidns", {}},
                      CrowdedCase{"dnspod", {"POST /Record.List"}},
                      CrowdedCase{"volcengine", {"PageNumber=2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace acme
