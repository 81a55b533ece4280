#include "acme/solvers.h"

#include <gtest/gtest.h>

#include <thread>

#include "acme/client.h"
#include "fixtures/pebble/fake_dns.h"

namespace acme {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FixedProvider : public DnsProvider {
 public:
  FixedProvider(seconds timeout, seconds interval) : timeout_(timeout), interval_(interval) {}
  base::Status Present(const std::string&, const std::string&, const std::string&) override { return {}; }
  base::Status CleanUp(const std::string&, const std::string&, const std::string&) override { return {}; }
  seconds PropagationTimeout() const override { return timeout_; }
  seconds PollingInterval() const override { return interval_; }

 private:
  seconds timeout_, interval_;
};

std::string TXT(const std::string& domain, const std::string& key_auth) {
  return ChallengeFQDN(domain) + " 60 IN TXT \"" + DNS01Value(key_auth) + "\"";
}

TEST(Propagation, EveryConfiguredServerMustShowTheValueAtTheEndOfTheCNAMEChain) {
  fixtures::FakeDNS a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  for (auto* s : {&a, &b}) s->Add("_acme-challenge.a.test. 60 IN CNAME delegated.other.test.");
  a.Add("delegated.other.test. 60 IN TXT \"v1\"");
  PropagationOptions o;
  o.Resolvers = {a.Address(), b.Address()};
  o.QueryTimeout = milliseconds(2000);
  auto st = testing::CheckDNSPropagation("_acme-challenge.a.test.", "v1", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "NS " + b.Address() +
                                   " did not return the expected TXT record [fqdn: delegated.other.test., value: v1]");
  b.Add("delegated.other.test. 60 IN TXT \"v1\"");
  EXPECT_TRUE(testing::CheckDNSPropagation("_acme-challenge.a.test.", "v1", o));
}

TEST(DNS01Solver, SlowPublisherSleepsBeforeEveryCheckAndAsksTheResolversToo) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  dns.Add(TXT("a.test", "tok.thumb"));
  FixedProvider provider(seconds(720), seconds(2));
  PropagationOptions o;
  o.Resolvers = {dns.Address()};
  o.PreCheckSleep = seconds(310);
  o.CheckRecursive = true;
  std::vector<std::pair<milliseconds, size_t>> sleeps;  // duration, questions seen before it
  DNS01Solver solver(provider, o, [&](milliseconds d) { sleeps.emplace_back(d, dns.Questions().size()); });
  ASSERT_TRUE(solver.Wait("a.test", "tok.thumb", std::chrono::steady_clock::now()));
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].first, seconds(310));
  EXPECT_EQ(sleeps[0].second, 0u) << "the sleep comes before the first query";
  size_t txt = 0;
  for (const auto& q : dns.Questions()) txt += q.type == "TXT";
  EXPECT_EQ(txt, 2u) << "once as recursive resolver, once as authoritative";
}

TEST(DNS01Solver, GivesUpAtThePropagationTimeout) {
  fixtures::FakeDNS dns;
  ASSERT_TRUE(dns.Ok());
  FixedProvider provider(seconds(1), seconds(1));
  PropagationOptions o;
  o.Resolvers = {dns.Address()};
  std::vector<milliseconds> sleeps;
  DNS01Solver solver(provider, o, [&](milliseconds d) {
    sleeps.push_back(d);
    std::this_thread::sleep_for(d);
  });
  auto st = solver.Wait("a.test", "tok.thumb", std::chrono::steady_clock::now());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("propagation: time limit exceeded: last error: NS " + dns.Address() +
                                            " did not return the expected TXT record [fqdn: _acme-challenge.a.test., value: "))
      << st.error().text();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], milliseconds(900));
  EXPECT_LE(sleeps[0], milliseconds(1001));
  EXPECT_EQ(dns.Questions().size(), 4u) << "a check at once and one at the deadline (CNAME, then TXT)";
}

