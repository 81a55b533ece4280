#include "base/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

TEST(Scrub, EchoedCredentialsAndControlBytes) {
  const std::string basic = base::Base64Encode("alice:pa55word");
  const std::vector<std::string> secrets = {"pa55word", "sk-live-0123456789", ""};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain refusal: zone not found", "plain refusal: zone not found"},
      {"证书 错误", "证书 错误"},
      // an echoing proxy: the header as it came, line breaks and all
      {"502 Bad Gateway\r\nAuthorization: Basic " + basic + "\r\nX-Key: sk-live-0123456789\r\n",
       "502 Bad Gateway  Authorization: Basic ***  X-Key: ***  "},
      {R"({"headers":{"authorization":"Bearer eyJhbGciOi.J9x_y-z/Q=="}})",
       R"({"headers":{"authorization":"Bearer ***"}})"},
      {R"({"auth":"bearer abc\/def\/123"})", R"({"auth":"bearer ***"})"},
      {"the password pa55word was wrong", "the password *** was wrong"},
      {"longest first: sk-live-0123456789", "longest first: ***"},
      {"tab\tdel\x7f" "esc\x1b[2J", "tab del esc [2J"},
      // prose that only looks like a scheme stays as it is
      {"Basic authentication required", "Basic authentication required"},
      {"WWW-Authenticate: Bearer realm", "WWW-Authenticate: Bearer realm"},
      {"Bearer authentication failed", "Bearer authentication failed"},
      {"BasicAuth Bearer", "BasicAuth Bearer"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Scrub(c.in, secrets), c.want) << c.in;
}
