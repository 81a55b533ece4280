// Amazon Route 53 (REST/XML, 2013-04-01), signed with AWS Signature Version 4. A name holds one TXT record
// set, so a value is added by UPSERT of the whole set and removed by UPSERT of the rest (or DELETE of the last).
// A change is applied a little later (PENDING, then INSYNC): a publication is waited on before the record is
// looked for, and a change refused while an earlier one to the same set is still pending is made again.
#include <optional>

#include "acme/providers/signing.h"
#include "acme/providers/vendors.h"
#include "acme/providers/xml.h"
#include "acme/providers/zone_txt.h"

namespace acme {
namespace {

using vendor::XmlAll;
using vendor::XmlFirst;

constexpr char kRegion[] = "us-east-1";
constexpr char kService[] = "route53";
// Route 53 says a change usually reaches all its servers within 60 seconds.
constexpr std::chrono::seconds kInsyncLimit{120};

class Route53 : public ZoneTxtProvider<std::string> {
 public:
  Route53(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("route53", "托管区域", o), ak_(CredentialValue(c, "access_key_id")),
        sk_(CredentialValue(c, "secret_access_key")), o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string change_id;
    std::string quoted = "\"" + value + "\"";
    auto st = vendor::RetryWhilePending([&] { return change(zone, name, quoted, true, change_id); });
    if (!st || change_id.empty()) return st;
    return waitInsync(change_id);
  }
  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string change_id;
    std::string quoted = "\"" + value + "\"";
    return vendor::RetryWhilePending([&] { return change(zone, name, quoted, false, change_id); });
  }

  base::Status change(const std::string& zone_id, const std::string& record, const std::string& quoted, bool add,
                      std::string& change_id) const {
    std::string name = record + ".";
    auto list = call("GET", "/2013-04-01/hostedzone/" + zone_id + "/rrset",
                     {{"maxitems", "1"}, {"name", name}, {"type", "TXT"}}, "");
    if (!list) return base::Fail(list.error());
    std::vector<std::string> values;
    std::string ttl = "60";
    for (const std::string& set : XmlAll(*list, "ResourceRecordSet")) {
      if (XmlFirst(set, "Name") != name || XmlFirst(set, "Type") != "TXT") continue;
      for (const std::string& v : XmlAll(set, "Value")) values.push_back(vendor::XmlUnescape(v));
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
        "<Changes><Change><Action>" + action + "</Action><ResourceRecordSet><Name>" + vendor::XmlEscape(name) +
        "</Name><Type>TXT</Type><TTL>" + vendor::XmlEscape(ttl) + "</TTL><ResourceRecords>";
    for (const std::string& v : send) body += "<ResourceRecord><Value>" + vendor::XmlEscape(v) + "</Value></ResourceRecord>";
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
    std::string status;
    auto st = vendor::RetryWhilePending(
        [&]() -> base::Status {
          auto r = call("GET", "/2013-04-01/change/" + change_id, {}, "");
          if (!r) return base::Fail(r.error());
          status = XmlFirst(XmlFirst(*r, "ChangeInfo"), "Status");
          if (status == "INSYNC") return {};
          return base::Fail(base::Error::Of(vendor::kChangePending));
        },
        kInsyncLimit);
    if (st || !base::Is(st.error(), vendor::kChangePending)) return st;
    return base::Fail("route53: 变更 " + change_id + " 在 " + std::to_string(kInsyncLimit.count()) + " 秒内未生效 (" +
                      (status.empty() ? std::string("无状态") : status) + ")");
  }

  // The public hosted zone of that name. Private zones of the same name (one per VPC set) are listed beside
  // it, in any number: the list is followed page by page while it still shows that name.
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    std::string want = candidate + ".";
    std::vector<std::pair<std::string, std::string>> query = {{"dnsname", candidate}, {"maxitems", "100"}};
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
    return std::nullopt;
  }

  base::Result<std::string> call(const std::string& method, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> query, std::string body) const {
    std::string date = vendor::BasicISODate(), day = date.substr(0, 8);
    std::string host = vendor::HostOf(o_.APIBase);
    std::string canonical_query = vendor::CanonicalQuery(query);
    std::string payload_hash = vendor::Sha256Hex(body);
    std::string signed_headers = "host;x-amz-date";
    std::string canonical_request = method + "\n" + path + "\n" + canonical_query + "\nhost:" + host +
                                    "\nx-amz-date:" + date + "\n\n" + signed_headers + "\n" + payload_hash;
    std::string scope = day + "/" + kRegion + "/" + kService + "/aws4_request";
    std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + vendor::Sha256Hex(canonical_request);
    std::string key = base::HmacSHA256("AWS4" + sk_, day);
    key = base::HmacSHA256(key, kRegion);
    key = base::HmacSHA256(key, kService);
    key = base::HmacSHA256(key, "aws4_request");
    std::string signature = base::HexEncode(base::HmacSHA256(key, to_sign));

    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path + (canonical_query.empty() ? "" : "?" + canonical_query);
    req.Body = std::move(body);
    req.Headers = {{"Host", host},
                   {"X-Amz-Date", date},
                   {"Authorization", "AWS4-HMAC-SHA256 Credential=" + ak_ + "/" + scope +
                                         ", SignedHeaders=" + signed_headers + ", Signature=" + signature}};
    if (method == "POST") req.Headers.emplace_back("Content-Type", "application/xml");
    auto resp = vendor::Send("route53", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!vendor::Is2xx(*resp)) {
      std::string code = XmlFirst(resp->Body, "Code"), msg = XmlFirst(resp->Body, "Message");
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      std::string text =
          "route53: HTTP " + std::to_string(resp->Status) + ": " + code + (code.empty() ? "" : ": ") + msg;
      if (code == "PriorRequestNotComplete") return base::Fail(base::Error(text, &vendor::kChangePending));
      // AccessDenied: an IAM policy refuses a signed-in user; the key's own refusals (SignatureDoesNotMatch,
      // InvalidClientTokenId, ...) come with 403 too.
      return base::Fail(vendor::Refusal(text, resp->Status, code == "AccessDenied" ? &kCheckForbidden : nullptr));
    }
    if (resp->Body.find('<') == std::string::npos) {
      return base::Fail("route53: 无法解析的应答 (HTTP " + std::to_string(resp->Status) + "): " +
                        vendor::BodySnippet(resp->Body));
    }
    return resp->Body;
  }

  std::string ak_, sk_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewRoute53(const DnsCredentials& c, const VendorOptions& o) {
  if (CredentialValue(c, "access_key_id").empty() || CredentialValue(c, "secret_access_key").empty()) {
    return base::Fail("route53: 缺少Access Key ID或Secret Access Key");
  }
  return std::make_unique<Route53>(c, o);
}

}  // namespace acme
