// JSON bodies as the API decodes them: the parser, the record readers and writing the value back.
#include <string_view>

#include "base/json.h"
#include "service/service.h"

int FuzzOne(const uint8_t* data, size_t size) {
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
  return 0;
}
