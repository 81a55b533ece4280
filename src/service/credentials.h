// A request's DNS credentials and how an update combines them with the stored ones, member by member, so that
// a field left blank keeps what the owner entered before ("留空表示保留原配置") and nothing is lost silently.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acme/dns_provider.h"
#include "base/error.h"
#include "base/json.h"
#include "base/challenge.h"

namespace service {

// What an update says per member: a value (blank keeps the stored one), or nullopt for a member sent as JSON
// null (removes the stored one).
using CredentialEdits = std::map<std::string, std::optional<std::string>>;

// A request's credentials member, decoded with its body: the compact text that is sealed, whether it brings
// anything, and its members as a provider reads them. Nothing parses it again.
struct CredentialsInput {
  std::string Compact;  // its compact JSON text; empty when absent
  acme::DecodedCredentials Members = acme::DnsCredentials{};
  // The members as an update reads them (null members allowed); fails like Members on anything else.
  base::Result<CredentialEdits> Edits = CredentialEdits{};
  // The member was sent.
  bool Present() const { return !Compact.empty(); }
  // It brings nothing: absent, null, or an object of only blank strings.
  bool Blank() const;
};
// From the decoded member; nullptr when the body has none.
CredentialsInput DecodeCredentials(const base::OrderedJson* member);

// What the configuration holds now, as the merge reads it.
struct StoredCredentials {
  base::Challenge Challenge = base::Challenge::Unknown;
  std::string Provider;
  // The opened members; nullopt when none are stored or they cannot be opened or read.
  std::optional<acme::DnsCredentials> Members;
};

// The credentials to store when `sent` arrives for `provider` with challenge type `type` over `stored`.
// Same provider (stored challenge dns01, same provider name, stored members readable): a blank member keeps
// its stored value, a non-blank one replaces it, a null one removes it; members sent as nothing stay as
// stored. Exceptions: for cloudflare a non-blank api_token removes a stored auth_email and auth_key, and a
// non-blank auth_email or auth_key removes a stored api_token; for httpreq a changed non-blank endpoint drops
// a stored username and password left blank. Otherwise nothing is taken from storage, and for dns01 the
// result must hold the provider's required members (cloudflare: api_token, or auth_email with auth_key).
// Blank members with nothing to keep are left out. Fails with the decoding error of an unreadable object,
// "更换DNS提供商时必须填写新的DNS凭证" for all-blank credentials on a provider change, or
// "缺少DNS凭证: <labels joined by 、>" naming the missing members by their catalogue labels.
base::Result<acme::DnsCredentials> MergeCredentials(base::Challenge type, const std::string& provider,
                                                    const CredentialsInput& sent, const StoredCredentials& stored);

// The keys of the members with a non-empty value: what a reply may say about stored credentials.
std::vector<std::string> CredentialKeysSet(const acme::DnsCredentials& members);

}  // namespace service
