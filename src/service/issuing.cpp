// The issuing step: room on the disk first, then an order (or a kept certificate), the installation, and the
// archive and record without which an installation does not count; and the join that lets a renewal arriving
// while an issuance of the same configuration runs take that issuance's outcome instead of ordering again.
#include <future>

#include "acme/challenge_ledger.h"
#include "base/files.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/time.h"
#include "net/certificate.h"
#include "service/kept_cert.h"
#include "service/service.h"

namespace service {
namespace {

constexpr char kClientGone[] = "请求方已断开，未开始申请";

// The error of an issuance as its caller reports it: "申请失败: <cause>", except for a certificate that is
// installed, which did not fail to be issued.
std::unexpected<base::Error> issueFailed(const base::Error& cause) {
  if (base::Is(cause, kInstalledNotStored)) return base::Fail(cause);
  return base::FailWrap("申请失败", cause);
}

// What one renewal writes into the data directory, measured with a system-call trace of an explicit renewal
// against the test CA (its account key made anew): 134,778 bytes, rounded up to 132 KiB. Of that, 125 KB are
// the database and its rollback journal (each log row and the record a transaction), the rest the kept
// certificate, the ledger, the account key and the archive pair with its intent record.
constexpr uint64_t kIssueWrites = 132 * 1024;
// Twice what was measured: every file takes whole blocks, a chain or key may be longer than the test CA's,
// log rows grow with their texts, and a file system keeps blocks for its own bookkeeping.
constexpr uint64_t kRoomFactor = 2;
constexpr uint64_t kIssueRoom = kIssueWrites * kRoomFactor;

std::string kib(uint64_t bytes) { return std::to_string(bytes / 1024); }

}  // namespace

// One issuance of a configuration and the requests that wait for its outcome.
struct Service::Issuance {
  std::vector<std::function<bool()>> wanted;  // one per request; an empty one is wanted whatever happens
  std::promise<base::Result<PublicCertificate>> done;
  std::shared_future<base::Result<PublicCertificate>> outcome = done.get_future().share();
};

std::pair<std::shared_ptr<Service::Issuance>, bool> Service::joinIssuance(int64_t id,
                                                                         std::function<bool()> still_wanted) {
  std::lock_guard lock(issuances_mu_);
  auto& slot = issuances_[id];
  const bool first = !slot;
  if (first) slot = std::make_shared<Issuance>();
  slot->wanted.push_back(std::move(still_wanted));
  return {slot, first};
}

std::shared_ptr<Service::Issuance> Service::runningIssuance(int64_t id) {
  std::lock_guard lock(issuances_mu_);
  auto it = issuances_.find(id);
  return it == issuances_.end() ? nullptr : it->second;
}

bool Service::stillWanted(const Issuance& issuance) {
  std::vector<std::function<bool()>> wanted;
  {
    std::lock_guard lock(issuances_mu_);
    wanted = issuance.wanted;
  }
  for (const auto& asks : wanted) {
    if (!asks || asks()) return true;
  }
  return false;
}

void Service::finishIssuance(int64_t id, Issuance& issuance, const base::Result<PublicCertificate>& outcome) {
  {
    std::lock_guard lock(issuances_mu_);
    issuances_.erase(id);
  }
  issuance.done.set_value(outcome);
}

base::Status Service::roomToIssue(const store::Certificate& rec) {
  auto free = base::FreeBytes(cfg_.DataDir);
  // A file system that cannot tell is not refused on a guess: the writes report their own failures.
  if (!free || *free >= kIssueRoom) return {};
  const std::string text = "数据目录 " + cfg_.DataDir + " 空间不足: 剩余 " + kib(*free) + " KiB，申请证书至少需要 " +
                           kib(kIssueRoom) + " KiB，未向证书颁发机构申请";
  log({rec.Domain, base::Action::DiskSpace, base::RowStatus::Failed, text});
  notify_->RenewFailed(rec, text);
  return base::Fail(base::Error(text, &kNoRoom));
}

base::Status Service::issue(store::Certificate& rec, bool automatic) {
  auto params = obtainParams(rec);
  if (!params) return base::Fail(params.error());
  params->Replaces = replacedID(rec);
  params->Note = [this, &rec](base::Row row) {
    row.Domain = rec.Domain;
    log(std::move(row));
  };
  std::optional<acme::ObtainResult> result = takeKeptCert(rec, automatic);
  const bool fresh = !result.has_value();
  if (fresh) {
    if (rec.ChallengeType == base::Challenge::HTTP01) {
      if (auto st = dep_->EnsureHTTP01(rec.Domain); !st) return st;
    }
    if (rec.ChallengeType == base::Challenge::DNS01) {
      const auto cleaned = eng_->PreClean(params->Provider, params->Credentials, params->Domains);
      for (const auto& name : cleaned.Cleaned) {
        log({rec.Domain, base::Action::Preclean, base::RowStatus::Success,
             "已删除残留TXT记录 " + name.Name + "：" + std::to_string(name.Records) + "条"});
      }
      if (!cleaned.Status) log({rec.Domain, base::Action::Preclean, base::RowStatus::Failed, cleaned.Status.error().text()});
    }
    auto obtained = eng_->Obtain(*params);
    if (!obtained) {
      if (base::Is(obtained.error(), acme::kLedgerUnwritable)) {
        log({rec.Domain, base::Action::ChallengeLedgerWrite, base::RowStatus::Failed, obtained.error().text()});
      }
      return base::Fail(obtained.error());
    }
    result = std::move(*obtained);
  }
  // Kept before the installation is tried: neither a failed installation nor a crash during it may cost
  // the CA another order.
  bool kept = false;
  if (fresh) {
    auto saved = files_.SaveKept(keptFor(rec, *result));
    if (!saved) log({rec.Domain, base::Action::CertKeptWrite, base::RowStatus::Failed, saved.error().text()});
    kept = saved.has_value();
  }
  if (auto st = dep_->Deploy(rec.Domain, result->Fullchain, result->PrivateKey); !st) {
    // Kept for the next pass whatever started this attempt: the pass takes up a configuration in error too.
    if (kept) {
      log({rec.Domain, base::Action::CertKept, base::RowStatus::Success,
           "证书已签发但未能安装，已保留至下次自动续期时安装（到期 " + base::FormatUTC(result->ExpiresAt) + "）"});
    }
    notify_->InstallFailed(rec, st.error().text());  // queued: sent after the work, never fails it
    return st;
  }
  if (auto st = recordIssued(rec, *result); !st) return st;
  notify_->Succeeded(rec);
  return {};
}

base::Status Service::recordIssued(store::Certificate& rec, const acme::ObtainResult& result) {
  auto archived = files_.SaveArchive(rec.Domain, result.Fullchain, result.PrivateKey);
  if (!archived) log({rec.Domain, base::Action::ArchiveWrite, base::RowStatus::Failed, archived.error().text()});
  rec.Status = store::CertStatus::Issued;
  rec.IssuedAt = base::UnixNow();
  rec.ExpiresAt = result.ExpiresAt;
  rec.LastError.clear();
  auto recorded = st_->UpdateCertificate(rec);
  if (!recorded) log({rec.Domain, base::Action::RecordWrite, base::RowStatus::Failed, recorded.error().text()});
  // The archive now holds it (a restart brings the record up to it); without either copy it stays kept.
  if (archived || recorded) dropKept(rec.Domain);
  if (archived && recorded) {
    log({rec.Domain, base::Action::Issue, base::RowStatus::Success, "到期 " + base::FormatUTC(result.ExpiresAt)});
    return {};
  }
  // A certificate that only the web server holds is lost to the next start that restores the archive: not
  // a success, whatever the installation said.
  std::string why;
  if (!archived) why = "写入归档失败: " + archived.error().text();
  if (!recorded) why += (why.empty() ? "" : "; ") + std::string("写入记录失败: ") + recorded.error().text();
  return base::Fail(base::Error("证书已安装，但未能保存: " + why, &kInstalledNotStored));
}

// The explicit issuing path shared by creation and Issue; the caller holds issue_mu_.
base::Result<PublicCertificate> Service::issueAndRecord(store::Certificate& rec) {
  if (auto room = roomToIssue(rec); !room) return base::FailWrap("申请失败", room.error());
  log({rec.Domain, base::Action::Issue, base::RowStatus::Started, ""});
  auto st = base::OnOwnThread([&] { return issue(rec); });
  releaseMemory();  // what the order used goes back for the months until the next one
  if (st) return publicView(rec);
  // Installed but not stored: the record (where it can be written) describes what is served, so that the
  // automatic renewal goes on; anything else failed before the installation.
  const bool installed = base::Is(st.error(), kInstalledNotStored);
  if (!installed) rec.Status = store::CertStatus::Error;
  rec.LastError = st.error().text();
  writeBackFailed(rec);
  log({rec.Domain, base::Action::Issue, base::RowStatus::Failed, st.error().text()});
  return issueFailed(st.error());
}

base::Result<PublicCertificate> Service::Issue(int64_t id, std::function<bool()> still_wanted) {
  auto [issuance, first] = joinIssuance(id, std::move(still_wanted));
  if (!first) return issuance->outcome.get();
  auto outcome = [&]() -> base::Result<PublicCertificate> {
    std::lock_guard lock(issue_mu_);
    auto found = configuration(id);
    if (!found) return base::Fail(found.error());
    // Queued behind an update or a deletion while everyone who asked went away: nobody would read the outcome
    // of an order that costs the CA's limits.
    if (!stillWanted(*issuance)) {
      log({found->Domain, base::Action::IssueCancelled, base::RowStatus::Success, kClientGone});
      return base::Fail(kClientGone);
    }
    return issueAndRecord(*found);
  }();
  finishIssuance(id, *issuance, outcome);
  return outcome;
}

void Service::releaseMemory() {
  st_->ReleaseMemory();
  base::ReleaseMemory();
}

// Whether the archive holds a certificate for rec's domain made with the key type rec asks for. A changed key
// type is a change of what the certificate is made of, as a changed name is; an archived chain whose key
// cannot be read is taken as fitting, so nothing is ordered on a guess.
bool Service::archiveFitsKeyType(const store::Certificate& rec) const {
  auto chain = files_.ArchivedChain(rec.Domain);
  if (!chain) return false;
  auto leaf = net::ReadLeaf(*chain, net::LeafRule::FirstReadable);
  if (!leaf) return true;
  const base::KeyType archived = net::KeyTypeOf(*leaf);
  return archived == base::KeyType::Unknown || archived == rec.KeyType.value();
}

Service::RenewReason Service::renewReason(const store::Certificate& rec, int64_t now) const {
  if (rec.AutoRenew != 1) return RenewReason::None;
  const bool by_days = rec.ExpiresAt != 0 &&
                       static_cast<__int128>(now) + static_cast<__int128>(rec.RenewBeforeDays) * 86400 >= rec.ExpiresAt;
  // The owner's standing request covers a name or key type changed by an update: nothing of it was ever issued.
  if (rec.Status == store::CertStatus::Idle && !archiveFitsKeyType(rec)) return RenewReason::NewName;
  if (by_days) return RenewReason::Window;
  // A certificate issued and not installed waits for the next pass, whatever ended the attempt that ordered it.
  if (auto kept = files_.LoadKept(); kept && keptCertUnusable(*kept, rec, now).empty() && !revokedChain(kept->Fullchain)) {
    return RenewReason::Kept;
  }
  return RenewReason::None;
}

int Service::RenewDue() {
  auto all = st_->ListCertificates();
  if (!all) return 0;
  const int64_t now = clock_();
  int renewed = 0;
  for (const auto& listed : *all) {
    renewed += renewListed(listed, now) ? 1 : 0;
    // After the attempt: a certificate renewed now is no news, one still close to expiry is.
    if (auto current = st_->GetCertificate(listed.ID); current && current->has_value()) {
      notify_->CheckExpiring(**current);
    }
  }
  releaseMemory();
  return renewed;
}

bool Service::renewListed(const store::Certificate& listed, int64_t now) {
  RenewReason reason = renewReason(listed, now);
  // The CA is asked only when nothing else would renew: it can bring a renewal forward, never delay it.
  std::string ca_asked;
  if (reason == RenewReason::None && listed.AutoRenew == 1) {
    auto chain = currentChain(listed);
    if (!chain || !CAAskedRenewal(listed.CA, *chain, now, &ca_asked)) return false;
    reason = RenewReason::CAAsked;
  }
  if (reason == RenewReason::None) return false;
  // An explicit issuance of this configuration running or waiting renews it: its outcome is this pass's.
  if (auto running = runningIssuance(listed.ID)) {
    (void)running->outcome.wait();
    return false;
  }
  std::lock_guard lock(issue_mu_);
  // Read again under the lock: an update or issuance that finished meanwhile must not be overwritten.
  auto current = st_->GetCertificate(listed.ID);
  if (!current || !current->has_value()) return false;
  store::Certificate rec = std::move(**current);
  const RenewReason now_reason = renewReason(rec, now);
  if (now_reason != RenewReason::None) {
    reason = now_reason;
  } else if (reason != RenewReason::CAAsked || rec.AutoRenew != 1 || rec.ExpiresAt != listed.ExpiresAt) {
    return false;  // the CA's answer was about the certificate listed; a newer one is not its subject
  }
  // An explicit renewal that arrived since waits for this lock and orders itself; this pass leaves it to it.
  auto [issuance, first] = joinIssuance(rec.ID, {});
  if (!first) return false;
  auto outcome = renewOne(rec, reason, ca_asked);
  finishIssuance(rec.ID, *issuance, outcome);
  return outcome.has_value();
}

// One automatic renewal of rec, due for reason; the caller holds issue_mu_. ca_asked: why the CA wants it early.
base::Result<PublicCertificate> Service::renewOne(store::Certificate& rec, RenewReason reason,
                                                  const std::string& ca_asked) {
  // Checked before anything is dropped or ordered: a full disk costs no order and loses no kept certificate.
  if (auto room = roomToIssue(rec); !room) return base::FailWrap("申请失败", room.error());
  const bool new_name = reason == RenewReason::NewName;
  log({rec.Domain, base::Action::Renew, base::RowStatus::Started,
       new_name ? "配置已更新，自动申请新证书" : reason == RenewReason::CAAsked ? ca_asked : ""});
  // A certificate kept from a failed installation came before the CA's call for early renewal.
  if (reason == RenewReason::CAAsked) DropKeptCertificate(rec.Domain, "CA建议提前续期");
  auto st = base::OnOwnThread([&] { return issue(rec, true); });
  if (st) return publicView(rec);
  // A new name that cannot be issued fails like a creation: from then on only its window or the owner retries.
  if (new_name && !base::Is(st.error(), kInstalledNotStored)) rec.Status = store::CertStatus::Error;
  rec.LastError = st.error().text();
  writeBackFailed(rec);
  log({rec.Domain, base::Action::Renew, base::RowStatus::Failed, st.error().text()});
  notify_->RenewFailed(rec, st.error().text());
  return issueFailed(st.error());
}

void Service::writeBackFailed(store::Certificate& rec) {
  if (auto st = st_->UpdateCertificate(rec); !st) log({rec.Domain, base::Action::RecordWrite, base::RowStatus::Failed, st.error().text()});
}

}  // namespace service
