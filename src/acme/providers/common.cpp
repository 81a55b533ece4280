#include "acme/providers/common.h"

#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "base/text.h"

namespace acme::vendor {

std::string Get(const Credentials& creds, const std::string& key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

std::string ChallengeName(std::string_view domain) {
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  return "_acme-challenge." + d;
}

std::vector<std::string> ZoneCandidates(std::string_view domain) {
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  d = base::ToLowerASCII(d);
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    std::string_view rest = std::string_view(d).substr(pos);
    if (rest.find('.') == std::string_view::npos) break;
    out.emplace_back(rest);
    pos = d.find('.', pos) + 1;
  }
  return out;
}

std::string RelativeName(std::string_view name, std::string_view zone) {
  std::string n = base::ToLowerASCII(name), z = base::ToLowerASCII(zone);
  if (n == z) return "@";
  if (n.size() > z.size() + 1 && n.ends_with("." + z)) return std::string(name.substr(0, n.size() - z.size() - 1));
  return std::string(name);
}

base::Result<net::HttpResponse> Send(std::string_view vendor, const net::HttpClient& client, net::HttpRequest req,
                                     const VendorOptions& options) {
  req.timeout = options.timeout;
  auto resp = client.Do(req);
  if (!resp) return base::FailWrap(vendor, resp.error());
  return resp;
}

std::string BodySnippet(std::string_view body) {
  std::string t = base::TrimSpace(body);
  if (t.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    t = t.substr(0, cut) + "...";
  }
  return t;
}

base::Status RetryWhilePending(const std::function<base::Status()>& attempt, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds wait{500};
  while (true) {
    auto st = attempt();
    if (st || !base::Is(st.error(), kChangePending)) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return st;
    std::this_thread::sleep_for(std::min(wait, left));
    wait = std::min(wait * 2, std::chrono::milliseconds(4000));
  }
}

bool Is2xx(const net::HttpResponse& resp) { return resp.status >= 200 && resp.status < 300; }

base::Result<base::OrderedJson> ParseReply(std::string_view vendor, const net::HttpResponse& resp) {
  auto j = base::ParseJSON(resp.body);
  if (!j) {
    return base::Fail(std::string(vendor) + ": 无法解析的应答 (HTTP " + std::to_string(resp.status) +
                      "): " + BodySnippet(resp.body));
  }
  return j;
}

const base::OrderedJson* Member(const base::OrderedJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}

const base::OrderedJson* Path(const base::OrderedJson& j, std::initializer_list<std::string_view> keys) {
  const base::OrderedJson* cur = &j;
  for (auto k : keys) {
    cur = Member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string Str(const base::OrderedJson* j) {
  if (!j) return {};
  if (j->is_string()) return j->get<std::string>();
  if (j->is_number_integer() || j->is_number_unsigned()) return j->dump();
  return {};
}

std::string Str(const base::OrderedJson& j, std::string_view key) { return Str(Member(j, key)); }

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

static std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Rfc3986(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

static std::string FormatNow(const char* fmt) {
  std::time_t t = std::time(nullptr);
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
  std::string h = Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Rfc3986(k) + "=" + Rfc3986(v);
  }
  return out;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string XmlUnescape(std::string_view text) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (auto [e, c] : entities) {
        if (text.substr(i).starts_with(e)) {
          out.push_back(c);
          i += e.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(text[i++]);
  }
  return out;
}

std::vector<std::string> XmlAll(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  std::string open, close;
  open.append("<").append(tag).append(">");
  close.append("</").append(tag).append(">");
  size_t pos = 0;
  while (true) {
    size_t a = xml.find(open, pos);
    if (a == std::string_view::npos) break;
    a += open.size();
    size_t b = xml.find(close, a);
    if (b == std::string_view::npos) break;
    out.emplace_back(xml.substr(a, b - a));
    pos = b + close.size();
  }
  return out;
}

std::string XmlFirst(std::string_view xml, std::string_view tag) {
  auto all = XmlAll(xml, tag);
  return all.empty() ? std::string() : XmlUnescape(all.front());
}

}  // namespace acme::vendor
