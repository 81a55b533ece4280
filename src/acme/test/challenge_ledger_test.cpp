#include "acme/challenge_ledger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"
#include "cfg/config.h"

namespace acme {
namespace {

struct RecordingProvider : DnsProvider {
  std::vector<std::string> published;
  bool refuse_cleanup = false;
  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    published.push_back(domain + " " + key_auth);
    return {};
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    if (refuse_cleanup) return base::Fail("cloudflare: HTTP 500: busy");
    std::erase(published, domain + " " + key_auth);
    return {};
  }
};

struct ProviderSolver : Solver {
  explicit ProviderSolver(DnsProvider& p) : p(p) {}
  std::string Type() const override { return "dns-01"; }
  base::Status Present(const std::string& d, const std::string& t, const std::string& k) override { return p.Present(d, t, k); }
  base::Status CleanUp(const std::string& d, const std::string& t, const std::string& k) override { return p.CleanUp(d, t, k); }
  base::Status Wait(const std::string&, const std::string&, std::chrono::steady_clock::time_point) override { return {}; }
  DnsProvider& p;
};

// What an order publishes is listed before it is published; what a killed order left is removed by the next
// order through the same provider, and HTTP-01 token files at start, never a file that is not listed.
TEST(ChallengeLedger, LeftoversOfAKilledOrderAreRemovedAndNothingElse) {
  char tmpl[] = "/tmp/ledger-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  cfg::Config cfg;
  cfg.DataDir = dir;
  ChallengeLedger ledger(cfg.ChallengeLedgerPath());
  RecordingProvider dns;
  ProviderSolver inner(dns);
  RememberingSolver solver(inner, ledger, "", "cloudflare");
  ASSERT_TRUE(solver.Present("a.example", "tok1", "ka1"));
  ASSERT_TRUE(solver.Present("b.example", "tok2", "ka2"));
  ASSERT_TRUE(solver.CleanUp("b.example", "tok2", "ka2"));
  // Killed here: a.example's record stays published and listed.
  EXPECT_EQ(dns.published, std::vector<std::string>{"a.example ka1"});
  EXPECT_TRUE(RemoveDNS01Leftovers(ledger, "alidns", dns).empty());  // another provider's order leaves it
  auto done = RemoveDNS01Leftovers(ledger, "cloudflare", dns);
  EXPECT_EQ(done, std::vector<std::string>{"已删除中断的申请留下的TXT记录 _acme-challenge.a.example."});
  EXPECT_TRUE(dns.published.empty());
  EXPECT_TRUE(ledger.Entries().empty());
  EXPECT_FALSE(base::PathExists(cfg.ChallengeLedgerPath()));
  // A removal that fails is tried once and its row names the record, which stays for the owner to delete.
  ASSERT_TRUE(solver.Present("c.example", "tok3", "ka3"));
  dns.refuse_cleanup = true;
  EXPECT_EQ(RemoveDNS01Leftovers(ledger, "cloudflare", dns),
            std::vector<std::string>{"删除中断的申请留下的TXT记录 _acme-challenge.c.example. 失败: cloudflare: HTTP 500: busy"});
  EXPECT_EQ(dns.published, std::vector<std::string>{"c.example ka3"});
  EXPECT_TRUE(ledger.Entries().empty());

  const std::string challenge_dir = dir + "/www/.well-known/acme-challenge";
  ASSERT_TRUE(base::MakeDirs(challenge_dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(challenge_dir + "/tokenA", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(challenge_dir + "/theirs", "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/elsewhere", "x", 0644));
  ASSERT_TRUE(ledger.Remember({base::Challenge::HTTP01, "", "", challenge_dir + "/tokenA", ""}));
  // Not a challenge file: never removed.
  ASSERT_TRUE(ledger.Remember({base::Challenge::HTTP01, "", "", dir + "/elsewhere", ""}));
  EXPECT_EQ(RemoveHTTP01Leftovers(ledger), 1);
  EXPECT_FALSE(base::PathExists(challenge_dir + "/tokenA"));
  EXPECT_TRUE(base::PathExists(challenge_dir + "/theirs"));
  EXPECT_TRUE(base::PathExists(dir + "/elsewhere"));
  EXPECT_TRUE(ledger.Entries().empty());
  std::filesystem::remove_all(dir);
}

// A ledger that cannot be written (a directory in its place) stops the order before anything is published.
TEST(ChallengeLedger, NothingIsPublishedThatCannotBeListed) {
  char tmpl[] = "/tmp/ledger-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  cfg::Config cfg;
  cfg.DataDir = dir;
  ASSERT_TRUE(base::MakeDirs(cfg.ChallengeLedgerPath() + "/in-the-way", 0700));
  ChallengeLedger ledger(cfg.ChallengeLedgerPath());
  RecordingProvider dns;
  ProviderSolver inner(dns);
  RememberingSolver solver(inner, ledger, "", "cloudflare");
  auto st = solver.Present("a.example", "tok1", "ka1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kLedgerUnwritable));
  EXPECT_EQ(st.error().text(), "记录验证信息失败: rename " + cfg.ChallengeLedgerPath() + ": is a directory");
  EXPECT_TRUE(dns.published.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace acme
