#include "acme/providers/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "base/crypto.h"
#include "base/time.h"
#include "net/http_client.h"

namespace acme::vendor {

std::string Sha256Hex(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

static std::string FormatNow(const char* fmt) {
  std::time_t t = static_cast<std::time_t>(base::UnixNow());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string BasicISODate() { return FormatNow("%Y%m%dT%H%M%SZ"); }
std::string ExtendedISODate() { return FormatNow("%Y-%m-%dT%H:%M:%SZ"); }

std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += net::PercentEncode(k) + "=" + net::PercentEncode(v);
  }
  return out;
}

std::string HostOf(const std::string& base) { return net::HostOf(base); }

}  // namespace acme::vendor
