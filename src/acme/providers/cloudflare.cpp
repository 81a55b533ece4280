// Cloudflare API v4: zones by name, DNS records under the zone; an API token or the account e-mail with the
// global API key.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"
#include "base/scrub.h"
#include "base/text.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;

// The token when there is one, else the global key with its account's e-mail.
struct CloudflareAuth {
  std::string token, email, key;
  void Sign(net::HttpRequest& req) const {
    if (!token.empty()) {
      req.Headers.emplace_back("Authorization", "Bearer " + token);
    } else {
      req.Headers.emplace_back("X-Auth-Email", email);
      req.Headers.emplace_back("X-Auth-Key", key);
    }
  }
};

std::string recordsPath(const std::string& zone_id) { return "/zones/" + net::PercentEncode(zone_id) + "/dns_records"; }

class Cloudflare : public ZoneTxtProvider<std::string> {
 public:
  Cloudflare(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("cloudflare", "zone", o),
        auth_{CredentialValue(c, "api_token"), CredentialValue(c, "auth_email"), CredentialValue(c, "auth_key")},
        o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    auto r = call("GET", "/zones?name=" + net::PercentEncode(candidate), "");
    if (!r) return base::Fail(r.error());
    const OrderedJson* result = Member(*r, "result");
    if (!result || !result->is_array()) return std::nullopt;
    for (const OrderedJson& z : *result) {
      if (Str(z, "name") == candidate && !Str(z, "id").empty()) return Str(z, "id");
    }
    return std::nullopt;
  }

  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    OrderedJson body = {{"type", "TXT"}, {"name", name}, {"content", value}, {"ttl", 120}};
    auto r = call("POST", recordsPath(zone), body.dump());
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    // A name may hold more records than one page: read on until ours is found or the pages end.
    for (int page = 1; page <= 1000; ++page) {
      auto list = call("GET", recordsPath(zone) + "?type=TXT&name=" + net::PercentEncode(name) +
                                  "&per_page=100&page=" + std::to_string(page), "");
      if (!list) return base::Fail(list.error());
      const OrderedJson* result = Member(*list, "result");
      if (!result || !result->is_array() || result->empty()) break;
      for (const OrderedJson& rec : *result) {
        if (Str(rec, "name") != name || Str(rec, "type") != "TXT") continue;
        std::string content = Str(rec, "content");
        if (content != value && content != "\"" + value + "\"") continue;
        auto del = call("DELETE", recordsPath(zone) + "/" + net::PercentEncode(Str(rec, "id")), "");
        if (!del) return base::Fail(del.error());
        return {};
      }
      const OrderedJson* pages = vendor::Path(*list, {"result_info", "total_pages"});
      if (!pages || !pages->is_number_integer() || page >= pages->get<int64_t>()) break;
    }
    return {};  // already gone
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path;
    req.Body = std::move(body);
    req.Headers.emplace_back("Content-Type", "application/json");
    auth_.Sign(req);
    auto resp = vendor::Send("cloudflare", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = vendor::ParseReply("cloudflare", *resp);
    if (!j) return j;
    const OrderedJson* ok = Member(*j, "success");
    if (!vendor::Is2xx(*resp) || !ok || !ok->is_boolean() || !ok->get<bool>()) {
      std::string msg;
      const base::ErrorKind* kind = nullptr;
      if (const OrderedJson* errs = Member(*j, "errors"); errs && errs->is_array()) {
        for (const OrderedJson& e : *errs) {
          if (!msg.empty()) msg += "; ";
          msg += Str(e, "code") + ": " + Str(e, "message");
          // 10000 "Authentication error": a good token or key without the permission the call needs; the
          // refusals of the token or key themselves have codes of their own (9109, 9103, 6003, ...).
          if (Str(e, "code") == "10000") kind = &kCheckForbidden;
        }
      }
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      return base::Fail(vendor::Refusal("cloudflare: HTTP " + std::to_string(resp->Status) + ": " + msg,
                                        resp->Status, kind));
    }
    return j;
  }

  CloudflareAuth auth_;
  VendorOptions o_;
  net::HttpClient client_;
};

