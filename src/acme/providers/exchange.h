// One HTTP exchange with a hosting API: where it goes, the vendor's name on every failure, and the retry of
// a change the vendor is still applying.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cfg/config.h"
#include "net/dns.h"
#include "net/http_client.h"

namespace acme {

// How long the CA should wait for a published record, and how often it looks.
struct PropagationTiming {
  std::chrono::seconds Timeout{60};
  std::chrono::seconds Interval{2};
};

// Where and how a client talks to its vendor. APIBase has no trailing slash.
struct VendorOptions {
  std::string APIBase;
  std::string AuthBase;  // the vendor's token service, where it has one
  std::chrono::milliseconds Timeout{30000};
  cfg::Outgoing Outgoing;
  PropagationTiming Propagation;
  std::vector<std::string> Secrets;  // the credentials' password-type values, hidden in quoted error replies
};

namespace vendor {

// The DNS servers for following the challenge name's CNAMEs: the configured resolvers, else the system's.
net::DnsOptions ResolverOptions(const VendorOptions& options);
// One HTTP exchange; a transport failure reads "<vendor>: <transport text>". The body of a reply that is not 2xx
// comes scrubbed (base/scrub.h) of options.Secrets and echoed credentials.
base::Result<net::HttpResponse> Send(std::string_view vendor, const net::HttpClient& client, net::HttpRequest req,
                                     const VendorOptions& options);
// The reply body as JSON; a body that is not JSON reads "<vendor>: 无法解析的应答 (HTTP n): <start of body>".
base::Result<base::OrderedJson> ParseReply(std::string_view vendor, const net::HttpResponse& resp);
// The reply body trimmed, scrubbed of echoed credentials and control characters, and cut to a length fit for a
// message.
std::string BodySnippet(std::string_view body);
bool Is2xx(const net::HttpResponse& resp);
// "k=v&k=v" in the given order, each side percent-encoded: a form-posted body.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& params);

// A change the vendor refused because an earlier change to the same record set is still being applied.
inline constexpr base::ErrorKind kChangePending{"change pending"};
// Runs attempt again while it fails with kChangePending, waiting 0.5 s, then twice as long each time (at
// most 4 s), for at most limit in all; the last failure is returned as it came.
base::Status RetryWhilePending(const std::function<base::Status()>& attempt,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vendor
}  // namespace acme
