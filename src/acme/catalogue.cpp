#include "acme/catalogue.h"

namespace acme {
namespace {

FieldSpec Text(std::string key, std::string label, bool required, std::string hint = {}) {
  return FieldSpec{std::move(key), std::move(label), "text", required, std::move(hint)};
}
FieldSpec Password(std::string key, std::string label, bool required, std::string hint = {}) {
  return FieldSpec{std::move(key), std::move(label), "password", required, std::move(hint)};
}

const std::vector<CASpec>& CAs() {
  static const std::vector<CASpec> list = {
      {"letsencrypt", "Let's Encrypt", "https://acme-v02.api.letsencrypt.org/directory", false},
      {"zerossl", "ZeroSSL", "https://acme.zerossl.com/v2/DV90", true},
      {"google", "Google Trust Services", "https://dv.acme-v02.api.pki.goog/directory", true},
  };
  return list;
}

const std::vector<ProviderSpec>& Providers() {
  static const std::vector<ProviderSpec> list = {
      {"alidns",
       "阿里云DNS",
       "cn",
       {Text("access_key_id", "AccessKey ID", true), Password("access_key_secret", "AccessKey Secret", true)}},
      {"dnspod", "腾讯云DNSPod", "cn", {Text("api_token", "API Token（ID,Token）", true, "格式：<ID>,<Token>")}},
      {"huaweicloud",
       "华为云DNS",
       "cn",
       {Text("access_key_id", "Access Key ID", true), Password("secret_access_key", "Secret Access Key", true),
        Text("region", "区域Region", true, "如cn-north-4、cn-east-3")}},
      {"volcengine",
       "火山引擎TrafficRoute",
       "cn",
       {Text("access_key", "AccessKey ID", true), Password("secret_key", "Secret Access Key", true)}},
      {"cloudflare",
       "CloudFlare DNS",
       "overseas",
       {Password("api_token", "API Token（推荐）", false, "Zone:Read + DNS:Edit权限"),
        Text("auth_email", "Global Key邮箱", false, "与Global API Key二选一"),
        Password("auth_key", "Global API Key", false)}},
      {"godaddy",
       "GoDaddy",
       "overseas",
       {Text("api_key", "API Key", true), Password("api_secret", "API Secret", true)}},
      {"cloudns",
       "ClouDNS",
       "overseas",
       {Text("auth_id", "Auth ID", true), Password("auth_password", "Auth Password", true),
        Text("sub_auth_id", "Sub Auth ID", false, "可选")}},
      {"route53",
       "Amazon Route 53",
       "overseas",
       {Text("access_key_id", "Access Key ID", true), Password("secret_access_key", "Secret Access Key", true)}},
      {"azuredns",
       "微软Azure DNS",
       "overseas",
       {Text("subscription_id", "订阅ID", true), Text("resource_group", "资源组", true),
        Text("client_id", "客户端ID", true), Password("client_secret", "客户端密钥", true),
        Text("tenant_id", "租户ID", true), Text("zone_name", "DNS区域名", false, "可选，如example.com")}},
      {"bunny", "bunny.net DNS", "overseas", {Password("api_key", "API Key", true)}},
      {"httpreq",
       "自定义HTTP DNS",
       "custom",
       {Text("endpoint", "接口地址Endpoint", true, "如https://example.com/dns"),
        Text("mode", "数据模式Mode", false, "留空=标准(FQDN/Value)；填RAW=原始(Domain/Token/KeyAuth)"),
        Text("username", "Basic用户名", false, "可选"), Password("password", "Basic密码", false, "可选")}},
  };
  return list;
}

}  // namespace

std::span<const CASpec> CAList() { return CAs(); }
std::span<const ProviderSpec> ProviderList() { return Providers(); }

CALookup ResolveCA(std::string_view key) {
  for (const CASpec& ca : CAs()) {
    if (ca.Key == key) return {ca, true};
  }
  return {};
}

ProviderLookup lookupSpec(std::string_view name) {
  for (const ProviderSpec& p : Providers()) {
    if (p.Name == name) return {p, true};
  }
  return {};
}

base::OrderedJson ToJSON(const CASpec& ca) {
  base::OrderedJson j = base::OrderedJson::object();
  j["key"] = ca.Key;
  j["display"] = ca.Display;
  j["dir_url"] = ca.DirURL;
  j["need_eab"] = ca.NeedEAB;
  return j;
}

base::OrderedJson ToJSON(const ProviderSpec& provider) {
  base::OrderedJson fields = base::OrderedJson::array();
  for (const FieldSpec& f : provider.Fields) {
    base::OrderedJson jf = base::OrderedJson::object();
    jf["key"] = f.Key;
    jf["label"] = f.Label;
    jf["type"] = f.Type;
    jf["required"] = f.Required;
    if (!f.Hint.empty()) jf["hint"] = f.Hint;
    fields.push_back(std::move(jf));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = provider.Name;
  j["display"] = provider.Display;
  j["group"] = provider.Group;
  j["fields"] = std::move(fields);
  return j;
}

}  // namespace acme
