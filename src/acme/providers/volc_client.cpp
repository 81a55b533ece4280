#include "acme/providers/volc_client.h"

#include "acme/providers/json_access.h"
#include "acme/providers/signing.h"

namespace acme {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;

namespace {

// The OpenAPI gateway's common codes: the key or its signature refused, or a signed-in user whose policy
// does not allow the action.
const base::ErrorKind* volcRefusalKind(const std::string& code) {
  for (const char* c : {"InvalidAccessKey", "SignatureDoesNotMatch", "MissingSignature", "MissingAuthenticationToken",
                        "InvalidTimestamp", "InvalidCredential"}) {
    if (code == c) return &kCheckRejected;
  }
  if (code == "AccessDenied" || code == "LackPolicy") return &kCheckForbidden;
  return nullptr;
}

}  // namespace

VolcClient::VolcClient(Settings s) : s_(std::move(s)), client_(s_.Outgoing) {}

base::Result<OrderedJson> VolcClient::Get(const std::string& action, const Params& query) const {
  return call("GET", action, query, "");
}

base::Result<OrderedJson> VolcClient::Post(const std::string& action, const OrderedJson& body) const {
  return call("POST", action, {}, body.dump());
}

base::Result<OrderedJson> VolcClient::call(const std::string& method, const std::string& action, Params query,
                                           std::string body) const {
  query.emplace_back("Action", action);
  query.emplace_back("Version", "2018-08-01");
  std::string canonical_query = vendor::CanonicalQuery(query);
  std::string date = vendor::BasicISODate();
  std::string day = date.substr(0, 8);
  std::string host = vendor::HostOf(s_.Base);
  std::string body_hash = vendor::Sha256Hex(body);
  std::string signed_headers = "host;x-content-sha256;x-date";
  std::string canonical_request = method + "\n/\n" + canonical_query + "\nhost:" + host +
                                  "\nx-content-sha256:" + body_hash + "\nx-date:" + date + "\n\n" + signed_headers +
                                  "\n" + body_hash;
  std::string scope = day + "/" + s_.Region + "/" + s_.Service + "/request";
  std::string to_sign = "HMAC-SHA256\n" + date + "\n" + scope + "\n" + vendor::Sha256Hex(canonical_request);
  std::string key = base::HmacSHA256(s_.SecretKey, day);
  key = base::HmacSHA256(key, s_.Region);
  key = base::HmacSHA256(key, s_.Service);
  key = base::HmacSHA256(key, "request");
  std::string signature = base::HexEncode(base::HmacSHA256(key, to_sign));

  net::HttpRequest req;
  req.Method = method;
  req.URL = s_.Base + "/?" + canonical_query;
  req.Body = std::move(body);
  req.Timeout = vendor::TimeLeft(s_.Timeout, s_.Deadline);
  req.Headers = {{"Accept", "application/json"},
                 {"Host", host},
                 {"X-Date", date},
                 {"X-Content-Sha256", body_hash},
                 {"Authorization", "HMAC-SHA256 Credential=" + s_.AccessKey + "/" + scope +
                                       ", SignedHeaders=" + signed_headers + ", Signature=" + signature}};
  if (method == "POST") req.Headers.emplace_back("Content-Type", "application/json");
  auto resp = client_.Do(req);
  if (!resp) return base::Fail(base::Error("volcengine: " + resp.error().text(), &kCheckUnreachable));
  auto j = base::ParseJSON(resp->Body);
  if (!j) {
    return base::Fail(base::Error("volcengine: " + action + ": 无法解析的应答 (HTTP " + std::to_string(resp->Status) +
                                      "): " + vendor::BodySnippet(resp->Body),
                                  &kCheckUnreachable));
  }
  const OrderedJson* err = vendor::Path(*j, {"ResponseMetadata", "Error"});
  if (err || !vendor::Is2xx(*resp)) {
    std::string msg = err ? Str(*err, "Code") + ": " + Str(*err, "Message") : vendor::BodySnippet(resp->Body);
    return base::Fail(vendor::Refusal("volcengine: " + action + ": " + msg, resp->Status,
                                      err ? volcRefusalKind(Str(*err, "Code")) : nullptr));
  }
  const OrderedJson* result = Member(*j, "Result");
  return result ? *result : OrderedJson::object();
}

}  // namespace acme
