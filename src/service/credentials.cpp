#include "service/credentials.h"

#include <algorithm>
#include <vector>

#include "acme/providers/registry.h"
#include "base/text.h"

namespace service {
namespace {

constexpr char kCloudflare[] = "cloudflare";
constexpr char kCustomEndpoint[] = "httpreq";

bool blankText(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Result<CredentialEdits> decodeEdits(const base::OrderedJson& j) {
  CredentialEdits out;
  if (!j.is_object()) {
    auto members = acme::DecodeDnsCredentialsJSON(j);  // null gives none; anything else fails as it would
    if (!members) return base::Fail(members.error());
    return out;
  }
  // Null members say "remove"; every other member must be text, as the provider's decoder demands.
  base::OrderedJson texts = base::OrderedJson::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = std::nullopt;
    } else {
      texts[it.key()] = it.value();
    }
  }
  auto members = acme::DecodeDnsCredentialsJSON(texts);
  if (!members) return base::Fail(members.error());
  for (auto& [key, value] : *members) out[key] = std::move(value);
  return out;
}

// A member the update fills in: sent with non-blank text.
bool filled(const CredentialEdits& edits, const std::string& key) {
  auto it = edits.find(key);
  return it != edits.end() && it->second && !blankText(*it->second);
}

bool holds(const acme::DnsCredentials& members, const std::string& key) {
  return !blankText(acme::CredentialValue(members, key));
}

// The labels of the required members that members lacks, in catalogue order.
std::vector<std::string> missingLabels(const std::string& provider, const acme::DnsCredentials& members) {
  std::vector<std::string> out;
  const acme::ProviderRow* row = acme::FindProviderRow(provider);
  if (!row) return out;  // an unknown provider fails where it is built, with its own message
  const auto& fields = row->Catalogue.Fields;
  auto label = [&](const std::string& key) {
    auto f = std::ranges::find(fields, key, &acme::FieldEntry::Key);
    return f == fields.end() ? key : f->Label;
  };
  if (provider == kCloudflare) {
    // Either a token, or the global key with its e-mail.
    if (holds(members, "api_token")) return out;
    const bool email = holds(members, "auth_email"), key = holds(members, "auth_key");
    if (!email && !key) return {label("api_token")};
    if (!email) out.push_back(label("auth_email"));
    if (!key) out.push_back(label("auth_key"));
    return out;
  }
  for (const auto& f : fields) {
    if (f.Required && !holds(members, f.Key)) out.push_back(f.Label);
  }
  return out;
}

}  // namespace

CredentialsInput DecodeCredentials(const base::OrderedJson* member) {
  if (member == nullptr) return {};
  return {.Compact = base::EncodeJSON(*member),
          .Members = acme::DecodeDnsCredentialsJSON(*member),
          .Edits = decodeEdits(*member)};
}

bool CredentialsInput::Blank() const {
  return Members && std::ranges::all_of(*Members, [](const auto& m) { return blankText(m.second); });
}

base::Result<acme::DnsCredentials> MergeCredentials(base::Challenge type, const std::string& provider,
                                                    const CredentialsInput& sent, const StoredCredentials& stored) {
  if (!sent.Edits) return base::Fail(sent.Edits.error());
  const CredentialEdits& edits = *sent.Edits;
  const bool same = stored.Challenge == base::Challenge::DNS01 && stored.Provider == provider && stored.Members;
  acme::DnsCredentials out = same ? *stored.Members : acme::DnsCredentials{};
  if (same && provider == kCloudflare) {
    // The two ways to sign in exclude each other: a stored leftover of the other way would be used first.
    if (filled(edits, "api_token")) {
      out.erase("auth_email");
      out.erase("auth_key");
    }
    if (filled(edits, "auth_email") || filled(edits, "auth_key")) out.erase("api_token");
  }
  if (same && provider == kCustomEndpoint && filled(edits, "endpoint") &&
      *edits.at("endpoint") != acme::CredentialValue(out, "endpoint")) {
    // The old endpoint's login must not be sent to a new endpoint.
    out.erase("username");
    out.erase("password");
  }
  for (const auto& [key, value] : edits) {
    if (!value) {
      out.erase(key);
    } else if (!blankText(*value)) {
      out[key] = *value;
    }
  }
  if (type != base::Challenge::DNS01 || same) return out;
  const bool no_members = std::ranges::all_of(edits, [](const auto& e) { return !e.second || blankText(*e.second); });
  if (no_members && provider != stored.Provider) return base::Fail("更换DNS提供商时必须填写新的DNS凭证");
  if (auto missing = missingLabels(provider, out); !missing.empty()) {
    std::string text = "缺少DNS凭证: ";
    for (size_t i = 0; i < missing.size(); ++i) text += (i ? "、" : "") + missing[i];
    return base::Fail(text);
  }
  return out;
}

std::vector<std::string> CredentialKeysSet(const acme::DnsCredentials& members) {
  std::vector<std::string> out;
  for (const auto& [key, value] : members) {
    if (!value.empty()) out.push_back(key);
  }
  return out;
}

}  // namespace service
