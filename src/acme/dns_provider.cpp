#include "acme/dns_provider.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace acme {
namespace {

const char* typeName(const base::OrderedJson& j) {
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

DecodedCredentials DecodeDnsCredentials(std::string_view raw) {
  if (raw.empty()) return DnsCredentials{};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::FailWrap("凭证解析失败", parsed.error());
  return DecodeDnsCredentialsJSON(*parsed);
}

DecodedCredentials DecodeDnsCredentialsJSON(const base::OrderedJson& j) {
  DnsCredentials out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::FailWrap("凭证解析失败",
                          base::Error(std::string("cannot decode ") + typeName(j) + " into an object of strings"));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      return base::FailWrap("凭证解析失败", base::Error(std::string("cannot decode ") + typeName(it.value()) +
                                                            " into the string member \"" + it.key() + "\""));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::string CredentialValue(const DnsCredentials& credentials, const std::string& key) {
  auto it = credentials.find(key);
  return it == credentials.end() ? std::string() : it->second;
}

std::string ChallengeFQDN(std::string_view domain) { return "_acme-challenge." + std::string(domain) + "."; }

std::string DNS01Value(std::string_view key_auth) {
  return base::Base64URLEncode(base::Sha256(key_auth));
}

}  // namespace acme
