#include "acme/providers/registry.h"

#include <vector>

#include "acme/providers/vendors.h"

namespace acme {
namespace {

using namespace std::chrono_literals;

FieldEntry Text(std::string key, std::string label, bool required, std::string hint = {}) {
  return FieldEntry{std::move(key), std::move(label), "text", required, std::move(hint)};
}
FieldEntry Password(std::string key, std::string label, bool required, std::string hint = {}) {
  return FieldEntry{std::move(key), std::move(label), "password", required, std::move(hint)};
}

const std::vector<ProviderRow>& Rows() {
  static const std::vector<ProviderRow> rows = {
      {.Catalogue = {"alidns",
                "阿里云DNS",
                "cn",
                {Text("access_key_id", "AccessKey ID", true), Password("access_key_secret", "AccessKey Secret", true)}},
       .API = {"ALIDNS_API_BASE", "https://alidns.aliyuncs.com"},
       .Make = NewAlidns},
      {.Catalogue = {"dnspod", "腾讯云DNSPod", "cn", {Text("api_token", "API Token（ID,Token）", true, "格式：<ID>,<Token>")}},
       .API = {"DNSPOD_API_BASE", "https://dnsapi.cn"},
       .Make = NewDnspod},
      // Without an address set, the client derives it from the region credential.
      {.Catalogue = {"huaweicloud",
                "华为云DNS",
                "cn",
                {Text("access_key_id", "Access Key ID", true),
                 Password("secret_access_key", "Secret Access Key", true),
                 Text("region", "区域Region", true, "如cn-north-4、cn-east-3")}},
       .API = {"HUAWEICLOUD_API_BASE", ""},
       .Make = NewHuaweicloud,
       .Propagation = {720s, 10s},
       .PublicationDelay = 310s},
      {.Catalogue = {"volcengine",
                "火山引擎TrafficRoute",
                "cn",
                {Text("access_key", "AccessKey ID", true), Password("secret_key", "Secret Access Key", true)}},
       .API = {"VOLCENGINE_API_BASE", "https://dns.volcengineapi.com"},
       .Make = NewVolcengine,
       .CleanStale = CleanVolcengineStale},
      {.Catalogue = {"cloudflare",
                "CloudFlare DNS",
                "overseas",
                {Password("api_token", "API Token（推荐）", false, "Zone:Read + DNS:Edit权限"),
                 Text("auth_email", "Global Key邮箱", false, "与Global API Key二选一"),
                 Password("auth_key", "Global API Key", false)}},
       .API = {"CLOUDFLARE_API_BASE", "https://api.cloudflare.com/client/v4"},
       .Make = NewCloudflare,
       .CleanStale = CleanCloudflareStale},
      {.Catalogue = {"godaddy",
                "GoDaddy",
                "overseas",
                {Text("api_key", "API Key", true), Password("api_secret", "API Secret", true)}},
       .API = {"GODADDY_API_BASE", "https://api.godaddy.com"},
       .Make = NewGodaddy},
      {.Catalogue = {"cloudns",
                "ClouDNS",
                "overseas",
                {Text("auth_id", "Auth ID", true), Password("auth_password", "Auth Password", true),
                 Text("sub_auth_id", "Sub Auth ID", false, "可选")}},
       .API = {"CLOUDNS_API_BASE", "https://api.cloudns.net"},
       .Make = NewCloudns},
      {.Catalogue = {"route53",
                "Amazon Route 53",
                "overseas",
                {Text("access_key_id", "Access Key ID", true),
                 Password("secret_access_key", "Secret Access Key", true)}},
       .API = {"ROUTE53_API_BASE", "https://route53.amazonaws.com"},
       .Make = NewRoute53,
       .Propagation = {120s, 4s}},
      {.Catalogue = {"azuredns",
                "微软Azure DNS",
                "overseas",
                {Text("subscription_id", "订阅ID", true), Text("resource_group", "资源组", true),
                 Text("client_id", "客户端ID", true), Password("client_secret", "客户端密钥", true),
                 Text("tenant_id", "租户ID", true), Text("zone_name", "DNS区域名", false, "可选，如example.com")}},
       .API = {"AZUREDNS_API_BASE", "https://management.azure.com"},
       .Auth = {"AZUREDNS_AUTH_BASE", "https://login.microsoftonline.com"},
       .Make = NewAzuredns},
      {.Catalogue = {"bunny", "bunny.net DNS", "overseas", {Password("api_key", "API Key", true)}},
       .API = {"BUNNY_API_BASE", "https://api.bunny.net"},
       .Make = NewBunny},
      // The user's own endpoint, named in the credentials.
      {.Catalogue = {"httpreq",
                "自定义HTTP DNS",
                "custom",
                {Text("endpoint", "接口地址Endpoint", true, "如https://example.com/dns"),
                 Text("mode", "数据模式Mode", false, "留空=标准(FQDN/Value)；填RAW=原始(Domain/Token/KeyAuth)"),
                 Text("username", "Basic用户名", false, "可选"), Password("password", "Basic密码", false, "可选")}},
       .Make = NewHttpreqFrom},
  };
  return rows;
}

std::string addressOf(const BaseAddress& address, const cfg::Outgoing& outgoing) {
  if (!address.Env) return {};
  auto set = outgoing.BaseAddresses.find(address.Env);
  std::string s = set != outgoing.BaseAddresses.end() ? set->second : address.Fallback;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const ProviderRow* FindProviderRow(std::string_view name) {
  for (const ProviderRow& row : Rows()) {
    if (row.Catalogue.Name == name) return &row;
  }
  return nullptr;
}

VendorOptions OptionsFor(const ProviderRow& row, const cfg::Outgoing& outgoing) {
  VendorOptions o;
  o.APIBase = addressOf(row.API, outgoing);
  o.AuthBase = addressOf(row.Auth, outgoing);
  o.Outgoing = outgoing;
  o.Propagation = row.Propagation;
  return o;
}

std::vector<std::string> SecretValues(const ProviderEntry& provider, const DnsCredentials& credentials) {
  std::vector<std::string> out;
  for (const FieldEntry& f : provider.Fields) {
    if (f.Type == "password") out.push_back(CredentialValue(credentials, f.Key));
  }
  return out;
}

std::vector<std::string> SecretMembers(std::string_view name, const DnsCredentials& credentials) {
  std::vector<std::string> out;
  if (const ProviderRow* row = FindProviderRow(name)) out = SecretValues(row->Catalogue, credentials);
  for (const auto& [key, value] : credentials) {
    const bool secret = key.find("token") != std::string::npos || key.find("secret") != std::string::npos ||
                        key.find("password") != std::string::npos || key.ends_with("key");
    if (secret) out.push_back(value);
  }
  return out;
}

std::span<const ProviderEntry> ProviderList() {
  static const std::vector<ProviderEntry> entries = [] {
    std::vector<ProviderEntry> out;
    for (const ProviderRow& row : Rows()) out.push_back(row.Catalogue);
    return out;
  }();
  return entries;
}

namespace {

base::Result<std::unique_ptr<CheckableProvider>> build(
    std::string_view name, const DnsCredentials& credentials, const cfg::Outgoing& outgoing,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  const ProviderRow* row = FindProviderRow(name);
  if (!row) return base::Fail("不支持的DNS提供商: " + std::string(name));
  VendorOptions options = OptionsFor(*row, outgoing);
  options.Secrets = SecretValues(row->Catalogue, credentials);
  options.Deadline = deadline;
  return row->Make(credentials, options);
}

// The catalogue first, then the decoding, then the construction, as the format check orders them.
base::Result<std::unique_ptr<CheckableProvider>> buildChecked(
    std::string_view name, const DecodedCredentials& credentials, const cfg::Outgoing& outgoing,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  if (!FindProviderRow(name)) return base::Fail("不支持的DNS提供商: " + std::string(name));
  if (!credentials) return base::Fail(credentials.error());
  return build(name, *credentials, outgoing, deadline);
}

}  // namespace

base::Result<std::unique_ptr<DnsProvider>> buildDNSProvider(std::string_view name, const DnsCredentials& credentials,
                                                            const cfg::Outgoing& outgoing) {
  return build(name, credentials, outgoing);
}

base::Status ValidateCredentials(std::string_view name, const DecodedCredentials& credentials,
                                 const cfg::Outgoing& outgoing) {
  auto p = buildChecked(name, credentials, outgoing);
  if (!p) return base::Fail(p.error());
  return {};
}

base::Result<std::string> CheckWithHost(std::string_view name, const DecodedCredentials& credentials,
                                        const std::string& domain, const cfg::Outgoing& outgoing,
                                        std::chrono::steady_clock::time_point deadline) {
  auto p = buildChecked(name, credentials, outgoing, deadline);
  if (!p) return base::Fail(base::Error(p.error().text(), &kCheckInvalid));
  return (*p)->CheckZone(domain);
}

}  // namespace acme

namespace acme::testing {

ProviderLookup lookupEntry(std::string_view name) {
  const ProviderRow* row = FindProviderRow(name);
  if (!row) return {};
  return {row->Catalogue, true};
}

}  // namespace acme::testing
