#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Text, DurationsReadLikeTheRequestLog) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(153200), "153.2µs"},
      {nanoseconds(1500000), "1.5ms"},
      {nanoseconds(1000000), "1ms"},
      {seconds(2), "2s"},
      {milliseconds(62500), "1m2.5s"},
      {hours(1), "1h0m0s"},
      {nanoseconds(1234567891), "1.234567891s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

TEST(Text, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(base::Quote("example.com"), "\"example.com\"");
  EXPECT_EQ(base::Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(base::Quote("域名"), "\"域名\"");
  EXPECT_EQ(base::Quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
}

TEST(Text, TrimLowerAndIntegers) {
  EXPECT_EQ(base::TrimSpace(" \t\r\nGWID=x \xE3\x80\x80"), "GWID=x");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_EQ(base::ToLowerASCII("HTTP01"), "http01");
  EXPECT_EQ(base::ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(base::ParseInt64("+42"), 42);
  for (const char* bad : {"", "-", "9223372036854775808", "1x", " 1", "0x10"}) {
    EXPECT_FALSE(base::ParseInt64(bad).has_value()) << bad;
  }
}

TEST(Text, IPAddressTest) {
  for (const char* ip : {"1.2.3.4", "::1", "2001:db8::1"}) EXPECT_TRUE(base::IsIPAddress(ip)) << ip;
  for (const char* not_ip : {"fe80::1%eth0", "1.2.3", "example.com", "*.a.com", " 1.2.3.4", "1.2.3.04"}) {
    EXPECT_FALSE(base::IsIPAddress(not_ip)) << not_ip;
  }
  EXPECT_EQ(base::FormatUTC(0), "1970-01-01 00:00:00");
  EXPECT_EQ(base::FormatUTC(1767225599), "2025-12-31 23:59:59");
}

TEST(Text, RedactURLAndClip) {
  struct Case {
    std::string in, want;
  } urls[] = {
      {"https://u:p@host.example/a/b?token=1#f", "https://host.example/a/b"},
      {"http://host:8080/x?y", "http://host:8080/x"},
      {"https://host.example/path@x", "https://host.example/path@x"},
      {"https://a@b@host/p", "https://host/p"},
      {"host/only", "host/only"},
  };
  for (const auto& tc : urls) EXPECT_EQ(base::RedactURL(tc.in), tc.want) << tc.in;
  EXPECT_EQ(base::Clip("short"), "short");
  EXPECT_EQ(base::Clip(std::string(1000, 'a')), std::string(base::kQuotedBodyMax, 'a') + "…");
  // Never splits a character: "é" is two bytes, a cut at an odd byte backs off by one.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_EQ(base::Clip(accents, 5), "éé…");
  EXPECT_EQ(base::Clip(accents, 5, "..."), "éé...");  // the vendors' and the CA's snippets mark the cut so
}
