// DNS replies in wire form, as the propagation check reads them.
#include <string_view>

#include "net/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  (void)net::testing::TXTFromWire(wire, "_acme-challenge.example.com");
  return 0;
}
