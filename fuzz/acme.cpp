// What a CA sends back: problem documents and refusals that are not JSON, Retry-After values, renewal
// information, and the identifiers its orders and authorizations name.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "acme/client.h"
#include "acme/renewal_info.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  (void)acme::ParseRetryAfter(text.substr(0, 64), now);
  if (auto v = base::ParseJSON(text)) (void)acme::testing::ProblemError(0, *v);
  net::HttpResponse resp;
  resp.Status = 400;
  resp.Headers = {{"Content-Type", size % 2 ? "application/problem+json" : "text/html"}};
  resp.Body = std::string(text);
  (void)acme::testing::ReplyError(resp);
  if (auto w = acme::testing::ParseRenewalInfo(text)) (void)acme::RenewalTime(*w, text.substr(0, 32));
  (void)acme::testing::CanonicalIdentifier(std::string(text.substr(0, 64)));
  return 0;
}
