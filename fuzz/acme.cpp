// What a CA sends back: problem documents, Retry-After values, reply bodies as JSON.
#include <chrono>
#include <string_view>

#include "acme/client.h"
#include "base/json.h"

int FuzzOne(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  (void)acme::ParseRetryAfter(text.substr(0, 64), now);
  if (auto v = base::ParseJSON(text)) (void)acme::testing::ProblemError(0, *v);
  return 0;
}
