#include "acme/providers/dns_providers.h"

#include <cstdlib>

#include "acme/catalogue.h"
#include "acme/providers/common.h"
#include "acme/providers/httpreq.h"
#include "base/json.h"

namespace acme {
namespace {

std::string envBase(const char* name, const char* def) {
  const char* v = std::getenv(name);
  std::string s = (v && *v) ? v : def;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct VendorEntry {
  const char* name;
  const char* env;
  const char* default_base;  // empty: the client derives it from its settings
  ProviderResult (*make)(const Credentials&, const VendorOptions&);
};

constexpr VendorEntry kVendors[] = {
    {"alidns", "ALIDNS_API_BASE", "https://alidns.aliyuncs.com", NewAlidns},
    {"dnspod", "DNSPOD_API_BASE", "https://dnsapi.cn", NewDnspod},
    {"huaweicloud", "HUAWEICLOUD_API_BASE", "", NewHuaweicloud},
    {"volcengine", "VOLCENGINE_API_BASE", "https://dns.volcengineapi.com", NewVolcengine},
    {"cloudflare", "CLOUDFLARE_API_BASE", "https://api.cloudflare.com/client/v4", NewCloudflare},
    {"godaddy", "GODADDY_API_BASE", "https://api.godaddy.com", NewGodaddy},
    {"cloudns", "CLOUDNS_API_BASE", "https://api.cloudns.net", NewCloudns},
    {"route53", "ROUTE53_API_BASE", "https://route53.amazonaws.com", NewRoute53},
    {"azuredns", "AZUREDNS_API_BASE", "https://management.azure.com", NewAzuredns},
    {"bunny", "BUNNY_API_BASE", "https://api.bunny.net", NewBunny},
};

const char* TypeName(const base::OrderedJson& j) {
  switch (j.type()) {
    case base::OrderedJson::value_t::number_integer:
    case base::OrderedJson::value_t::number_unsigned:
    case base::OrderedJson::value_t::number_float: return "number";
    case base::OrderedJson::value_t::boolean: return "bool";
    case base::OrderedJson::value_t::array: return "array";
    case base::OrderedJson::value_t::object: return "object";
    case base::OrderedJson::value_t::string: return "string";
    default: return "null";
  }
}

}  // namespace

base::Result<std::map<std::string, std::string>> credentialsMap(std::string_view raw) {
  std::map<std::string, std::string> out;
  if (raw.empty()) return out;
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::FailWrap("凭证解析失败", parsed.error());
  const base::OrderedJson& j = *parsed;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::FailWrap("凭证解析失败",
                          base::Error(std::string("cannot decode ") + TypeName(j) + " into an object of strings"));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      return base::FailWrap("凭证解析失败", base::Error(std::string("cannot decode ") + TypeName(it.value()) +
                                                            " into the string member \"" + it.key() + "\""));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

base::Result<std::unique_ptr<DnsProvider>> buildDNSProvider(std::string_view name, std::string_view raw_credentials,
                                                            const cfg::Outgoing& outgoing) {
  auto creds = credentialsMap(raw_credentials);
  if (!creds) return base::Fail(creds.error());
  if (name == "httpreq") {
    HttpreqSettings s;
    s.endpoint = vendor::Get(*creds, "endpoint");
    s.mode = vendor::Get(*creds, "mode");
    s.username = vendor::Get(*creds, "username");
    s.password = vendor::Get(*creds, "password");
    s.resolvers = outgoing.DNSResolvers;
    s.outgoing = outgoing;
    return NewHttpreq(s);
  }
  for (const VendorEntry& v : kVendors) {
    if (name != v.name) continue;
    VendorOptions o;
    o.api_base = envBase(v.env, v.default_base);
    if (name == "azuredns") o.auth_base = envBase("AZUREDNS_AUTH_BASE", "https://login.microsoftonline.com");
    o.outgoing = outgoing;
    return v.make(*creds, o);
  }
  return base::Fail("不支持的DNS提供商: " + std::string(name));
}

base::Status ValidateCredentials(std::string_view name, std::string_view raw_credentials,
                                 const cfg::Outgoing& outgoing) {
  if (!lookupSpec(name).Found) return base::Fail("不支持的DNS提供商: " + std::string(name));
  auto p = buildDNSProvider(name, raw_credentials, outgoing);
  if (!p) return base::Fail(p.error());
  return {};
}

}  // namespace acme
