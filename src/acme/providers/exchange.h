// One HTTP exchange with a hosting API: where it goes, the vendor's name on every failure, and the retry of
// a change the vendor is still applying.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/providers/check.h"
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
  // Every request and lookup ends by then (the credential check's overall limit); none: Timeout each.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

namespace vendor {

// The DNS servers for following the challenge name's CNAMEs: the configured resolvers, else the system's;
// each query cut to what is left before the deadline.
net::DnsOptions ResolverOptions(const VendorOptions& options);
// timeout, cut to what is left before deadline when there is one (at least 1 ms).
std::chrono::milliseconds TimeLeft(std::chrono::milliseconds timeout,
                                   const std::optional<std::chrono::steady_clock::time_point>& deadline);
// One HTTP exchange within TimeLeft; a transport failure reads "<vendor>: <transport text>" (kCheckUnreachable).
// The body of a reply that is not 2xx comes scrubbed (base/scrub.h) of options.Secrets and echoed credentials.
base::Result<net::HttpResponse> Send(std::string_view vendor, const net::HttpClient& client, net::HttpRequest req,
                                     const VendorOptions& options);
// The reply body as JSON; a body that is not JSON reads "<vendor>: 无法解析的应答 (HTTP n): <start of body>"
// (kCheckUnreachable: a gateway's page, not the vendor's answer).
base::Result<base::OrderedJson> ParseReply(std::string_view vendor, const net::HttpResponse& resp);
// The reply body trimmed, scrubbed of echoed credentials and control characters, and cut to a length fit for a
// message.
std::string BodySnippet(std::string_view body);
bool Is2xx(const net::HttpResponse& resp);
// A vendor's error reply as an error value of the check's class: kind where the vendor's own words tell (a
// refused key, a refused permission), else by status: 5xx kCheckUnreachable, any other refusal kCheckRejected.
base::Error Refusal(std::string text, long status, const base::ErrorKind* kind = nullptr);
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
