#include "acme/providers/preclean.h"

#include <set>

#include "acme/providers/names.h"
#include "acme/providers/registry.h"
#include "base/text.h"

namespace acme {
namespace {

base::Status cleanAll(const ProviderRow& row, const DnsCredentials& credentials,
                      const std::vector<std::string>& domains, VendorOptions o) {
  o.Secrets = SecretValues(row.Catalogue, credentials);
  std::set<std::string> handled;
  for (const std::string& id : domains) {
    std::string d = base::TrimSpace(base::ToLowerASCII(id));
    if (d.starts_with("*.")) d = d.substr(2);
    if (d.empty()) continue;
    const std::string challenge = vendor::ChallengeName(d);
    auto record = vendor::LocateChallenge(row.Catalogue.Name, d, vendor::ResolverOptions(o));
    if (!record) return base::FailWrap("清理 " + challenge + " 残留记录失败", record.error());
    if (!handled.insert(record->Name).second) continue;
    // The records are where the provider publishes them: at a delegated name, in whichever of its zones the
    // account holds.
    const std::vector<std::string> zones =
        record->Name == challenge ? std::vector<std::string>{d} : vendor::ZoneCandidates(record->ZoneSearch);
    for (const std::string& zone : zones) {
      if (auto st = row.CleanStale(credentials, zone, record->Name, o); !st) {
        return base::FailWrap("清理 " + record->Name + " 残留记录失败", st.error());
      }
    }
  }
  return {};
}

// The row of a provider with a cleaner, else null.
const ProviderRow* cleanerRow(std::string_view provider) {
  const ProviderRow* row = FindProviderRow(provider);
  return row && row->CleanStale ? row : nullptr;
}

}  // namespace

base::Status PreClean(std::string_view provider, const DecodedCredentials& credentials,
                      const std::vector<std::string>& domains, const cfg::Outgoing& outgoing) {
  if (!credentials) return base::Fail(credentials.error());
  const ProviderRow* row = cleanerRow(provider);
  if (!row) return {};
  return cleanAll(*row, *credentials, domains, OptionsFor(*row, outgoing));
}

}  // namespace acme

namespace acme::testing {

base::Status PreClean(std::string_view provider, const DecodedCredentials& credentials,
                      const std::vector<std::string>& domains, const PreCleanOptions& options) {
  if (!credentials) return base::Fail(credentials.error());
  const ProviderRow* row = cleanerRow(provider);
  if (!row) return {};
  VendorOptions o = OptionsFor(*row, options.Outgoing);
  if (auto it = options.APIBases.find(provider); it != options.APIBases.end()) o.APIBase = it->second;
  o.Timeout = options.Timeout;
  return cleanAll(*row, *credentials, domains, o);
}

}  // namespace acme::testing
