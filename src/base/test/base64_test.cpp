#include "base/base64.h"

#include <gtest/gtest.h>

TEST(Base64, RoundTripsBothAlphabets) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xfb\xff\xfe"}) {
    EXPECT_EQ(*base::Base64Decode(base::Base64Encode(s)), s);
    EXPECT_EQ(*base::Base64URLDecode(base::Base64URLEncode(s)), s);
  }
  EXPECT_EQ(base::Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base::Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Base64, ErrorsNameTheFirstBadByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc!", "illegal base64 data at input byte 3"},
      {"abc", "illegal base64 data at input byte 0"},
      {"ab=", "illegal base64 data at input byte 3"},
      {"a===", "illegal base64 data at input byte 1"},
      {"ab==x", "illegal base64 data at input byte 4"},
      {"ab=c", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = base::Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
  EXPECT_EQ(*base::Base64Decode("Zm9v\r\n"), "foo");
  EXPECT_EQ(base::Base64URLDecode("ab=").error().text(), "illegal base64 data at input byte 2");
}
