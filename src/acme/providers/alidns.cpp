// Alibaba Cloud DNS: RPC-style actions signed with HMAC-SHA1 over the sorted, RFC 3986-encoded parameters.
#include "acme/providers/common.h"

#include "base/base64.h"

namespace acme {
namespace {

using base::OrderedJson;
using namespace vendor;
using Params = std::vector<std::pair<std::string, std::string>>;

class Alidns : public DnsProvider {
 public:
  Alidns(const Credentials& c, VendorOptions o)
      : id_(Get(c, "access_key_id")), secret_(Get(c, "access_key_secret")), o_(std::move(o)),
        client_(o_.outgoing) {}

  base::Status Present(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    auto r = call("AddDomainRecord", {{"DomainName", *zone}, {"RR", RelativeName(ChallengeName(domain), *zone)},
                                      {"Type", "TXT"}, {"Value", DNS01Value(key_auth)}, {"TTL", "600"}});
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) override {
    auto zone = findZone(domain);
    if (!zone) return base::Fail(zone.error());
    std::string value = DNS01Value(key_auth), rr = RelativeName(ChallengeName(domain), *zone);
    // The name may hold more records than a page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = call("DescribeSubDomainRecords", {{"SubDomain", ChallengeName(domain)}, {"DomainName", *zone},
                                                    {"Type", "TXT"}, {"PageSize", "100"},
                                                    {"PageNumber", std::to_string(page)}});
      if (!list) return base::Fail(list.error());
      const OrderedJson* records = Path(*list, {"DomainRecords", "Record"});
      if (!records || !records->is_array() || records->empty()) break;
      for (const OrderedJson& rec : *records) {
        if (Str(rec, "Type") != "TXT" || Str(rec, "RR") != rr || Str(rec, "Value") != value) continue;
        auto del = call("DeleteDomainRecord", {{"RecordId", Str(rec, "RecordId")}});
        if (!del) return base::Fail(del.error());
        return {};
      }
      const OrderedJson* total = Member(*list, "TotalCount");
      if (!total || !total->is_number_integer() || page * 100 >= total->get<int64_t>()) break;
    }
    return {};
  }

 private:
  base::Result<std::string> findZone(const std::string& domain) const {
    for (const std::string& cand : ZoneCandidates(domain)) {
      auto r = call("DescribeDomains", {{"KeyWord", cand}, {"SearchMode", "EXACT"}, {"PageSize", "100"}});
      if (!r) return base::Fail(r.error());
      const OrderedJson* domains = Path(*r, {"Domains", "Domain"});
      if (!domains || !domains->is_array()) continue;
      for (const OrderedJson& d : *domains) {
        if (Str(d, "DomainName") == cand) return cand;
      }
    }
    return base::Fail("alidns: 找不到 " + domain + " 所在的域名");
  }

  base::Result<OrderedJson> call(const std::string& action, Params params) const {
    params.insert(params.end(), {{"Action", action},
                                 {"Version", "2015-01-09"},
                                 {"Format", "JSON"},
                                 {"AccessKeyId", id_},
                                 {"SignatureMethod", "HMAC-SHA1"},
                                 {"SignatureVersion", "1.0"},
                                 {"SignatureNonce", NewUUID()},
                                 {"Timestamp", ExtendedISODate()}});
    std::string query = CanonicalQuery(params);
    std::string to_sign = "POST&%2F&" + Rfc3986(query);
    std::string signature = base::Base64Encode(HmacSha1(secret_ + "&", to_sign));
    net::HttpRequest req;
    req.method = "POST";
    req.url = o_.api_base + "/";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = query + "&Signature=" + Rfc3986(signature);
    auto resp = Send("alidns", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = ParseReply("alidns", *resp);
    if (!j) return j;
    if (!Is2xx(*resp) || Member(*j, "Code")) {
      std::string code = Str(*j, "Code"), msg = Str(*j, "Message");
      if (msg.empty()) msg = BodySnippet(resp->body);
      return base::Fail("alidns: " + action + " 失败 (HTTP " + std::to_string(resp->status) + "): " + code +
                        (code.empty() ? "" : ": ") + msg);
    }
    return j;
  }

  std::string id_, secret_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewAlidns(const Credentials& c, const VendorOptions& o) {
  if (vendor::Get(c, "access_key_id").empty() || vendor::Get(c, "access_key_secret").empty()) {
    return base::Fail("alidns: 缺少AccessKey ID或AccessKey Secret");
  }
  return std::make_unique<Alidns>(c, o);
}

}  // namespace acme
