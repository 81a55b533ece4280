// What an HTTP server sends back to the client (the CA, the vendors' APIs, the notification targets): the
// status line and head, the framing (Content-Length, chunked with extensions and trailers, a body to the end
// of the connection, replies to HEAD) and interim 1xx replies before the final one.
#include <cstdint>
#include <string_view>

#include "net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  for (bool head : {false, true}) {
    if (auto resp = net::testing::ReadReply(wire, head)) {
      (void)resp->Header("Content-Type");
      (void)resp->Header("Retry-After");
    }
  }
  return 0;
}
