// Construction from stored credentials and the credential check; nothing here touches the network.
#include <gtest/gtest.h>

#include "acme/providers/registry.h"
#include "acme/providers/httpreq.h"

namespace acme {
namespace {

std::string ErrorOf(std::string_view name, std::string_view creds) {
  auto decoded = DecodeDnsCredentials(creds);
  if (!decoded) return decoded.error().text();
  auto p = buildDNSProvider(name, *decoded, {});
  return p ? "" : p.error().text();
}

TEST(Credentials, MapDecoding) {
  EXPECT_TRUE(DecodeDnsCredentials("")->empty());
  EXPECT_TRUE(DecodeDnsCredentials("null")->empty());
  auto m = DecodeDnsCredentials(R"({"a":" x ","b":""})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a"], " x ");
  for (const char* bad : {"{", "[]", "\"s\"", R"({"region":4})", R"({"a":null})", "{} x"}) {
    auto r = DecodeDnsCredentials(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("凭证解析失败: ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string("凭证解析失败: ").size());
  }
}

TEST(Credentials, BuildOrderOfChecks) {
  // Credentials are read before the name is looked at; the check looks at the catalogue first.
  EXPECT_TRUE(ErrorOf("nope", "{").starts_with("凭证解析失败: "));
  auto v = ValidateCredentials("nope", DecodeDnsCredentials("{"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "不支持的DNS提供商: nope");
  EXPECT_EQ(ErrorOf("Cloudflare", R"({"api_token":"t"})"), "不支持的DNS提供商: Cloudflare");
  EXPECT_EQ(ErrorOf("huaweicloud", R"({"access_key_id":"a","secret_access_key":"s","region":4})").substr(0, 20),
            std::string("凭证解析失败: ").substr(0, 20));
}

TEST(Credentials, EachProviderBuildsOrRefuses) {
  struct Case {
    const char* name;
    const char* good;
    const char* bad;
  } cases[] = {
      {"alidns", R"({"access_key_id":"a","access_key_secret":"s"})", R"({"access_key_id":"a"})"},
      {"dnspod", R"({"api_token":"12,abc"})", R"({"api_token":"abc"})"},
      {"huaweicloud", R"({"access_key_id":"a","secret_access_key":"s","region":"cn-north-4"})",
       R"({"access_key_id":"a","secret_access_key":"s"})"},
      {"volcengine", R"({"access_key":"a","secret_key":"s"})", R"({"access_key":"a","secret_key":""})"},
      {"cloudflare", R"({"api_token":"t"})", R"({"auth_email":"a@b.c"})"},
      {"cloudflare", R"({"auth_email":"a@b.c","auth_key":"k"})", "{}"},
      {"godaddy", R"({"api_key":"k","api_secret":"s"})", R"({"api_key":"k"})"},
      {"cloudns", R"({"sub_auth_id":"1","auth_password":"p"})", R"({"auth_id":"1"})"},
      {"route53", R"({"access_key_id":"a","secret_access_key":"s"})", R"({"secret_access_key":"s"})"},
      {"azuredns",
       R"({"subscription_id":"s","resource_group":"r","client_id":"c","client_secret":"x","tenant_id":"t"})",
       R"({"subscription_id":"s","resource_group":"r","client_id":"c","client_secret":"x"})"},
      {"bunny", R"({"api_key":"k"})", ""},
      {"httpreq", R"({"endpoint":"https://example.com/dns"})", R"({"endpoint":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ValidateCredentials(c.name, DecodeDnsCredentials(c.good))) << c.name;
    auto bad = ValidateCredentials(c.name, DecodeDnsCredentials(c.bad));
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(bad.error().text().starts_with(std::string(c.name) + ": ")) << bad.error().text();
  }
  EXPECT_EQ(ErrorOf("httpreq", "{}"), "httpreq: endpoint无效");
  auto hw = buildDNSProvider("huaweicloud", {{"access_key_id", "a"}, {"secret_access_key", "s"}, {"region", "r"}}, {});
  ASSERT_TRUE(hw);
  EXPECT_EQ((*hw)->PropagationTimeout(), std::chrono::seconds(720));
  auto cf = buildDNSProvider("cloudflare", {{"api_token", "t"}}, {});
  EXPECT_EQ((*cf)->PropagationTimeout(), std::chrono::seconds(60));
}

TEST(Httpreq, EndpointParsingAndJoining) {
  struct Case {
    const char* endpoint;
    const char* present;  // nullptr: refused
  } cases[] = {
      {"https://example.com/dns", "https://example.com/dns/present"},
      {"https://example.com/dns/", "https://example.com/dns/present"},
      {"https://example.com", "https://example.com/present"},
      {"http://127.0.0.1:8080/a//b/./c/../dns?x=1&y=2", "http://127.0.0.1:8080/a/b/dns/present?x=1&y=2"},
      {"https://u@example.com/dns#frag", "https://u@example.com/dns/present"},
      {"/just/a/path", "/just/a/path/present"},
      {"relative/../../up", "up/present"},
      {"", nullptr},
      {":nope", nullptr},
      {"http://example.com:port/x", nullptr},
      {"http://example.com/%zz", nullptr},
      {"http://exa mple.com/", nullptr},
      {"a:b/c", "a:b/c/present"},
      {"1a:b", nullptr},
      {"http://example.com/\x01", nullptr},
  };
  for (const Case& c : cases) {
    auto u = testing::httpreqURL(c.endpoint, "present");
    if (!c.present) {
      ASSERT_FALSE(u) << c.endpoint << " -> " << *u;
      EXPECT_EQ(u.error().text(), "httpreq: endpoint无效");
    } else {
      ASSERT_TRUE(u) << c.endpoint;
      EXPECT_EQ(*u, c.present) << c.endpoint;
    }
  }
}

}  // namespace
}  // namespace acme
