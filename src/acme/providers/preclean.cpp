#include "acme/providers/preclean.h"

#include <cstdlib>
#include <set>

#include "acme/providers/common.h"
#include "acme/providers/dns_providers.h"
#include "acme/providers/volc_client.h"

namespace acme {
namespace {

using base::OrderedJson;
using Creds = std::map<std::string, std::string>;

std::string trimmed(const Creds& c, const std::string& key) { return base::TrimSpace(vendor::Get(c, key)); }

base::Result<std::string> cfRequest(const std::string& method, const std::string& url, const Creds& creds,
                                    const PreCleanOptions& o) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = o.timeout;
  std::string token = trimmed(creds, "api_token");
  if (!token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    req.headers.emplace_back("X-Auth-Email", trimmed(creds, "auth_email"));
    req.headers.emplace_back("X-Auth-Key", trimmed(creds, "auth_key"));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  auto resp = net::HttpClient(o.outgoing).Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 400) return resp->body;
  return base::Fail("cloudflare: HTTP " + std::to_string(resp->status) + ": " + base::Clip(base::TrimSpace(resp->body)));
}

// The "result" array's elements, each an object whose listed members, when present, are strings.
base::Result<std::vector<OrderedJson>> decodeResult(const std::string& body, std::initializer_list<const char*> keys) {
  auto j = base::ParseFirstJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("cannot decode " + std::string(j->type_name()) + " into a list reply");
  std::vector<OrderedJson> out;
  const OrderedJson* result = vendor::Member(*j, "result");
  if (!result || result->is_null()) return out;
  if (!result->is_array()) return base::Fail("cannot decode " + std::string(result->type_name()) + " into \"result\"");
  for (const OrderedJson& e : *result) {
    if (e.is_null()) {
      out.push_back(OrderedJson::object());
      continue;
    }
    if (!e.is_object()) return base::Fail("cannot decode " + std::string(e.type_name()) + " into a list element");
    for (const char* k : keys) {
      const OrderedJson* v = vendor::Member(e, k);
      if (v && !v->is_string() && !v->is_null()) {
        return base::Fail("cannot decode " + std::string(v->type_name()) + " into the string member \"" + k + "\"");
      }
    }
    out.push_back(e);
  }
  return out;
}

base::Status preCleanCloudflare(const Creds& creds, const std::string& zone, const std::string& challenge,
                                const PreCleanOptions& o) {
  if (trimmed(creds, "api_token").empty() && trimmed(creds, "auth_email").empty()) return {};
  auto zones_body = cfRequest("GET", o.cloudflare_base + "/zones?name=" + net::QueryEscape(zone), creds, o);
  if (!zones_body) return base::Fail(zones_body.error());
  auto zones = decodeResult(*zones_body, {"id", "name"});
  if (!zones) return base::FailWrap("解析zone列表失败", zones.error());
  if (zones->empty()) return {};
  std::string zone_id = vendor::Str(zones->front(), "id");
  auto records_body = cfRequest("GET",
                                o.cloudflare_base + "/zones/" + net::PathEscape(zone_id) +
                                    "/dns_records?type=TXT&name=" + net::QueryEscape(challenge) + "&per_page=100",
                                creds, o);
  if (!records_body) return base::Fail(records_body.error());
  auto records = decodeResult(*records_body, {"id", "name", "type"});
  if (!records) return base::FailWrap("解析记录列表失败", records.error());
  for (const OrderedJson& rec : *records) {
    auto del = cfRequest("DELETE",
                         o.cloudflare_base + "/zones/" + net::PathEscape(zone_id) + "/dns_records/" +
                             net::PathEscape(vendor::Str(rec, "id")),
                         creds, o);
    if (!del) return base::Fail(del.error());
  }
  return {};
}

VolcClient newVolcClient(const std::string& access_key, const std::string& secret_key, const PreCleanOptions& o) {
  VolcClient::Settings s;
  s.base = o.volcengine_base;
  s.access_key = access_key;
  s.secret_key = secret_key;
  s.timeout = o.timeout;
  s.outgoing = o.outgoing;
  return VolcClient(std::move(s));
}

base::Status preCleanVolcengine(const Creds& creds, const std::string& zone, const std::string& challenge,
                                const PreCleanOptions& o) {
  std::string ak = trimmed(creds, "access_key"), sk = trimmed(creds, "secret_key");
  if (ak.empty() || sk.empty()) return {};
  VolcClient client = newVolcClient(ak, sk, o);
  auto zones = client.Get("ListZones", {{"Key", zone}, {"SearchMode", "exact"}});
  if (!zones) return base::Fail(zones.error());
  const OrderedJson* total = vendor::Member(*zones, "Total");
  if (!total) total = vendor::Member(*zones, "TotalCount");
  const OrderedJson* list = vendor::Member(*zones, "Zones");
  if (!total || !total->is_number() || total->get<double>() == 0 || !list || !list->is_array() || list->empty()) {
    return {};
  }
  const OrderedJson* zid = vendor::Member(list->front(), "ZID");
  if (!zid || !zid->is_number_integer()) return base::Fail("zone " + base::Quote(zone) + " 的ZID为空");
  std::string host = challenge;
  if (host.ends_with("." + zone)) host = host.substr(0, host.size() - zone.size() - 1);
  auto records = client.Get("ListRecords", {{"ZID", std::to_string(zid->get<int64_t>())},
                                            {"Host", host},
                                            {"Type", "TXT"},
                                            {"SearchMode", "exact"}});
  if (!records) return base::Fail(records.error());
  const OrderedJson* recs = vendor::Member(*records, "Records");
  if (!recs || !recs->is_array()) return {};
  for (const OrderedJson& rec : *recs) {
    std::string id = vendor::Str(rec, "RecordID");
    if (id.empty()) continue;
    auto del = client.Post("DeleteRecord", {{"RecordID", id}});
    if (!del) return base::Fail(del.error());
  }
  return {};
}

base::Status preCleanOne(std::string_view provider, const Creds& creds, const std::string& zone,
                         const std::string& challenge, const PreCleanOptions& o) {
  if (provider == "cloudflare") return preCleanCloudflare(creds, zone, challenge, o);
  if (provider == "volcengine") return preCleanVolcengine(creds, zone, challenge, o);
  return {};
}

std::string envOrDefault(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  std::string s = (v && *v) ? v : def;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Status PreClean(std::string_view provider, std::string_view raw_credentials,
                      const std::vector<std::string>& domains, const PreCleanOptions& options) {
  auto creds = credentialsMap(raw_credentials);
  if (!creds) return base::Fail(creds.error());
  std::set<std::string> handled;
  for (const std::string& id : domains) {
    std::string d = base::TrimSpace(base::ToLowerASCII(id));
    if (d.starts_with("*.")) d = d.substr(2);
    if (d.empty()) continue;
    std::string challenge = "_acme-challenge." + d;
    if (!handled.insert(challenge).second) continue;
    if (auto st = preCleanOne(provider, *creds, d, challenge, options); !st) {
      return base::FailWrap("清理 " + challenge + " 残留记录失败", st.error());
    }
  }
  return {};
}

base::Status PreClean(std::string_view provider, std::string_view raw_credentials,
                      const std::vector<std::string>& domains, const cfg::Outgoing& outgoing) {
  PreCleanOptions o;
  o.cloudflare_base = envOrDefault("CLOUDFLARE_API_BASE", o.cloudflare_base);
  o.volcengine_base = envOrDefault("VOLCENGINE_API_BASE", o.volcengine_base);
  o.outgoing = outgoing;
  return PreClean(provider, raw_credentials, domains, o);
}

}  // namespace acme
