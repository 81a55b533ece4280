#include "acme/providers/preclean.h"

#include <set>

#include "acme/providers/names.h"
#include "acme/providers/registry.h"
#include "base/text.h"

namespace acme {
namespace {

PreCleanReport cleanAll(const ProviderRow& row, const DnsCredentials& credentials,
                        const std::vector<std::string>& domains, VendorOptions o) {
  o.Secrets = SecretValues(row.Catalogue, credentials);
  PreCleanReport out;
  std::set<std::string> handled;
  for (const std::string& id : domains) {
    std::string d = base::TrimSpace(base::ToLowerASCII(id));
    if (d.starts_with("*.")) d = d.substr(2);
    if (d.empty()) continue;
    const std::string challenge = vendor::ChallengeName(d);
    if (!handled.insert(challenge).second) continue;
    // A delegated name is not the vendor account's to clear (and the owner's zone is not named to it).
    auto record = vendor::LocateChallenge(row.Catalogue.Name, d, vendor::ResolverOptions(o));
    if (!record) {
      out.Status = base::FailWrap("清理 " + challenge + " 残留记录失败", record.error());
      return out;
    }
    if (record->Name != challenge) continue;
    int deleted = 0;
    auto st = row.CleanStale(credentials, d, challenge, o, deleted);
    if (deleted > 0) out.Cleaned.push_back({challenge, deleted});
    if (!st) {
      out.Status = base::FailWrap("清理 " + challenge + " 残留记录失败", st.error());
      return out;
    }
  }
  return out;
}

// The row of a provider with a cleaner, else null.
const ProviderRow* cleanerRow(std::string_view provider) {
  const ProviderRow* row = FindProviderRow(provider);
  return row && row->CleanStale ? row : nullptr;
}

}  // namespace

PreCleanReport PreClean(std::string_view provider, const DecodedCredentials& credentials,
                        const std::vector<std::string>& domains, const cfg::Outgoing& outgoing) {
  if (!credentials) return {.Status = base::Fail(credentials.error())};
  const ProviderRow* row = cleanerRow(provider);
  if (!row) return {};
  return cleanAll(*row, *credentials, domains, OptionsFor(*row, outgoing));
}

}  // namespace acme

namespace acme::testing {

PreCleanReport PreClean(std::string_view provider, const DecodedCredentials& credentials,
                        const std::vector<std::string>& domains, const PreCleanOptions& options) {
  if (!credentials) return {.Status = base::Fail(credentials.error())};
  const ProviderRow* row = cleanerRow(provider);
  if (!row) return {};
  VendorOptions o = OptionsFor(*row, options.Outgoing);
  if (auto it = options.APIBases.find(provider); it != options.APIBases.end()) o.APIBase = it->second;
  o.Timeout = options.Timeout;
  return cleanAll(*row, *credentials, domains, o);
}

}  // namespace acme::testing
