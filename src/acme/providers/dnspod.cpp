// DNSPod's token API: form-posted actions at <base>/<Action>, authenticated by "login_token=<ID>,<Token>";
// every reply carries status.code, "1" meaning success.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"
#include "base/version.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;
using Params = std::vector<std::pair<std::string, std::string>>;

class Dnspod : public ZoneTxtProvider<std::string> {
 public:
  Dnspod(std::string token, VendorOptions o)
      : ZoneTxtProvider("dnspod", "域名", o), token_(std::move(token)), o_(std::move(o)),
        client_(o_.Outgoing) {}

 private:
  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    // Codes 6 (no such domain) and 8 (not this account's) mean: try the next suffix.
    auto r = call("Domain.Info", {{"domain", candidate}}, "6", "8");
    if (!r) return base::Fail(r.error());
    if (Str(vendor::Path(*r, {"status", "code"})) == "1") return candidate;
    return std::nullopt;
  }

  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    auto r = call("Record.Create", {{"domain", zone}, {"sub_domain", vendor::RelativeName(name, zone)},
                                    {"record_type", "TXT"}, {"record_line", "默认"},
                                    {"value", value}, {"ttl", "600"}});
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string sub = vendor::RelativeName(name, zone);
    // The name may hold more records than one reply: read on until ours is found or a reply comes short.
    constexpr int kLength = 100;
    for (int offset = 0; offset < 1000 * kLength; offset += kLength) {
      auto list = call("Record.List", {{"domain", zone}, {"sub_domain", sub}, {"offset", std::to_string(offset)},
                                       {"length", std::to_string(kLength)}}, "10");
      if (!list) return base::Fail(list.error());
      const OrderedJson* records = Member(*list, "records");
      if (!records || !records->is_array()) break;
      for (const OrderedJson& rec : *records) {
        if (Str(rec, "type") != "TXT" || Str(rec, "name") != sub || Str(rec, "value") != value) continue;
        auto del = call("Record.Remove", {{"domain", zone}, {"record_id", Str(rec, "id")}});
        if (!del) return base::Fail(del.error());
        return {};
      }
      if (records->size() < static_cast<size_t>(kLength)) break;
    }
    return {};
  }

  // The reply; a status code other than "1" and the tolerated ones is an error with the vendor's message.
  base::Result<OrderedJson> call(const std::string& action, Params params, const char* ok1 = "1",
                                 const char* ok2 = "1") const {
    params.insert(params.begin(), {{"login_token", token_}, {"format", "json"}, {"lang", "cn"}});
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = o_.APIBase + "/" + action;
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"},
                   {"User-Agent", std::string("ssl-plugin/") + base::kVersion + " (router certificate plug-in)"}};
    req.Body = vendor::FormBody(params);
    auto resp = vendor::Send("dnspod", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    auto j = vendor::ParseReply("dnspod", *resp);
    if (!j) return j;
    const OrderedJson* status = Member(*j, "status");
    std::string code = status ? Str(*status, "code") : "";
    if (!vendor::Is2xx(*resp) || (code != "1" && code != ok1 && code != ok2)) {
      std::string msg = status ? Str(*status, "message") : "";
      if (msg.empty()) msg = vendor::BodySnippet(resp->Body);
      // -1 login failed, -8 locked after failed logins; -7 not allowed to use the action, 85 refused from
      // this region: the token itself is good.
      const base::ErrorKind* kind = code == "-1" || code == "-8"   ? &kCheckRejected
                                    : code == "-7" || code == "85" ? &kCheckForbidden
                                                                   : nullptr;
      return base::Fail(vendor::Refusal("dnspod: " + action + " 失败 (code " + code + "): " + msg, resp->Status, kind));
    }
    return j;
  }

  std::string token_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewDnspod(const DnsCredentials& c, const VendorOptions& o) {
  std::string token = CredentialValue(c, "api_token");
  size_t comma = token.find(',');
  if (token.empty() || comma == std::string::npos || comma == 0 || comma + 1 == token.size()) {
    return base::Fail("dnspod: API Token格式应为<ID>,<Token>");
  }
  return std::make_unique<Dnspod>(token, o);
}

}  // namespace acme
