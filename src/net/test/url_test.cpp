#include "net/url.h"

#include <gtest/gtest.h>

#include "net/headers.h"

namespace {

TEST(URL, PartsAndWhatIsRefused) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port, host_port, target;
  } cases[] = {
      {"https://u:p@Host.example:8443/a/b?x=1#f", true, "Host.example", "8443", "Host.example:8443", "/a/b?x=1"},
      {"http://[::1]:8080?q", true, "::1", "8080", "[::1]:8080", "/?q"},
      {"http://h", true, "h", "", "h", "/"},
      {"example.com/path", true, "", "", "", "/example.com/path"},
      {"http://h/a b\x01", false},
      {"http://h/%zz", false},
      {"http://[::1/x", false},
      {"http://h:8o/", false},
      {"http://h<x>/", false},
      {":no-scheme", false},
      {"a:b/c", true, "", "", "", "/b/c"},
      {"ex:ample/x", true},
  };
  for (const auto& tc : cases) {
    auto u = net::ParseURL(tc.in);
    ASSERT_EQ(bool(u), tc.ok) << tc.in;
    if (!u || (tc.host_port.empty() && tc.target.empty())) continue;
    EXPECT_EQ(u->Host, tc.host) << tc.in;
    EXPECT_EQ(u->Port, tc.port) << tc.in;
    EXPECT_EQ(u->HostPort(), tc.host_port) << tc.in;
    EXPECT_EQ(u->Target(), tc.target) << tc.in;
    EXPECT_EQ(u->String(), tc.in) << "written out again";
  }
}

TEST(URL, HTTPURLsForRequests) {
  struct Case {
    std::string in, error, port;
  } cases[] = {
      {"HTTPS://h/x", "", "443"},
      {"http://h/x", "", "80"},
      {"ftp://h/x", "unsupported protocol scheme"},
      {"/relative", "unsupported protocol scheme"},
      {"http:///x", "no host in request URL"},
      {"http://u@/x", "no host in request URL"},
      {"http://h:/x", "invalid port in request URL"},
      {"http://h:65536/x", "invalid port in request URL"},
      {"http://h:123456/x", "invalid port in request URL"},
  };
  for (const auto& tc : cases) {
    auto u = net::ParseHTTPURL(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(u) << tc.in << ": " << u.error().text();
      EXPECT_EQ(u->PortOrDefault(), tc.port);
    } else {
      ASSERT_FALSE(u) << tc.in;
      EXPECT_EQ(u.error().text(), tc.error) << tc.in;
    }
  }
  EXPECT_EQ(net::HostOf("http://user:pw@h:8080?x"), "h:8080");
  EXPECT_EQ(net::HostOf("no scheme"), "");
}

TEST(URL, PercentCodec) {
  EXPECT_EQ(net::PercentEncode("_acme-challenge.example.com"), "_acme-challenge.example.com");
  EXPECT_EQ(net::PercentEncode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(net::PercentEncode("id/../x"), "id%2F..%2Fx");
  EXPECT_EQ(net::PercentDecode(net::PercentEncode("a b&c=d/é")), "a b&c=d/é");
  // Malformed escapes stay as written; '+' is a space only in form values.
  EXPECT_EQ(net::PercentDecode("%4a%4A%zz%4+%"), "JJ%zz%4+%");
  EXPECT_EQ(net::PercentDecode("a+b%2B", true), "a b+");
}

TEST(Headers, LookupIgnoresCase) {
  net::Headers h{{"Content-Type", "a"}, {"X-Two", "1"}, {"x-two", "2"}};
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Get("X-TWO"), "1");
  EXPECT_EQ(h.Get("absent"), "");
  EXPECT_FALSE(h.Has("absent"));
  h.Set("x-Two", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"x-Two", "3"}));
}

}  // namespace
