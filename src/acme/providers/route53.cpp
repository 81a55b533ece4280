// Amazon Route 53 (REST/XML, 2013-04-01), signed with AWS Signature Version 4. A name holds one TXT record
// set, so a value is added by UPSERT of the whole set and removed by UPSERT of the rest (or DELETE of the last).
// A change is applied a little later (PENDING, then INSYNC): a publication is waited on before the record is
// looked for, and a change refused while an earlier one to the same set is still pending is made again.
#include "acme/providers/common.h"

#include <thread>

namespace acme {
namespace {

using namespace vendor;

constexpr char kRegion[] = "us-east-1";
constexpr char kService[] = "route53";
// Route 53 says a change usually reaches all its servers within 60 seconds.
constexpr std::chrono::seconds kInsyncLimit{120};

class Route53 : public DnsProvider {
 public:
  Route53(const Credentials& c, VendorOptions o)
      : ak_(Get(c, "access_key_id")), sk_(Get(c, "secret_access_key")), o_(std::move(o)), client_(o_.outgoing) {}

  std::chrono::seconds PropagationTimeout() const override { return std::chrono::seconds(120); }
  std::chrono::seconds PollingInterval() const override { return std::chrono::seconds(4); }

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string change_id;
    std::string quoted = "\"" + DNS01Value(key_auth) + "\"";
    auto st = RetryWhilePending([&] { return change(*zone, domain, quoted, true, change_id); });
    if (!st || change_id.empty()) return st;
    return waitInsync(change_id);
  }
  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string change_id;
    std::string quoted = "\"" + DNS01Value(key_auth) + "\"";
    return RetryWhilePending([&] { return change(*zone, domain, quoted, false, change_id); });
  }

 private:
  base::Status change(const std::string& zone_id, const std::string& domain, const std::string& quoted, bool add,
                      std::string& change_id) const {
    std::string name = ChallengeName(domain) + ".";
    auto list = call("GET", "/2013-04-01/hostedzone/" + zone_id + "/rrset",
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
    auto r = call("POST", "/2013-04-01/hostedzone/" + zone_id + "/rrset", {}, body);
    if (!r) return base::Fail(r.error());
    change_id = XmlFirst(XmlFirst(*r, "ChangeInfo"), "Id");
    if (change_id.starts_with("/change/")) change_id = change_id.substr(8);
    if (XmlFirst(XmlFirst(*r, "ChangeInfo"), "Status") == "INSYNC") change_id.clear();
    return {};
  }

  // Polls the change until every Route 53 server has it, for a bounded time.
  base::Status waitInsync(const std::string& change_id) const {
    auto deadline = std::chrono::steady_clock::now() + kInsyncLimit;
    std::chrono::milliseconds wait{500};
    while (true) {
      auto r = call("GET", "/2013-04-01/change/" + change_id, {}, "");
      if (!r) return base::Fail(r.error());
      std::string status = XmlFirst(XmlFirst(*r, "ChangeInfo"), "Status");
      if (status == "INSYNC") return {};
      if (std::chrono::steady_clock::now() + wait > deadline) {
        return base::Fail("route53: 变更 " + change_id + " 在 " + std::to_string(kInsyncLimit.count()) +
                          " 秒内未生效 (" + (status.empty() ? std::string("无状态") : status) + ")");
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, std::chrono::milliseconds(4000));
    }
  }

  // The public hosted zone of the longest candidate name. Private zones of the same name (one per VPC set)
  // are listed beside it, in any number: the list is followed page by page while it still shows that name.
  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      std::string want = cand + ".";
      std::vector<std::pair<std::string, std::string>> query = {{"dnsname", cand}, {"maxitems", "100"}};
      for (int page = 0; page < 100; ++page) {
        auto r = call("GET", "/2013-04-01/hostedzonesbyname", query, "");
        if (!r) return base::Fail(r.error());
        bool past = false;
        for (const std::string& z : XmlAll(*r, "HostedZone")) {
          std::string zname = XmlFirst(z, "Name");
          if (zname != want) {
            past = true;  // the list is sorted by name: this name's zones are behind us
            break;
          }
          if (XmlFirst(z, "PrivateZone") == "true") continue;
          std::string id = XmlFirst(z, "Id");
          if (id.starts_with("/hostedzone/")) id = id.substr(12);
          if (!id.empty()) return id;
        }
        std::string next_name = XmlFirst(*r, "NextDNSName"), next_id = XmlFirst(*r, "NextHostedZoneId");
        bool same_name = next_name == want || next_name + "." == want;
        if (past || XmlFirst(*r, "IsTruncated") != "true" || !same_name) break;
        query = {{"dnsname", next_name}, {"hostedzoneid", next_id}, {"maxitems", "100"}};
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
      std::string text =
          "route53: HTTP " + std::to_string(resp->status) + ": " + code + (code.empty() ? "" : ": ") + msg;
      return base::Fail(base::Error(text, code == "PriorRequestNotComplete" ? &kChangePending : nullptr));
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
