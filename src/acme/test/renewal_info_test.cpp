// Renewal information: the certificate identifier, the reading of the CA's window, and the moment picked in it.
#include "acme/renewal_info.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtures/nginx/test_cert.h"

namespace acme {
namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(CertID, WorkedExampleAndLeadingZeroOfThePositiveSerial) {
  // The example of RFC 9773, section 4.1: the serial 0x87654321 needs a zero byte to stay positive in DER.
  fixtures::CertFields want;
  want.authority_key_id = Bytes({0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                                 0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4});
  want.serial = Bytes({0x87, 0x65, 0x43, 0x21});
  auto cert = fixtures::MakeCert(want);
  // A key block before the certificate is passed over; the first certificate is the one named.
  auto id = CertID(cert.key_pem + cert.chain_pem + fixtures::MakeCert(fixtures::CertFields{}).chain_pem);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");

  want.serial = Bytes({0x01, 0x02});
  EXPECT_EQ(*CertID(fixtures::MakeCert(want).chain_pem), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AQI");

  EXPECT_FALSE(CertID(fixtures::MakeCert(fixtures::CertFields{}).chain_pem)) << "no authority key identifier";
  EXPECT_FALSE(CertID("no certificate here"));
}

TEST(RenewalInfoReply, WindowsAndWhatIsRefused) {
  struct Case {
    const char* body;
    int64_t start, end;  // 0, 0: refused
  } cases[] = {
      {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00Z"}})", 1735790400,
       1735876800},
      // fractions are dropped, offsets applied
      {R"({"suggestedWindow":{"start":"2025-01-02T06:00:00.123456+02:00","end":"2025-01-02t23:00:00-05:00"}})",
       1735790400, 1735876800},
      {R"({"suggestedWindow":{"start":"2025-01-03T04:00:00Z","end":"2025-01-02T04:00:00Z"}})", 0, 0},
      {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-02T04:00:00Z"}})", 0, 0},
      {R"({"suggestedWindow":{"start":"2025-01-02 04:00:00","end":"2025-01-03T04:00:00Z"}})", 0, 0},
      {R"({"suggestedWindow":{"start":"2025-13-02T04:00:00Z","end":"2026-01-03T04:00:00Z"}})", 0, 0},
      {R"({"suggestedWindow":{"start":"2025-01-02T04:00:00","end":"2025-01-03T04:00:00Z"}})", 0, 0},
      {R"({"suggestedWindow":{"start":1735790400,"end":1735876800}})", 0, 0},
      {R"({"window":{}})", 0, 0},
      {R"(not json)", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = testing::ParseRenewalInfo(c.body);
    if (c.start == 0) {
      EXPECT_FALSE(w);
      continue;
    }
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->Start, c.start);
    EXPECT_EQ(w->End, c.end);
  }
  auto w = testing::ParseRenewalInfo(
      R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00Z"},"explanationURL":"https://ca.test/why"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ExplanationURL, "https://ca.test/why");
}

TEST(RenewalTime, SameMomentEveryTimeAndSpreadOverTheWindow) {
  RenewalWindow w;
  w.Start = 1'800'000'000;
  w.End = w.Start + 86400;
  std::set<int64_t> seen;
  int first_half = 0;
  for (int i = 0; i < 400; ++i) {
    std::string id = "aYhba4dGQEHhs3uEe6CuLN4ByNQ." + std::to_string(i);
    int64_t t = RenewalTime(w, id);
    ASSERT_GE(t, w.Start);
    ASSERT_LE(t, w.End);
    EXPECT_EQ(RenewalTime(w, id), t);
    seen.insert(t);
    if (t < w.Start + 43200) ++first_half;
  }
  EXPECT_GT(seen.size(), 390u);
  EXPECT_GT(first_half, 140) << "a fair spread puts about half in each half";
  EXPECT_LT(first_half, 260);
}

}  // namespace
}  // namespace acme