TEST(HTTP01Solver, WaitsOutTheRestOfTheDelay) {
  std::vector<milliseconds> sleeps;
  HTTP01Solver solver(webrootProvider("/nonexistent"), seconds(2), [&](milliseconds d) { sleeps.push_back(d); });
  ASSERT_TRUE(solver.Wait("a.test", "k", std::chrono::steady_clock::now() - milliseconds(500)));
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GT(sleeps[0], milliseconds(1400));
  EXPECT_LE(sleeps[0], milliseconds(1500));
  ASSERT_TRUE(solver.Wait("a.test", "k", std::chrono::steady_clock::now() - seconds(3)));
  EXPECT_EQ(sleeps.size(), 1u) << "no wait once the delay has passed";
}

TEST(RetryAfter, SecondsOrHTTPDate) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("3", now), seconds(3));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), seconds(0));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", now), seconds(30));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), seconds(0));
  for (const char* bad : {"", "-1", "soon", "1.5"}) EXPECT_EQ(ParseRetryAfter(bad, now), milliseconds(-1)) << bad;
  // Dates far beyond the clock's range clamp like a huge number of seconds instead of overflowing.
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), seconds(86400LL * 365));
}

TEST(Problem, TypeDetailAndSubproblems) {
  auto doc = base::OrderedJson::parse(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier",
    "detail":"some names refused","subproblems":[{"type":"urn:ietf:params:acme:error:caa",
    "detail":"CAA forbids","identifier":{"type":"dns","value":"b.test"}}]})");
  auto err = testing::ProblemError(400, doc);
  EXPECT_EQ(err.text(),
            "acme: error: 400 :: urn:ietf:params:acme:error:rejectedIdentifier :: some names refused, b.test: "
            "urn:ietf:params:acme:error:caa :: CAA forbids");
  auto missing = testing::ProblemError(400, base::OrderedJson::parse(
                                       R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"x"})"));
  EXPECT_TRUE(base::Is(missing, kAccountDoesNotExist));
  auto embedded = testing::ProblemError(0, base::OrderedJson::parse(
                                      R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"d","status":403})"));
  EXPECT_EQ(embedded.text(), "acme: error: 403 :: urn:ietf:params:acme:error:unauthorized :: d");
}

TEST(Problem, NonJSONReplyGivesStatusAndCleanedSnippet) {
  struct Case {
    int status;
    std::string type, body, want;
  } cases[] = {
      {502, "text/html",
       "<html><head><title>502 Bad Gateway</title></head>\r\n<body>\n<h1>502 Bad Gateway</h1>"
       "<hr><center>nginx</center></body></html>",
       "acme: error: 502 :: non-JSON reply (text/html) :: 502 Bad Gateway 502 Bad Gateway nginx"},
      {503, "", "", "acme: error: 503 :: non-JSON reply :: empty body"},
      {403, "text/plain", "Tom &amp; Jerry\x01 say &lt;no&gt;",
       "acme: error: 403 :: non-JSON reply (text/plain) :: Tom & Jerry say <no>"},
  };
  for (const auto& c : cases) {
    net::HttpResponse resp;
    resp.Status = c.status;
    if (!c.type.empty()) resp.Headers.emplace_back("Content-Type", c.type);
    resp.Body = c.body;
    EXPECT_EQ(testing::ReplyError(resp).text(), c.want);
  }
  // A long page is cut to a line, on a character boundary.
  net::HttpResponse big;
  big.Status = 500;
  for (int i = 0; i < 200; ++i) big.Body += "错";
  std::string text = testing::ReplyError(big).text();
  EXPECT_LT(text.size(), 260u);
  EXPECT_TRUE(text.ends_with("错...")) << text;
  // A problem document still reads as one.
  net::HttpResponse problem;
  problem.Status = 400;
  problem.Body = R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})";
  EXPECT_EQ(testing::ReplyError(problem).text(), "acme: error: 400 :: urn:ietf:params:acme:error:malformed :: bad");
}

TEST(Identifiers, IPAddressesInCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"Example.com", "Example.com"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not an IP identifier
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(testing::CanonicalIdentifier(in), want) << in;
}

}  // namespace
}  // namespace acme
