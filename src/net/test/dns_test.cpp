#include "net/dns.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/pebble/fake_dns.h"

namespace net {
namespace {

DnsOptions At(const fixtures::FakeDNS& dns) {
  DnsOptions o;
  o.Servers = {dns.Address()};
  o.Timeout = std::chrono::milliseconds(2000);
  return o;
}

TEST(Dns, Fqdn) {
  EXPECT_EQ(Fqdn("Example.COM"), "example.com.");
  EXPECT_EQ(Fqdn("example.com."), "example.com.");
  EXPECT_EQ(Fqdn(""), ".");
}

TEST(Dns, TXTRecordsJoinTheirStringsAndMissingNamesAreEmpty) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("test. 60 IN SOA ns.test. admin.test. 1 60 60 60 60");
  dns.Add("_acme-challenge.a.test. 60 IN TXT \"first\"");
  dns.Add("_acme-challenge.a.test. 60 IN TXT \"two \" \"parts\"");
  dns.Add("www.a.test. 60 IN A 192.0.2.1");

  auto txt = LookupTXT("_acme-challenge.A.test", At(dns));
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_EQ(*txt, (std::vector<std::string>{"first", "two parts"}));

  auto none = LookupTXT("nothing.a.test.", At(dns));  // NXDOMAIN
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto nodata = LookupTXT("www.a.test.", At(dns));  // name exists, no TXT
  ASSERT_TRUE(nodata);
  EXPECT_TRUE(nodata->empty());
}

TEST(Dns, CNAMEOnlyForTheNameItself) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("_acme-challenge.a.test. 60 IN CNAME Target.Other.test.");
  auto target = LookupCNAME("_acme-challenge.a.test", At(dns));
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, "target.other.test.");
  auto none = LookupCNAME("plain.a.test", At(dns));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(Dns, CNAMEChainEndsAtItsLastNameOrSaysWhyNot) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("_acme-challenge.a.test. 60 IN CNAME hop.b.test.");
  dns.Add("hop.b.test. 60 IN CNAME end.c.test.");
  dns.Add("loop.test. 60 IN CNAME back.test.");
  dns.Add("back.test. 60 IN CNAME loop.test.");
  for (int i = 0; i < 3; ++i) {
    dns.Add("l" + std::to_string(i) + ".test. 60 IN CNAME l" + std::to_string(i + 1) + ".test.");
  }
  struct Case {
    const char* name;
    int steps;
    CNAMEEnd end;
    std::string text;
  } cases[] = {
      {"plain.a.test", kMaxCNAMESteps, CNAMEEnd::Resolved, "plain.a.test."},
      {"_acme-challenge.A.test", kMaxCNAMESteps, CNAMEEnd::Resolved,
       "_acme-challenge.a.test. -> hop.b.test. -> end.c.test."},
      {"loop.test", kMaxCNAMESteps, CNAMEEnd::Loop, "loop.test. -> back.test. -> loop.test."},
      {"l0.test", 3, CNAMEEnd::TooLong, "l0.test. -> l1.test. -> l2.test. -> l3.test."},
      {"l0.test", 4, CNAMEEnd::Resolved, "l0.test. -> l1.test. -> l2.test. -> l3.test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.steps));
    auto chain = FollowCNAMEs(c.name, At(dns), c.steps);
    EXPECT_EQ(chain.End, c.end);
    EXPECT_EQ(ChainText(chain), c.text);
  }
  dns.SetSilent(true);
  DnsOptions quick = At(dns);
  quick.Timeout = std::chrono::milliseconds(200);
  auto failed = FollowCNAMEs("_acme-challenge.a.test", quick);
  EXPECT_EQ(failed.End, CNAMEEnd::LookupFailed);
  EXPECT_EQ(failed.Last(), "_acme-challenge.a.test.");
}

TEST(Dns, ZoneFromSOAInAnswerOrAuthority) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add("a.test. 60 IN SOA ns1.a.test. admin.a.test. 1 60 60 60 60");
  dns.Add("a.test. 60 IN NS ns1.a.test.");
  dns.Add("a.test. 60 IN NS ns2.a.test.");
  auto zone = FindZone("_acme-challenge.deep.a.test.", At(dns));
  ASSERT_TRUE(zone) << zone.error().text();
  EXPECT_EQ(*zone, "a.test.");
  auto ns = LookupNS(*zone, At(dns));
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, (std::vector<std::string>{"ns1.a.test.", "ns2.a.test."}));
}

TEST(Dns, RecursionFlagFollowsTheOption) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  auto o = At(dns);
  ASSERT_TRUE(LookupTXT("x.test", o));
  o.Recursion = false;
  ASSERT_TRUE(LookupTXT("x.test", o));
  auto qs = dns.Questions();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].type, "TXT");
  EXPECT_TRUE(qs[0].recursion_desired);
  EXPECT_FALSE(qs[1].recursion_desired);
}

TEST(Dns, SilentServerTimesOutWithinTheLimitAndTheNextServerAnswers) {
  fixtures::FakeDNS silent, good;
  ASSERT_TRUE(silent.Ok() && good.Ok());
  silent.SetSilent(true);
  good.Add("t.test. 60 IN TXT \"ok\"");
  DnsOptions o;
  o.Servers = {silent.Address()};
  o.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = LookupTXT("t.test", o);
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kTimedOut)) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("lookup t.test. TXT: ", 0), 0u) << r.error().text();
  EXPECT_LT(spent, std::chrono::milliseconds(1500));

  o.Servers.push_back(good.Address());
  auto second = LookupTXT("t.test", o);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, std::vector<std::string>{"ok"});
}

TEST(Dns, BadServerAddresses) {
  for (const char* server : {"127.0.0.1:99999", "127.0.0.1:x", "[::1", ""}) {
    DnsOptions o;
    o.Servers = {server};
    EXPECT_FALSE(LookupTXT("a.test", o)) << server;
  }
}

}  // namespace
}  // namespace net