// The clean-up's own exchange: its transport failures come through as they are, and a refusal carries the
// reply's text rather than the vendor's error list.
class StaleCleaner {
 public:
  StaleCleaner(CloudflareAuth auth, const VendorOptions& o) : auth_(std::move(auth)), o_(o), client_(o.Outgoing) {}

  base::Result<std::string> Request(const std::string& method, const std::string& path) const {
    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path;
    req.Timeout = o_.Timeout;
    auth_.Sign(req);
    req.Headers.emplace_back("Content-Type", "application/json");
    auto resp = client_.Do(req);
    if (!resp) return base::Fail(resp.error());
    if (resp->Status < 400) return resp->Body;
    // Quoted like every vendor's error reply: an echoing proxy must not put the token into the log row.
    return base::Fail("cloudflare: HTTP " + std::to_string(resp->Status) + ": " +
                      base::Clip(base::TrimSpace(base::Scrub(resp->Body, o_.Secrets))));
  }

 private:
  CloudflareAuth auth_;
  const VendorOptions& o_;
  net::HttpClient client_;
};

// The "result" array's elements, each an object whose listed members, when present, are strings.
base::Result<std::vector<OrderedJson>> decodeResult(const std::string& body, std::initializer_list<const char*> keys) {
  auto j = base::ParseFirstJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("cannot decode " + std::string(j->type_name()) + " into a list reply");
  std::vector<OrderedJson> out;
  const OrderedJson* result = Member(*j, "result");
  if (!result || result->is_null()) return out;
  if (!result->is_array()) return base::Fail("cannot decode " + std::string(result->type_name()) + " into \"result\"");
  for (const OrderedJson& e : *result) {
    if (e.is_null()) {
      out.push_back(OrderedJson::object());
      continue;
    }
    if (!e.is_object()) return base::Fail("cannot decode " + std::string(e.type_name()) + " into a list element");
    for (const char* k : keys) {
      const OrderedJson* v = Member(e, k);
      if (v && !v->is_string() && !v->is_null()) {
        return base::Fail("cannot decode " + std::string(v->type_name()) + " into the string member \"" + k + "\"");
      }
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

ProviderResult NewCloudflare(const DnsCredentials& c, const VendorOptions& o) {
  if (CredentialValue(c, "api_token").empty() &&
      (CredentialValue(c, "auth_email").empty() || CredentialValue(c, "auth_key").empty())) {
    return base::Fail("cloudflare: 需要API Token，或Global Key邮箱与Global API Key");
  }
  return std::make_unique<Cloudflare>(c, o);
}

base::Status CleanCloudflareStale(const DnsCredentials& c, const std::string& zone, const std::string& challenge,
                                  const VendorOptions& o, int& deleted) {
  CloudflareAuth auth{base::TrimSpace(CredentialValue(c, "api_token")),
                      base::TrimSpace(CredentialValue(c, "auth_email")),
                      base::TrimSpace(CredentialValue(c, "auth_key"))};
  if (auth.token.empty() && auth.email.empty()) return {};
  StaleCleaner cf(std::move(auth), o);
  auto zones_body = cf.Request("GET", "/zones?name=" + net::PercentEncode(zone));
  if (!zones_body) return base::Fail(zones_body.error());
  auto zones = decodeResult(*zones_body, {"id", "name"});
  if (!zones) return base::FailWrap("解析zone列表失败", zones.error());
  if (zones->empty()) return {};
  std::string zone_id = Str(zones->front(), "id");
  auto records_body =
      cf.Request("GET", recordsPath(zone_id) + "?type=TXT&name=" + net::PercentEncode(challenge) + "&per_page=100");
  if (!records_body) return base::Fail(records_body.error());
  auto records = decodeResult(*records_body, {"id", "name", "type"});
  if (!records) return base::FailWrap("解析记录列表失败", records.error());
  for (const OrderedJson& rec : *records) {
    auto del = cf.Request("DELETE", recordsPath(zone_id) + "/" + net::PercentEncode(Str(rec, "id")));
    if (!del) return base::Fail(del.error());
    ++deleted;
  }
  return {};
}

}  // namespace acme
