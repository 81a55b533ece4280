// A proxy in front of the DNS API that answers an error quoting the request back (as proxy error pages and
// debug frameworks do): the provider's error text, which becomes the reply, last_error and the log row,
// quotes the body but never the credentials the request carried, and stays one line; so does the stale-record
// clean-up's.
#include <gtest/gtest.h>

#include "acme/providers/preclean.h"
#include "acme/providers/registry.h"
#include "base/base64.h"
#include "fixtures/dns-sims/sim_fixture.h"
#include "net/test/test_http_server.h"

namespace acme {
namespace {

TEST(EchoedCredentials, NeverReachTheErrorText) {
  testhttp::TestServer proxy([](const testhttp::SeenRequest& req, testhttp::ServerReply& res) {
    res.Status = 502;
    res.Headers = {{"Content-Type", "text/plain"}};
    res.Body = "proxy error\r\n" + req.method + " " + req.target + "\r\nAuthorization: " +
               req.header("Authorization") + "\r\nAccessKey: " + req.header("AccessKey") + "\r\n\r\n" + req.body;
  });
  struct Case {
    std::string provider, env, creds;
    std::vector<std::string> secrets;  // what must not appear
  } cases[] = {
      {"httpreq", "",
       R"({"endpoint":")" + proxy.url("/dns") + R"(","username":"alice","password":"hunter2-pw"})",
       {"hunter2-pw", base::Base64Encode("alice:hunter2-pw")}},
      {"cloudflare", "CLOUDFLARE_API_BASE", R"({"api_token":"cf-tok-1234567890abcdef"})", {"cf-tok-1234567890abcdef"}},
      {"godaddy", "GODADDY_API_BASE", R"({"api_key":"gd-key","api_secret":"gd-secret-98765"})", {"gd-secret-98765"}},
      {"bunny", "BUNNY_API_BASE", R"({"api_key":"bunny-key-0c7f2e91"})", {"bunny-key-0c7f2e91"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    cfg::Outgoing outgoing;
    if (!c.env.empty()) outgoing.BaseAddresses[c.env] = proxy.url("");
    outgoing.DNSResolvers = testing::LoopbackResolvers();  // the challenge name's CNAME lookups stay local
    auto p = buildDNSProvider(c.provider, DecodeDnsCredentials(c.creds).value(), outgoing);
    ASSERT_TRUE(p) << p.error().text();
    auto st = (*p)->Present("example.com", "tok", "tok.thumb");
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    EXPECT_NE(text.find("proxy error"), std::string::npos) << text;  // the body is still quoted
    for (const std::string& secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    // The stale-record clean-up before an order talks to the same API with the same credentials.
    if (c.provider != "cloudflare") continue;
    auto cleaned = PreClean(c.provider, DecodeDnsCredentials(c.creds), {"example.com"}, outgoing).Status;
    ASSERT_FALSE(cleaned);
    const std::string clean_text = cleaned.error().text();
    EXPECT_NE(clean_text.find("proxy error"), std::string::npos) << clean_text;
    for (const std::string& secret : c.secrets) EXPECT_EQ(clean_text.find(secret), std::string::npos) << clean_text;
    EXPECT_EQ(clean_text.find_first_of("\r\n"), std::string::npos) << clean_text;
  }
}

}  // namespace
}  // namespace acme
