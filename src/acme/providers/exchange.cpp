#include "acme/providers/exchange.h"

#include <algorithm>
#include <thread>

#include "base/scrub.h"
#include "base/text.h"

namespace acme::vendor {

net::DnsOptions ResolverOptions(const VendorOptions& options) {
  net::DnsOptions dns;
  dns.Servers = options.Outgoing.DNSResolvers;
  dns.Timeout = TimeLeft(dns.Timeout, options.Deadline);
  return dns;
}

std::chrono::milliseconds TimeLeft(std::chrono::milliseconds timeout,
                                   const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), timeout);
}

base::Error Refusal(std::string text, long status, const base::ErrorKind* kind) {
  if (!kind) kind = status >= 500 ? &kCheckUnreachable : &kCheckRejected;
  return base::Error(std::move(text), kind);
}

base::Result<net::HttpResponse> Send(std::string_view vendor, const net::HttpClient& client, net::HttpRequest req,
                                     const VendorOptions& options) {
  req.Timeout = TimeLeft(options.Timeout, options.Deadline);
  auto resp = client.Do(req);
  if (!resp) return base::Fail(base::Error(std::string(vendor) + ": " + resp.error().text(), &kCheckUnreachable));
  // An error reply is only ever quoted, and an echoing proxy or framework quotes the request back.
  if (!Is2xx(*resp)) resp->Body = base::Scrub(resp->Body, options.Secrets);
  return resp;
}

std::string BodySnippet(std::string_view body) { return base::Clip(base::Scrub(base::TrimSpace(body)), 200, "..."); }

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

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body;
  for (const auto& [k, v] : params) {
    if (!body.empty()) body += "&";
    body += net::PercentEncode(k) + "=" + net::PercentEncode(v);
  }
  return body;
}

bool Is2xx(const net::HttpResponse& resp) { return resp.Status >= 200 && resp.Status < 300; }

base::Result<base::OrderedJson> ParseReply(std::string_view vendor, const net::HttpResponse& resp) {
  auto j = base::ParseJSON(resp.Body);
  if (!j) {
    return base::Fail(base::Error(std::string(vendor) + ": 无法解析的应答 (HTTP " + std::to_string(resp.Status) +
                                      "): " + BodySnippet(resp.Body),
                                  &kCheckUnreachable));
  }
  return j;
}

}  // namespace acme::vendor
