// Huawei Cloud DNS v2: public zones and TXT record sets, every request signed with SDK-HMAC-SHA256 (the
// API gateway's AK/SK scheme). A name holds one record set, so values are merged in and taken out. A set is
// applied a moment after each change (status PENDING_CREATE/UPDATE/DELETE); a set still pending is changed
// again only once it is applied, within a bounded wait.
#include <optional>

#include "acme/providers/json_access.h"
#include "acme/providers/signing.h"
#include "acme/providers/vendors.h"
#include "acme/providers/zone_txt.h"
#include "base/text.h"

namespace acme {
namespace {

using base::OrderedJson;
using vendor::Member;
using vendor::Str;
using Params = std::vector<std::pair<std::string, std::string>>;

class Huawei : public ZoneTxtProvider<std::string> {
 public:
  Huawei(const DnsCredentials& c, VendorOptions o)
      : ZoneTxtProvider("huaweicloud", "zone", o), ak_(CredentialValue(c, "access_key_id")),
        sk_(CredentialValue(c, "secret_access_key")), o_(std::move(o)), client_(o_.Outgoing) {}

 private:
  base::Status AddValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string quoted = "\"" + value + "\"";
    return vendor::RetryWhilePending([&] { return change(zone, name, quoted, true); });
  }
  base::Status RemoveValue(const std::string& zone, const std::string& name, const std::string& value) override {
    std::string quoted = "\"" + value + "\"";
    return vendor::RetryWhilePending([&] { return change(zone, name, quoted, false); });
  }

  struct RecordSet {
    std::string id, status;
    std::vector<std::string> values;
  };

  base::Result<RecordSet> findSet(const std::string& base_path, const std::string& name) const {
    auto list = call("GET", base_path, {{"type", "TXT"}, {"name", name}, {"search_mode", "equal"}}, "");
    if (!list) return base::Fail(list.error());
    RecordSet set;
    if (const OrderedJson* sets = Member(*list, "recordsets"); sets && sets->is_array()) {
      for (const OrderedJson& s : *sets) {
        if (Str(s, "name") != name || Str(s, "type") != "TXT") continue;
        set.id = Str(s, "id");
        set.status = Str(s, "status");
        if (const OrderedJson* recs = Member(s, "records"); recs && recs->is_array()) {
          for (const OrderedJson& r : *recs) set.values.push_back(Str(&r));
        }
        break;
      }
    }
    return set;
  }

  static base::Error pending(const RecordSet& set) {
    return base::Error("huaweicloud: 记录集 " + set.id + " 仍在处理中 (" + set.status + ")", &vendor::kChangePending);
  }

  base::Status change(const std::string& zone_id, const std::string& record, const std::string& quoted,
                      bool add) const {
    std::string name = record + ".";
    std::string base_path = "/v2/zones/" + net::PercentEncode(zone_id) + "/recordsets";
    auto found = findSet(base_path, name);
    if (!found) return base::Fail(found.error());
    std::string set_id = found->id;
    std::vector<std::string> values = found->values;
    auto it = std::find(values.begin(), values.end(), quoted);
    if (add) {
      if (it != values.end()) return {};
      values.push_back(quoted);
    } else {
      if (it == values.end()) return {};
      values.erase(it);
    }
    // A set still being applied is not changed: the change would be refused or race the earlier one.
    if (found->status.starts_with("PENDING")) return base::Fail(pending(*found));
    base::Result<OrderedJson> r;
    if (!add && values.empty()) {
      r = call("DELETE", base_path + "/" + net::PercentEncode(set_id), {}, "");
    } else {
      OrderedJson body = {{"name", name}, {"type", "TXT"}, {"ttl", 300}, {"records", values}};
      r = set_id.empty() ? call("POST", base_path, {}, body.dump())
                         : call("PUT", base_path + "/" + net::PercentEncode(set_id), {}, body.dump());
    }
    if (!r) {
      // Refused because the set went pending in between (another change to it): wait as above.
      if (auto again = findSet(base_path, name); again && again->status.starts_with("PENDING")) {
        return base::Fail(base::Error(pending(*again).text() + ": " + r.error().text(), &vendor::kChangePending));
      }
      return base::Fail(r.error());
    }
    return {};
  }

