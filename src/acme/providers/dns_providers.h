// Building a DNS-01 provider from a catalogue name and a configuration's stored credentials object, and the
// credential check that builds one without sending anything.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "acme/dns_provider.h"
#include "base/error.h"
#include "cfg/config.h"

namespace acme {

// The credentials object's members (all strings). Empty input and JSON null give an empty map; anything
// else that is not an object of strings fails with "凭证解析失败: <decoder message>".
base::Result<std::map<std::string, std::string>> credentialsMap(std::string_view raw);

// The provider for name (exact, case-sensitive). Each hosting client reads its base address from
// <NAME>_API_BASE when set (Azure also AZUREDNS_AUTH_BASE), else the vendor's public address.
base::Result<std::unique_ptr<DnsProvider>> buildDNSProvider(std::string_view name, std::string_view raw_credentials,
                                                            const cfg::Outgoing& outgoing);

// Checks the name against the catalogue, then builds the provider and drops it.
base::Status ValidateCredentials(std::string_view name, std::string_view raw_credentials,
                                 const cfg::Outgoing& outgoing = {});

}  // namespace acme
