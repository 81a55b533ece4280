// Pieces every hosting-API client shares: its settings, the credentials map, zone candidates, HTTP calls with
// the vendor's name on every failure, safe JSON member access, and the request signing primitives.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/dns_provider.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cfg/config.h"
#include "net/http_client.h"

namespace acme {

using Credentials = std::map<std::string, std::string>;

// Where and how a client talks to its vendor. api_base has no trailing slash.
struct VendorOptions {
  std::string api_base;
  std::string auth_base;  // Azure's token service
  std::chrono::milliseconds timeout{30000};
  cfg::Outgoing outgoing;
};

namespace vendor {

// The member's value, or empty when absent.
std::string Get(const Credentials& creds, const std::string& key);

// "_acme-challenge.example.com" (no final dot) for the authorization's domain.
std::string ChallengeName(std::string_view domain);
// The suffixes of domain that may be the hosted zone, longest first, each with at least two labels
// (a single label is a top-level domain nobody hosts with these services).
std::vector<std::string> ZoneCandidates(std::string_view domain);
// name relative to zone: "_acme-challenge" for "_acme-challenge.example.com" in "example.com"; "@" for the apex.
std::string RelativeName(std::string_view name, std::string_view zone);

// One HTTP exchange; a transport failure reads "<vendor>: <transport text>".
base::Result<net::HttpResponse> Send(std::string_view vendor, const net::HttpClient& client, net::HttpRequest req,
                                     const VendorOptions& options);
// The reply body as JSON; a body that is not JSON reads "<vendor>: 无法解析的应答 (HTTP n): <start of body>".
base::Result<base::OrderedJson> ParseReply(std::string_view vendor, const net::HttpResponse& resp);
// The reply body trimmed and cut to a length fit for a message.
std::string BodySnippet(std::string_view body);
bool Is2xx(const net::HttpResponse& resp);

// A change the vendor refused because an earlier change to the same record set is still being applied.
inline constexpr base::ErrorKind kChangePending{"change pending"};
// Runs attempt again while it fails with kChangePending, waiting 0.5 s, then twice as long each time (at
// most 4 s), for at most limit in all; the last failure is returned as it came.
base::Status RetryWhilePending(const std::function<base::Status()>& attempt,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// Safe member access: never throws, whatever the shape of the vendor's reply.
const base::OrderedJson* Member(const base::OrderedJson& j, std::string_view key);
const base::OrderedJson* Path(const base::OrderedJson& j, std::initializer_list<std::string_view> keys);
// A string member as is, a number as its decimal text, anything else empty.
std::string Str(const base::OrderedJson* j);
std::string Str(const base::OrderedJson& j, std::string_view key);

// Signing primitives.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string HmacSha1(std::string_view key, std::string_view data);    // raw bytes
std::string Hex(std::string_view bytes);
// RFC 3986 percent-encoding: A-Z a-z 0-9 - _ . ~ kept, everything else %XX upper case.
std::string Rfc3986(std::string_view text);
// "20240619T071306Z" and "2024-06-19T07:13:06Z" for now (UTC).
std::string BasicISODate();
std::string ExtendedISODate();
// A random version-4 UUID in its usual text form.
std::string NewUUID();
// "k=v&k=v" from sorted pairs with RFC 3986 encoding.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params);
// XML text: & < > " ' escaped; and the inner text of the first <tag>...</tag> after pos (unescaped).
std::string XmlEscape(std::string_view text);
std::string XmlUnescape(std::string_view text);
std::vector<std::string> XmlAll(std::string_view xml, std::string_view tag);
std::string XmlFirst(std::string_view xml, std::string_view tag);

}  // namespace vendor

// One factory per hosting service; each refuses credentials it cannot work with.
using ProviderResult = base::Result<std::unique_ptr<DnsProvider>>;
ProviderResult NewAlidns(const Credentials& c, const VendorOptions& o);
ProviderResult NewDnspod(const Credentials& c, const VendorOptions& o);
ProviderResult NewHuaweicloud(const Credentials& c, const VendorOptions& o);
ProviderResult NewVolcengine(const Credentials& c, const VendorOptions& o);
ProviderResult NewCloudflare(const Credentials& c, const VendorOptions& o);
ProviderResult NewGodaddy(const Credentials& c, const VendorOptions& o);
ProviderResult NewCloudns(const Credentials& c, const VendorOptions& o);
ProviderResult NewRoute53(const Credentials& c, const VendorOptions& o);
ProviderResult NewAzuredns(const Credentials& c, const VendorOptions& o);
ProviderResult NewBunny(const Credentials& c, const VendorOptions& o);

}  // namespace acme
