// DNS-01 orders through the default propagation path: no configured DNS servers, so the check finds the zone's
// name servers through the system's resolver and asks each of them. Real name servers (Knot DNS), a real
// recursive resolver (Unbound) that Pebble validates through, and the custom HTTP provider whose endpoint
// publishes by dynamic update; and a hosting API whose account holds only the zone the challenge name is
// delegated to. Every case runs in its own network and mount namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "acme/challenge_ledger.h"
#include "acme/engine.h"
#include "acme/providers/preclean.h"
#include "acme/providers/vendors.h"
#include "base/json.h"
#include "fixtures/dns-sims/sim_fixture.h"
#include "fixtures/dns/real_dns.h"
#include "fixtures/pebble/pebble_fixture.h"

namespace acme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  std::vector<std::string> domains;
  fixtures::RealDNSOptions dns;
  std::chrono::seconds second_server_delay{0};  // ns2 receives each record this much later than ns1
  bool succeeds = true;
  std::string error_has;                        // for a failing order
  std::chrono::seconds min_wall{0}, max_wall{0};
  std::string published_at;                     // the fqdn the endpoint must receive
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c{"WildcardAndBaseName", {"*.example.test", "example.test"}};
    c.max_wall = 40s;
    c.published_at = "_acme-challenge.example.test.";
    cases.push_back(c);
  }
  {
    Case c{"SecondServerLate", {"late.example.test"}};
    c.second_server_delay = 6s;
    c.min_wall = 6s;
    c.max_wall = 40s;
    cases.push_back(c);
  }
  {
    // The provider's propagation time-out is 60 s; one query to the silent server must not outlast it.
    Case c{"SilentServer", {"silent.example.test"}};
    c.dns.silent_server = true;
    c.succeeds = false;
    c.error_has = "NS ns3.example.test.";
    c.min_wall = 55s;
    c.max_wall = 70s;
    cases.push_back(c);
  }
  {
    Case c{"NameServerAAAAServfail", {"v4only.example.test"}};
    c.dns.servfail_aaaa_server = true;
    c.max_wall = 40s;
    cases.push_back(c);
  }
  {
    Case c{"CNAMEDelegatedChallenge", {"alias.example.test"}};
    c.dns.records = {"_acme-challenge.alias.example.test. 1 IN CNAME alias.challenges.test."};
    c.max_wall = 40s;
    c.published_at = "alias.challenges.test.";
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealDNSOrder : public ::testing::TestWithParam<Case> {};

TEST_P(RealDNSOrder, DefaultPropagationPath) {
  const Case& c = GetParam();
  ASSERT_TRUE(fixtures::EnterPrivateNetwork());
  auto dns = fixtures::RealDNS::Start(c.dns);
  ASSERT_TRUE(dns) << dns.error().text();
  fixtures::PebbleOptions po;
  po.dns_server = std::string(fixtures::RealDNS::kResolver) + ":53";
  auto pebble = fixtures::Pebble::Start(po);
  ASSERT_TRUE(pebble) << pebble.error().text();

  // The user's endpoint: publishes at both name servers (ns2 late when the case says so), removes at both.
  std::mutex mu;
  std::vector<std::string> fqdns;
  std::vector<std::string> failures;
  std::vector<std::thread> late;
  auto update = [&](const char* server, bool add, const std::string& fqdn, const std::string& value) {
    auto st = (*dns)->UpdateTXT(server, add, fqdn, value);
    std::lock_guard<std::mutex> lock(mu);
    if (!st) failures.push_back(st.error().text());
  };
  fixtures::HttpServer endpoint([&](const fixtures::HttpServer::Request& req) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object() || !(*body)["fqdn"].is_string() || !(*body)["value"].is_string()) {
      return fixtures::HttpServer::Response{400, {}, "bad body"};
    }
    std::string fqdn = (*body)["fqdn"].get<std::string>(), value = (*body)["value"].get<std::string>();
    bool add = req.path == "/dns/present";
    if (add) {
      std::lock_guard<std::mutex> lock(mu);
      fqdns.push_back(fqdn);
    }
    update(fixtures::RealDNS::kNS1, add, fqdn, value);
    if (add && c.second_server_delay > 0s) {
      std::lock_guard<std::mutex> lock(mu);
      late.emplace_back([&, fqdn, value] {
        std::this_thread::sleep_for(c.second_server_delay);
        update(fixtures::RealDNS::kNS2, true, fqdn, value);
      });
    } else {
      update(fixtures::RealDNS::kNS2, add, fqdn, value);
    }
    return fixtures::HttpServer::Response{200, {}, "{}"};
  });
  ASSERT_TRUE(endpoint.Ok());

  char tmpl[] = "/tmp/real-dns-order-XXXXXX";
  std::string data = mkdtemp(tmpl);
  cfg::Config cfg;
  cfg.DataDir = data;
  cfg::Outgoing outgoing;
  outgoing.CADirOverride = (*pebble)->DirectoryURL();
  outgoing.CABundle = (*pebble)->CABundle();
  // outgoing.DNSResolvers stays empty: the default path.
  store::Key256 key{};
  key.fill(7);
  auto engine = NewEngine(cfg, outgoing, std::make_shared<const store::KeyManager>(key));
  ObtainParams p;
  p.Domains = c.domains;
  p.CAKey = "letsencrypt";
  p.ChallengeType = base::Challenge::DNS01;
  p.Provider = "httpreq";
  p.Credentials = DnsCredentials{{"endpoint", endpoint.URL() + "/dns"}};

  auto start = Clock::now();
  auto r = engine->Obtain(p);
  auto wall = std::chrono::duration<double>(Clock::now() - start);
  std::printf("[ wall     ] %s: %.1f s\n", c.name, wall.count());
  for (auto& t : late) t.join();
  std::filesystem::remove_all(data);

  EXPECT_TRUE(failures.empty()) << failures.front();
  if (c.succeeds) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->Fullchain.empty());
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error_has), std::string::npos) << r.error().text();
  }
  EXPECT_GE(wall, c.min_wall);
  EXPECT_LE(wall, c.max_wall);
  if (!c.published_at.empty()) {
    ASSERT_FALSE(fqdns.empty());
    for (const auto& f : fqdns) EXPECT_EQ(f, c.published_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealDNSOrder, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Alias mode through a vendor: the owner's _acme-challenge name is a CNAME into challenges.test, the only zone
// the account holds. The record is published and removed there, the pre-clean leaves that name alone, and the
// owner's zone is never named.
TEST(RealDNSAlias, VendorPublishesWhereTheChallengeNameIsDelegated) {
  ASSERT_TRUE(fixtures::EnterPrivateNetwork());
  fixtures::RealDNSOptions o;
  o.records = {"_acme-challenge.alias.example.test. 1 IN CNAME alias.challenges.test.",
               "_acme-challenge.loop.example.test. 1 IN CNAME hop.example.test.",
               "hop.example.test. 1 IN CNAME _acme-challenge.loop.example.test."};
  auto dns = fixtures::RealDNS::Start(o);
  ASSERT_TRUE(dns) << dns.error().text();
  testing::Sim sim("cloudflare", "delegated");
  REQUIRE_SIM(sim);
  const DnsCredentials credentials{{"api_token", "cf-token"}};
  // No resolvers configured: the CNAMEs are followed through the system's resolver, as on a router.
  testing::PreCleanOptions clean;
  clean.APIBases = {{"cloudflare", sim.base()}};
  auto cleaned = testing::PreClean("cloudflare", credentials, {"alias.example.test"}, clean);
  ASSERT_TRUE(cleaned.Status) << cleaned.Status.error().text();
  EXPECT_TRUE(cleaned.Cleaned.empty());
  EXPECT_EQ(sim.State(), std::vector<std::string>{"alias.challenges.test stale-1"}) << "not ours to know";
  EXPECT_TRUE(sim.Log().empty());

  VendorOptions vo;
  vo.APIBase = sim.base();
  vo.Timeout = 5s;
  auto p = NewCloudflare(credentials, vo);
  ASSERT_TRUE(p) << p.error().text();
  auto st = (*p)->Present("alias.example.test", "t", "ka");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), (std::vector<std::string>{"alias.challenges.test " + DNS01Value("ka"),
                                                   "alias.challenges.test stale-1"}));
  st = (*p)->CleanUp("alias.example.test", "t", "ka");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sim.State(), std::vector<std::string>{"alias.challenges.test stale-1"});
  const auto log = sim.Log();
  EXPECT_FALSE(log.empty());
  for (const auto& line : log) EXPECT_EQ(line.find("example.test"), std::string::npos) << line;

  // A loop is an error before the vendor is asked anything.
  auto start = Clock::now();
  st = (*p)->Present("loop.example.test", "t", "ka");
  ASSERT_FALSE(st);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(st.error().text(),
            "cloudflare: _acme-challenge.loop.example.test 的CNAME链成环，未发布记录: _acme-challenge.loop.example.test. "
            "-> hop.example.test. -> _acme-challenge.loop.example.test.");
  EXPECT_EQ(sim.Log().size(), log.size());
}

