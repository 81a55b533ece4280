// The connection engine's reading of requests from a client's bytes: the strict parser, the head's framing
// and Host checks, the byte limits (head, body, chunk headers and trailers, the unread bytes held), and the
// request a handler is given. Small limits let short inputs reach every one of them.
#include <cstdint>
#include <string_view>

#include "wire_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server::ListenerLimits limits;
  limits.MaxHeaderBytes = 1024;
  limits.BodyLimit = 512;
  fuzzwire::Feed(std::string_view(reinterpret_cast<const char*>(data), size), limits,
                 [](const server::Request& req, const server::RequestBody&) {
                   (void)req.HasParam("domain");
                   (void)req.Param("domain");
                 });
  return 0;
}
