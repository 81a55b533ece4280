// Amazon Route 53 (REST/XML, 2013-04-01), signed with AWS Signature Version 4. A name holds one TXT record
// set, so a value is added by UPSERT of the whole set and removed by UPSERT of the rest (or DELETE of the last).
#include "acme/providers/common.h"

namespace acme {
namespace {

using namespace vendor;

constexpr char kRegion[] = "us-east-1";
constexpr char kService[] = "route53";

class Route53 : public DnsProvider {
 public:
  Route53(const Credentials& c, VendorOptions o)
      : ak_(Get(c, "access_key_id")), sk_(Get(c, "secret_access_key")), o_(std::move(o)), client_(o_.outgoing) {}

  std::chrono::seconds PropagationTimeout() const override { return std::chrono::seconds(120); }
  std::chrono::seconds PollingInterval() const override { return std::chrono::seconds(4); }

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    return change(domain, "\"" + DNS01Value(key_auth) + "\"", true);
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    return change(domain, "\"" + DNS01Value(key_auth) + "\"", false);
  }

 private:
  base::Status change(const std::string& domain, const std::string& quoted, bool add) const {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string name = ChallengeName(domain) + ".";
    auto list = call("GET", "/2013-04-01/hostedzone/" + *zone + "/rrset",
                     {{"maxitems", "1"}, {"name", name}, {"type", "TXT"}}, "");
    if (!list) return base::Fail(list.error());
    std::vector<std::string> values;
    std::string ttl = "60";
    for (const std::string& set : XmlAll(*list, "ResourceRecordSet")) {
      if (XmlFirst(set, "Name") != name || XmlFirst(set, "Type") != "TXT") continue;
      for (const std::string& v : XmlAll(set, "Value")) values.push_back(XmlUnescape(v));
      if (!XmlFirst(set, "TTL").empty()) ttl = XmlFirst(set, "TTL");
    }
    auto it = std::find(values.begin(), values.end(), quoted);
    std::string action = "UPSERT";
    std::vector<std::string> send = values;
    if (add) {
      if (it != values.end()) return {};
      send.push_back(quoted);
    } else {
      if (it == values.end()) return {};
      send.erase(send.begin() + (it - values.begin()));
      if (send.empty()) {
        action = "DELETE";  // must match the stored set exactly
        send = values;
      }
    }
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ChangeResourceRecordSetsRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ChangeBatch>"
        "<Changes><Change><Action>" + action + "</Action><ResourceRecordSet><Name>" + XmlEscape(name) +
        "</Name><Type>TXT</Type><TTL>" + XmlEscape(ttl) + "</TTL><ResourceRecords>";
    for (const std::string& v : send) body += "<ResourceRecord><Value>" + XmlEscape(v) + "</Value></ResourceRecord>";
    body += "</ResourceRecords></ResourceRecordSet></Change></Changes></ChangeBatch></ChangeResourceRecordSetsRequest>";
    auto r = call("POST", "/2013-04-01/hostedzone/" + *zone + "/rrset", {}, body);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      auto r = call("GET", "/2013-04-01/hostedzonesbyname", {{"dnsname", cand}, {"maxitems", "1"}}, "");
      if (!r) return base::Fail(r.error());
      for (const std::string& z : XmlAll(*r, "HostedZone")) {
        if (XmlFirst(z, "Name") != cand + "." || XmlFirst(z, "PrivateZone") == "true") continue;
        std::string id = XmlFirst(z, "Id");
        if (id.starts_with("/hostedzone/")) id = id.substr(12);
        if (!id.empty()) return id;
      }
    }
    return base::Fail("route53: 找不到 " + domain + " 所在的托管区域");
  }

  base::Result<std::string> call(const std::string& method, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> query, std::string body) const {
    std::string date = BasicISODate(), day = date.substr(0, 8);
    size_t start = o_.api_base.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string host = o_.api_base.substr(start, o_.api_base.find('/', start) - start);
    std::string canonical_query = CanonicalQuery(query);
    std::string payload_hash = Sha256Hex(body);
    std::string signed_headers = "host;x-amz-date";
    std::string canonical_request = method + "\n" + path + "\n" + canonical_query + "\nhost:" + host +
                                    "\nx-amz-date:" + date + "\n\n" + signed_headers + "\n" + payload_hash;
    std::string scope = day + "/" + kRegion + "/" + kService + "/aws4_request";
    std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
    std::string key = HmacSha256("AWS4" + sk_, day);
    key = HmacSha256(key, kRegion);
    key = HmacSha256(key, kService);
    key = HmacSha256(key, "aws4_request");
    std::string signature = Hex(HmacSha256(key, to_sign));

    net::HttpRequest req;
    req.method = method;
    req.url = o_.api_base + path + (canonical_query.empty() ? "" : "?" + canonical_query);
    req.body = std::move(body);
    req.headers = {{"Host", host},
                   {"X-Amz-Date", date},
                   {"Authorization", "AWS4-HMAC-SHA256 Credential=" + ak_ + "/" + scope +
                                         ", SignedHeaders=" + signed_headers + ", Signature=" + signature}};
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/xml");
    auto resp = Send("route53", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!Is2xx(*resp)) {
      std::string code = XmlFirst(resp->body, "Code"), msg = XmlFirst(resp->body, "Message");
      if (msg.empty()) msg = BodySnippet(resp->body);
      return base::Fail("route53: HTTP " + std::to_string(resp->status) + ": " + code + (code.empty() ? "" : ": ") +
                        msg);
    }
    if (resp->body.find('<') == std::string::npos) {
      return base::Fail("route53: 无法解析的应答 (HTTP " + std::to_string(resp->status) + "): " +
                        BodySnippet(resp->body));
    }
    return resp->body;
  }

  std::string ak_, sk_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewRoute53(const Credentials& c, const VendorOptions& o) {
  if (vendor::Get(c, "access_key_id").empty() || vendor::Get(c, "secret_access_key").empty()) {
    return base::Fail("route53: 缺少Access Key ID或Secret Access Key");
  }
  return std::make_unique<Route53>(c, o);
}

}  // namespace acme
