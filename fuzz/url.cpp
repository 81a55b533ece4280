// Addresses and header lists from outside: URLs a user or a CA gives (the directory, order and challenge
// addresses, a notification target's), percent coding, and query parameters and header lookups as the API
// reads them.
#include <cstdint>
#include <string_view>

#include "net/headers.h"
#include "net/url.h"
#include "server/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = net::ParseURL(text)) (void)net::PercentEncode(u->Host);
  (void)net::ParseHTTPURL(text);
  (void)net::HostOf(text);
  (void)net::PercentDecode(text, true);
  (void)net::PercentEncode(net::PercentDecode(text));
  // The same bytes as a query string and as header lines "name: value".
  server::Request req;
  req.Query = std::string(text);
  (void)req.Param(req.Query.substr(0, req.Query.find('=')));
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = line.find(':');
    req.Headers.emplace_back(std::string(line.substr(0, colon)),
                             colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  if (!req.Headers.empty()) {
    (void)req.Headers.Get(req.Headers.back().first);
    // A copy: the name Set is given must not point into the list it changes.
    const std::string name = req.Headers.front().first;
    req.Headers.Set(name, "x");
  }
  return 0;
}
