// What a DNS hosting API or a notification target sends back: JSON replies, Route 53's XML, bodies quoted in
// errors, and the robots' "errcode"/"code" acknowledgements.
#include <cstdint>
#include <string>

#include "acme/providers/exchange.h"
#include "acme/providers/json_access.h"
#include "acme/providers/xml.h"
#include "notify/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::HttpResponse resp;
  resp.Status = 400;
  resp.Body.assign(reinterpret_cast<const char*>(data), size);
  if (auto j = acme::vendor::ParseReply("vendor", resp)) {
    (void)acme::vendor::Str(*j, "message");
    (void)acme::vendor::Path(*j, {"error", "message"});
  }
  (void)acme::vendor::XmlAll(resp.Body, "Value");
  (void)acme::vendor::XmlFirst(resp.Body, "Message");
  (void)acme::vendor::XmlUnescape(resp.Body);
  (void)acme::vendor::BodySnippet(resp.Body);
  resp.Status = 200;
  (void)notify::detail::ZeroCode(resp, "errcode");
  (void)notify::detail::ZeroCode(resp, "code");
  return 0;
}
