#include "acme/challenge_ledger.h"

#include "acme/webroot.h"
#include "base/fault.h"
#include "base/files.h"

namespace acme {
namespace {

constexpr char kSep = '\t';

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t tab = line.find(kSep, at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

bool sameEntry(const ChallengeEntry& a, const ChallengeEntry& b) {
  return a.Kind == b.Kind && a.Provider == b.Provider && a.Domain == b.Domain && a.Token == b.Token &&
         a.KeyAuth == b.KeyAuth;
}

// Fields come from the CA and the configuration; none may carry the separators of the file.
bool storable(const ChallengeEntry& e) {
  for (const std::string* f : {&e.Provider, &e.Domain, &e.Token, &e.KeyAuth}) {
    if (f->find_first_of(std::string_view("\t\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<ChallengeEntry> ChallengeLedger::Entries() const {
  std::vector<ChallengeEntry> out;
  auto text = base::ReadFile(path_);
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) break;  // a line is complete only with its line feed
    auto f = splitFields(text->substr(at, nl - at));
    at = nl + 1;
    auto kind = base::Word<base::Challenge>::Read(f.size() == 5 ? f[0] : "");
    if (kind == base::Challenge::Unknown) continue;
    out.push_back({kind.value(), f[1], f[2], f[3], f[4]});
  }
  return out;
}

base::Status ChallengeLedger::write(const std::vector<ChallengeEntry>& entries) const {
  if (entries.empty()) {
    auto st = base::RemoveFile(path_);
    if (!st && !base::Is(st.error(), base::kNotExist)) return st;
    return {};
  }
  std::string text;
  for (const auto& e : entries) {
    text += base::Word<base::Challenge>(e.Kind).text() + kSep + e.Provider + kSep + e.Domain + kSep + e.Token + kSep +
            e.KeyAuth + "\n";
  }
  return base::WriteFileAtomic(path_, text, 0600);
}

base::Status ChallengeLedger::Remember(const ChallengeEntry& entry) {
  if (!storable(entry)) return base::Fail("challenge entry holds a separator");
  auto entries = Entries();
  entries.push_back(entry);
  return write(entries);
}

base::Status ChallengeLedger::Forget(const ChallengeEntry& entry) {
  auto entries = Entries();
  std::erase_if(entries, [&](const ChallengeEntry& e) { return sameEntry(e, entry); });
  return write(entries);
}

int RemoveHTTP01Leftovers(ChallengeLedger& ledger) {
  int removed = 0;
  for (const auto& e : ledger.Entries()) {
    if (e.Kind != base::Challenge::HTTP01) continue;
    // Only a token file directly inside a challenge directory, as the web-root provider writes them.
    const std::string path = base::CleanPath(e.Token);
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path == e.Token && dir.ends_with("/.well-known/acme-challenge") && IsBase64URLToken(name)) {
      if (base::RemoveFile(path)) ++removed;
    }
    (void)ledger.Forget(e);
  }
  return removed;
}

std::vector<std::string> RemoveDNS01Leftovers(ChallengeLedger& ledger, const std::string& provider_name,
                                              DnsProvider& provider) {
  std::vector<std::string> done;
  for (const auto& e : ledger.Entries()) {
    if (e.Kind != base::Challenge::DNS01 || e.Provider != provider_name) continue;
    auto st = provider.CleanUp(e.Domain, e.Token, e.KeyAuth);
    done.push_back(st ? "已删除中断的申请留下的TXT记录 " + ChallengeFQDN(e.Domain)
                      : "删除中断的申请留下的TXT记录 " + ChallengeFQDN(e.Domain) + " 失败: " + st.error().text());
    // Tried once: credentials that no longer reach the record must not fail every later order.
    (void)ledger.Forget(e);
  }
  return done;
}

ChallengeEntry RememberingSolver::entryFor(const std::string& domain, const std::string& token,
                                           const std::string& key_auth) const {
  if (!challenge_dir_.empty()) return {base::Challenge::HTTP01, "", "", base::JoinPath(challenge_dir_, token), ""};
  return {base::Challenge::DNS01, provider_, domain, token, key_auth};
}

base::Status RememberingSolver::Present(const std::string& domain, const std::string& token,
                                        const std::string& key_auth) {
  // Remembered first: a crash right after publishing must still find it listed, so what cannot be listed is
  // not published.
  if (auto listed = ledger_.Remember(entryFor(domain, token, key_auth)); !listed) {
    return base::Fail(base::Error("记录验证信息失败: " + listed.error().text(), &kLedgerUnwritable));
  }
  auto st = inner_.Present(domain, token, key_auth);
  base::FaultPoint("challenge-presented");
  return st;
}

base::Status RememberingSolver::CleanUp(const std::string& domain, const std::string& token,
                                        const std::string& key_auth) {
  auto st = inner_.CleanUp(domain, token, key_auth);
  if (st) (void)ledger_.Forget(entryFor(domain, token, key_auth));
  return st;
}

}  // namespace acme
