// What a DNS hosting API sends back: JSON replies, XML replies, bodies quoted in errors.
#include <string>

#include "acme/providers/exchange.h"
#include "acme/providers/json_access.h"
#include "acme/providers/xml.h"

int FuzzOne(const uint8_t* data, size_t size) {
  net::HttpResponse resp;
  resp.status = 400;
  resp.body.assign(reinterpret_cast<const char*>(data), size);
  if (auto j = acme::vendor::ParseReply("vendor", resp)) {
    (void)acme::vendor::Str(*j, "message");
    (void)acme::vendor::Path(*j, {"error", "message"});
  }
  (void)acme::vendor::XmlAll(resp.body, "Value");
  (void)acme::vendor::XmlFirst(resp.body, "Message");
  (void)acme::vendor::XmlUnescape(resp.body);
  (void)acme::vendor::BodySnippet(resp.body);
  return 0;
}