  base::Result<std::optional<std::string>> ZoneNamed(const std::string& candidate) const override {
    auto r = call("GET", "/v2/zones", {{"type", "public"}, {"name", candidate + "."}, {"search_mode", "equal"}}, "");
    if (!r) return base::Fail(r.error());
    const OrderedJson* zones = Member(*r, "zones");
    if (!zones || !zones->is_array()) return std::nullopt;
    for (const OrderedJson& z : *zones) {
      if (Str(z, "name") == candidate + "." && !Str(z, "id").empty()) return Str(z, "id");
    }
    return std::nullopt;
  }

  base::Result<OrderedJson> call(const std::string& method, const std::string& path, const Params& query,
                                 std::string body) const {
    std::string date = vendor::BasicISODate();
    std::string host = vendor::HostOf(o_.APIBase);
    std::string canonical_query = vendor::CanonicalQuery(query);
    // The signed form of the path always ends in a slash, whatever the request's own path.
    std::string canonical_uri;
    size_t pos = 1;
    while (pos <= path.size()) {
      size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      canonical_uri += "/" + path.substr(pos, next - pos);  // segments are already escaped
      pos = next + 1;
    }
    canonical_uri += "/";
    std::string content_type = "application/json";
    std::string canonical_headers =
        "content-type:" + content_type + "\nhost:" + host + "\nx-sdk-date:" + date + "\n";
    std::string signed_headers = "content-type;host;x-sdk-date";
    std::string canonical_request = method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                                    canonical_headers + "\n" + signed_headers + "\n" + vendor::Sha256Hex(body);
    std::string to_sign = "SDK-HMAC-SHA256\n" + date + "\n" + vendor::Sha256Hex(canonical_request);
    std::string signature = base::HexEncode(base::HmacSHA256(sk_, to_sign));

    net::HttpRequest req;
    req.Method = method;
    req.URL = o_.APIBase + path + (canonical_query.empty() ? "" : "?" + canonical_query);
    req.Body = std::move(body);
    req.Headers = {{"Content-Type", content_type},
                   {"Host", host},
                   {"X-Sdk-Date", date},
                   {"Authorization", "SDK-HMAC-SHA256 Access=" + ak_ + ", SignedHeaders=" + signed_headers +
                                         ", Signature=" + signature}};
    auto resp = vendor::Send("huaweicloud", client_, std::move(req), o_);
    if (!resp) return base::Fail(resp.error());
    if (!vendor::Is2xx(*resp)) {
      std::string msg = vendor::BodySnippet(resp->Body);
      if (auto j = base::ParseJSON(resp->Body)) {
        if (!Str(*j, "message").empty()) msg = Str(*j, "code") + ": " + Str(*j, "message");
        if (!Str(*j, "error_msg").empty()) msg = Str(*j, "error_code") + ": " + Str(*j, "error_msg");
      }
      // The gateway answers 401 for a signature or key it refuses; 403 comes from a policy that denies a
      // signed-in user.
      const base::ErrorKind* kind = resp->Status == 401   ? &kCheckRejected
                                    : resp->Status == 403 ? &kCheckForbidden
                                                          : nullptr;
      return base::Fail(vendor::Refusal("huaweicloud: HTTP " + std::to_string(resp->Status) + ": " + msg,
                                        resp->Status, kind));
    }
    if (base::TrimSpace(resp->Body).empty()) return OrderedJson::object();
    return vendor::ParseReply("huaweicloud", *resp);
  }

  std::string ak_, sk_;
  VendorOptions o_;
  net::HttpClient client_;
};

}  // namespace

ProviderResult NewHuaweicloud(const DnsCredentials& c, const VendorOptions& o) {
  if (CredentialValue(c, "access_key_id").empty() || CredentialValue(c, "secret_access_key").empty()) {
    return base::Fail("huaweicloud: 缺少Access Key ID或Secret Access Key");
  }
  std::string region = CredentialValue(c, "region");
  if (region.empty()) return base::Fail("huaweicloud: 缺少区域Region");
  VendorOptions opts = o;
  if (opts.APIBase.empty()) opts.APIBase = "https://dns." + region + ".myhuaweicloud.com";
  return std::make_unique<Huawei>(c, opts);
}

}  // namespace acme