// Where the chain ends at a name that holds the owner's own TXT records (a CNAME one label short, to the zone
// apex; or a two-step chain to a name another device shares) beside a value an interrupted order of ours left,
// the pre-clean deletes nothing and the challenge ledger's leftover step removes our value alone.
TEST(RealDNSAlias, CleanUpAtADelegatedNameKeepsTheOwnersRecords) {
  ASSERT_TRUE(fixtures::EnterPrivateNetwork());
  fixtures::RealDNSOptions o;
  o.records = {"_acme-challenge.apex.example.test. 1 IN CNAME challenges.test.",
               "_acme-challenge.two.example.test. 1 IN CNAME hop.example.test.",
               "hop.example.test. 1 IN CNAME shared.challenges.test."};
  auto dns = fixtures::RealDNS::Start(o);
  ASSERT_TRUE(dns) << dns.error().text();
  const std::string data = (*dns)->Dir() + "/ledger";
  std::filesystem::create_directories(data);
  struct Case {
    const char* provider;
    DnsCredentials credentials;
    const char* domain;
    const char* end;
  } cases[] = {
      {"cloudflare", {{"api_token", "cf-token"}}, "apex.example.test", "challenges.test"},
      {"cloudflare", {{"api_token", "cf-token"}}, "two.example.test", "shared.challenges.test"},
      {"volcengine", {{"access_key", "volc-ak"}, {"secret_key", "volc-sk"}}, "apex.example.test", "challenges.test"},
      {"volcengine", {{"access_key", "volc-ak"}, {"secret_key", "volc-sk"}}, "two.example.test", "shared.challenges.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.domain);
    testing::Sim sim(c.provider, "owned");
    REQUIRE_SIM(sim);
    const auto owners = sim.State();
    ASSERT_EQ(owners.size(), 4u);
    VendorOptions vo;
    vo.APIBase = sim.base();
    vo.Timeout = 5s;
    auto p = std::string(c.provider) == "cloudflare" ? NewCloudflare(c.credentials, vo) : NewVolcengine(c.credentials, vo);
    ASSERT_TRUE(p) << p.error().text();
    // The interrupted order: listed, published, never removed.
    ChallengeLedger ledger(data + "/challenges-pending");
    ASSERT_TRUE(ledger.Remember({base::Challenge::DNS01, c.provider, c.domain, "t", "ka"}));
    auto st = (*p)->Present(c.domain, "t", "ka");
    ASSERT_TRUE(st) << st.error().text();
    const std::string ours = std::string(c.end) + " " + DNS01Value("ka");
    ASSERT_EQ(sim.State().size(), 5u);

    testing::PreCleanOptions clean;
    clean.APIBases = {{c.provider, sim.base()}};
    const size_t asked = sim.Log().size();
    auto cleaned = testing::PreClean(c.provider, c.credentials, {c.domain}, clean);
    ASSERT_TRUE(cleaned.Status) << cleaned.Status.error().text();
    EXPECT_TRUE(cleaned.Cleaned.empty());
    EXPECT_EQ(sim.Log().size(), asked) << "the vendor is not asked";
    auto all = owners;
    all.push_back(ours);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(sim.State(), all);

    EXPECT_EQ(RemoveDNS01Leftovers(ledger, c.provider, **p),
              std::vector<std::string>{"已删除中断的申请留下的TXT记录 _acme-challenge." + std::string(c.domain) + "."});
    EXPECT_EQ(sim.State(), owners);
    EXPECT_TRUE(ledger.Entries().empty());
  }
}

}  // namespace
}  // namespace acme
