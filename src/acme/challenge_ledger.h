// What an order publishes for its challenges, remembered in the data directory before it is published and
// forgotten once it is removed, so that what a killed order left behind can be removed later: HTTP-01 token
// files at the next start, DNS-01 TXT records by the next order through the same DNS provider. Nothing that
// someone else published is ever listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/dns_provider.h"
#include "base/challenge.h"
#include "base/error.h"

namespace acme {

struct ChallengeEntry {
  base::Challenge Kind;  // HTTP01: a token file; DNS01: a TXT record
  std::string Provider;  // dns01: the DNS provider's name
  std::string Domain;    // dns01: the authorization's identifier
  std::string Token;     // http01: the token file's full path; dns01: the challenge token
  std::string KeyAuth;   // dns01: the key authorization
};

// The error of a RememberingSolver that could not list what it was to publish (and so published nothing).
inline constexpr base::ErrorKind kLedgerUnwritable{"challenge ledger unwritable"};

// Kept at cfg::Config::ChallengeLedgerPath().
class ChallengeLedger {
 public:
  explicit ChallengeLedger(std::string path) : path_(std::move(path)) {}
  // The listed entries in order; none when the file is missing or unreadable. An incomplete last line (an
  // interrupted write of an older version) and lines that are not ours are skipped.
  std::vector<ChallengeEntry> Entries() const;
  // Lists entry after the others, the file written whole. Fails when a field holds a tab, a line feed or a
  // NUL ("challenge entry holds a separator") or the file cannot be written; the list is then as it was.
  base::Status Remember(const ChallengeEntry& entry);
  // Drops every entry equal to entry (none listed is success); the file is removed when nothing is left.
  // Fails when the file cannot be written or removed; the list is then as it was.
  base::Status Forget(const ChallengeEntry& entry);

 private:
  base::Status write(const std::vector<ChallengeEntry>& entries) const;
  std::string path_;
};

// Removes the token files that earlier orders wrote below web_root's challenge directory and did not remove;
// a listed path outside that directory is forgotten, never removed. Returns how many files were removed.
int RemoveHTTP01Leftovers(ChallengeLedger& ledger);

// Removes the TXT records that earlier orders through provider_name published and did not remove. Returns a
// line per record for the activity log.
std::vector<std::string> RemoveDNS01Leftovers(ChallengeLedger& ledger, const std::string& provider_name,
                                              DnsProvider& provider);

// A solver that remembers in the ledger what the solver it wraps publishes, before it is published.
class RememberingSolver final : public Solver {
 public:
  // challenge_dir: HTTP-01 token directory (empty for DNS-01); provider_name: DNS-01 provider.
  RememberingSolver(Solver& inner, ChallengeLedger& ledger, std::string challenge_dir, std::string provider_name)
      : inner_(inner), ledger_(ledger), challenge_dir_(std::move(challenge_dir)), provider_(std::move(provider_name)) {}
  std::string Type() const override { return inner_.Type(); }
  base::Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override;
  base::Status CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override;
  base::Status Wait(const std::string& domain, const std::string& key_auth,
                    std::chrono::steady_clock::time_point presented) override {
    return inner_.Wait(domain, key_auth, presented);
  }

 private:
  ChallengeEntry entryFor(const std::string& domain, const std::string& token, const std::string& key_auth) const;
  Solver& inner_;
  ChallengeLedger& ledger_;
  std::string challenge_dir_;
  std::string provider_;
};

}  // namespace acme
