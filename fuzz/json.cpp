// JSON bodies as the API decodes them, and the configuration and credentials stored as JSON: the parser, the
// record readers, the certificate, credentials and notification target decoders, and writing a value back.
#include <cstdint>
#include <string_view>

#include "acme/dns_provider.h"
#include "base/json.h"
#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = base::ParseFirstJSON(text)) {
    (void)base::EncodeJSON(*v);
    if (auto r = base::JsonObjectReader::From(*v)) {
      (void)r->String("provider");
      (void)service::DecodeCredentials(r->Find("credentials"));
      (void)r->OptionalInt("auto_renew");
    }
  }
  (void)base::ParseJSON(text);
  (void)service::DecodeCertInput(text);
  (void)service::DecodeNotifyTarget(text);
  (void)acme::DecodeDnsCredentials(text);
  return 0;
}
