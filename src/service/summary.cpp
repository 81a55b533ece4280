// The console's card: what is served, what happened last, what comes next, and what to do about an error,
// from the files, the database and memory (no CA request, no handshake: the card is drawn every 30 seconds).
#include <arpa/inet.h>

#include "acme/renewal_info.h"
#include "net/certificate.h"
#include "service/service.h"

namespace service {
namespace {

constexpr int64_t kDay = 86400;
// The rows that say how the served certificate came to be.
constexpr base::Action kOperations[] = {base::Action::Issue, base::Action::Renew, base::Action::StartupRestore};

std::string ipText(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (bytes.size() != 4 && bytes.size() != 16) return "";
  return inet_ntop(family, bytes.data(), buf, sizeof buf) ? std::string(buf) : std::string();
}

base::OrderedJson lastOperation(const std::vector<store::LogEntry>& rows) {
  for (const auto& row : rows) {  // newest first
    for (auto action : kOperations) {
      if (row.Action != action) continue;
      base::OrderedJson j = base::OrderedJson::object();
      j["action"] = row.Action.text();
      j["status"] = row.Status.text();
      j["detail"] = row.Detail;
      j["created_at"] = row.CreatedAt;
      return j;
    }
  }
  return nullptr;
}

}  // namespace

HintContext Service::hintContext(const store::Certificate& rec) const {
  HintContext ctx;
  ctx.AutoRenew = rec.AutoRenew == 1;
  ctx.HTTP01 = rec.ChallengeType == base::Challenge::HTTP01;
  ctx.ExpiresAt = rec.ExpiresAt;
  ctx.NextTryAt = next_check_at_.load();
  return ctx;
}

std::optional<base::OrderedJson> Service::IssuanceHint(const base::Error& err) {
  if (!err.text().starts_with("申请失败: ") && !base::Is(err, kInstalledNotStored)) return std::nullopt;
  auto list = st_->ListCertificates();
  HintContext ctx;
  if (list && !list->empty()) ctx = hintContext(list->front());
  return ToJSON(HintOf(err, ctx));
}

base::Result<base::OrderedJson> Service::Summary() {
  auto list = st_->ListCertificates();
  if (!list) return base::Fail(list.error());
  if (list->empty()) return base::OrderedJson(nullptr);
  const store::Certificate& rec = list->front();

  base::OrderedJson j = base::OrderedJson::object();
  std::optional<net::LeafCertificate> leaf;
  std::optional<std::string> chain = files_.ArchivedChain(rec.Domain);
  if (chain) {
    if (auto read = net::ReadLeaf(*chain, net::LeafRule::FirstReadable)) leaf = std::move(*read);
  }
  if (leaf) {
    base::OrderedJson names = base::OrderedJson::array();
    for (const auto& n : leaf->DNSNames) names.push_back(n);
    for (const auto& ip : leaf->IPAddresses) names.push_back(ipText(ip));
    j["names"] = std::move(names);
    j["issuer"] = leaf->Issuer;
    j["not_before"] = leaf->NotBefore;
    j["not_after"] = leaf->NotAfter;
  } else {
    for (const char* key : {"names", "issuer", "not_before", "not_after"}) j[key] = nullptr;
  }
  const auto served = files_.ReadServed();
  j["installed"] = leaf && served && served->Leaf && served->Leaf->DER == leaf->DER;

  auto rows = st_->ListLogs(200);
  j["last"] = rows ? lastOperation(*rows) : base::OrderedJson(nullptr);

  j["next_renewal_at"] = nullptr;
  j["next_renewal_by"] = nullptr;
  if (rec.AutoRenew == 1 && rec.ExpiresAt > 0) {
    // The window the renewal pass applies (issuing.cpp), or the CA's earlier pick for this very chain.
    int64_t at = rec.ExpiresAt - rec.RenewBeforeDays * kDay;
    std::string by = "days";
    if (chain) {
      auto id = acme::CertID(*chain);
      std::lock_guard lock(ca_pick_mu_);
      if (id && ca_pick_.first == *id && ca_pick_.second < at) {
        at = ca_pick_.second;
        by = "ca";
      }
    }
    j["next_renewal_at"] = at;
    j["next_renewal_by"] = by;
  }
  const int64_t next = next_check_at_.load();
  j["next_check_at"] = next > 0 ? base::OrderedJson(next) : base::OrderedJson(nullptr);
  j["credentials_set"] = publicView(rec).CredentialsSet;
  j["hint"] = rec.LastError.empty() ? base::OrderedJson(nullptr)
                                    : ToJSON(HintOf(base::Error(rec.LastError), hintContext(rec)));
  return j;
}

}  // namespace service
