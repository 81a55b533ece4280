#include "acme/renewal_info.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "acme/client.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/owned.h"
#include "base/text.h"
#include "base/time.h"
#include "net/http_client.h"

namespace acme {
namespace {


// Digits at text[pos, pos+n) as a number, or -1.
int Digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

base::Result<std::string> CertID(std::string_view pem) {
  base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail("certificate identifier: out of memory");
  // Reads the first CERTIFICATE block, passing over blocks of other types.
  base::Owned<X509, X509_free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return base::Fail("certificate identifier: no certificate");
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  if (aki == nullptr || ASN1_STRING_length(aki) <= 0)
    return base::Fail("certificate identifier: no authority key identifier");
  // The serial's DER encoding without its tag and length: the content octets, sign byte included.
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &der);
  if (len < 3) {
    OPENSSL_free(der);
    return base::Fail("certificate identifier: unreadable serial number");
  }
  size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7f;
  std::string serial;
  if (header < static_cast<size_t>(len)) serial.assign(reinterpret_cast<const char*>(der) + header, len - header);
  OPENSSL_free(der);
  if (serial.empty()) return base::Fail("certificate identifier: unreadable serial number");
  std::string key_id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                     static_cast<size_t>(ASN1_STRING_length(aki)));
  return base::Base64URLEncode(key_id) + "." + base::Base64URLEncode(serial);
}

namespace {

// RFC 3339 date-time ("2025-01-02T04:00:00Z", fractions and offsets allowed) as Unix seconds.
base::Result<int64_t> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return base::Fail("not an RFC 3339 time: " + base::Quote(text)); };
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return bad();
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hh = Digits(text, pos + 1, 2), mm = Digits(text, pos + 4, 2);
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || pos + 3 >= text.size() || text[pos + 3] != ':') return bad();
    offset = (hh * 3600 + mm * 60) * (text[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace

namespace testing {

base::Result<RenewalWindow> ParseRenewalInfo(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v) return base::FailWrap("renewal information", v.error());
  if (!v->is_object() || !v->contains("suggestedWindow") || !(*v)["suggestedWindow"].is_object())
    return base::Fail("renewal information: no suggestedWindow");
  const auto& w = (*v)["suggestedWindow"];
  auto start = ParseRFC3339(base::StringMember(w, "start"));
  if (!start) return base::FailWrap("renewal information: start", start.error());
  auto end = ParseRFC3339(base::StringMember(w, "end"));
  if (!end) return base::FailWrap("renewal information: end", end.error());
  if (*end <= *start) return base::Fail("renewal information: the window ends before it starts");
  RenewalWindow out;
  out.Start = *start;
  out.End = *end;
  out.ExplanationURL = base::StringMember(*v, "explanationURL");
  return out;
}

}  // namespace testing

base::Result<RenewalWindow> FetchRenewalInfo(const std::string& directory_url, const cfg::Outgoing& outgoing,
                                             const std::string& cert_id, std::chrono::milliseconds timeout) {
  net::HttpClient http(outgoing);
  net::HttpRequest req;
  req.Method = "GET";
  req.URL = directory_url;
  req.Timeout = timeout;
  auto dir = http.Do(req);
  if (!dir) return base::Fail(dir.error());
  if (dir->Status != 200) {
    return base::Fail("get directory at '" + directory_url + "': status " + std::to_string(dir->Status));
  }
  auto parsed = base::ParseJSON(dir->Body);
  if (!parsed || !parsed->is_object())
    return base::Fail("get directory at '" + directory_url + "': not a JSON object");
  std::string base_url = base::StringMember(*parsed, "renewalInfo");
  if (base_url.empty()) return base::Fail(kNoRenewalInfo);

  if (!base_url.ends_with('/')) base_url += '/';
  req.URL = base_url + cert_id;
  auto resp = http.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) return base::Fail("get " + req.URL + ": status " + std::to_string(resp->Status));
  auto window = testing::ParseRenewalInfo(resp->Body);
  if (!window) return base::Fail(window.error());
  auto wait = ParseRetryAfter(resp->Header("Retry-After"), base::WallNow());
  if (wait >= std::chrono::milliseconds(0)) window->RetryAfter = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return window;
}

int64_t RenewalTime(const RenewalWindow& window, std::string_view cert_id) {
  if (window.End <= window.Start) return window.Start;
  const std::string digest = base::Sha256(cert_id);
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | static_cast<unsigned char>(digest[i]);
  uint64_t span = static_cast<uint64_t>(window.End - window.Start);
  return window.Start + static_cast<int64_t>(h % (span + 1));
}

}  // namespace acme
