// What keeps an unattended device healthy across crashes and faults: the kept certificate of an issuance
// that could not be installed, the repairs made at start before anything is installed or served, and the
// restore of the installed certificate at start.
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "net/tls_probe.h"
#include "service/kept_cert.h"
#include "service/service.h"

namespace service {

void Service::dropKept(const std::string& domain) {
  if (auto st = files_.DropKept(); !st)
    log({domain, base::Action::CertKeptDrop, base::RowStatus::Failed, st.error().text()});
}

void Service::DropKeptCertificate(const std::string& domain, const std::string& reason) {
  if (!files_.HasKept()) return;
  if (auto st = files_.DropKept(); !st) {
    log({domain, base::Action::CertKeptDrop, base::RowStatus::Failed, st.error().text()});
    return;
  }
  log({domain, base::Action::CertKeptDrop, base::RowStatus::Success, "已丢弃之前签发但未能安装的证书: " + reason});
}

std::optional<acme::ObtainResult> Service::takeKeptCert(const store::Certificate& rec, bool automatic) {
  auto kept = files_.LoadKept();
  if (!kept) return std::nullopt;
  if (!automatic) {
    DropKeptCertificate(rec.Domain, "手动申请，重新向证书颁发机构申请");
    return std::nullopt;
  }
  // A CA that asks for early renewal of this certificate calls DropKeptCertificate before the pass gets here.
  if (std::string why = keptCertUnusable(*kept, rec, clock_()); !why.empty()) {
    DropKeptCertificate(rec.Domain, why);
    return std::nullopt;
  }
  if (revokedChain(kept->Fullchain)) {
    DropKeptCertificate(rec.Domain, "证书已被本设备吊销");
    return std::nullopt;
  }
  log({rec.Domain, base::Action::CertKeptReuse, base::RowStatus::Started,
       "安装之前签发但未能安装的证书（到期 " + base::FormatUTC(kept->ExpiresAt) + "），不重新申请"});
  return keptResult(std::move(*kept));
}

void Service::repairAtStart() {
  std::string domain;
  if (auto all = st_->ListCertificates(); all && !all->empty()) domain = all->front().Domain;
  for (const auto& line : dep_->RecoverInterrupted())
    log({domain, base::Action::StartupCleanup, base::RowStatus::Success, line});

  int temps = base::RemoveStaleTemps(cfg_.DataDir, cfg::Config::WholeDataFiles());
  for (const auto& repair : files_.RecoverArchives(&temps)) {
    log({domain, base::Action::StartupCleanup, base::SucceededIf(repair.OK), repair.Text});
  }
  if (temps > 0) {
    log({domain, base::Action::StartupCleanup, base::RowStatus::Success,
         "已删除中断写入留下的临时文件 " + std::to_string(temps) + " 个"});
  }
  if (int tokens = eng_->RemoveLeftovers(); tokens > 0) {
    log({domain, base::Action::StartupCleanup, base::RowStatus::Success,
         "已删除中断的申请留下的HTTP-01验证文件 " + std::to_string(tokens) + " 个"});
  }
}

void Service::bringRecordUpToArchive(store::Certificate& rec, const deployer::CertKeyPair& pair) {
  if (!pair.Leaf || pair.Leaf->NotAfter <= rec.ExpiresAt) return;
  const int64_t expiry = pair.Leaf->NotAfter;
  // The archive is written before the record: a crash or a failed write in between leaves the record behind,
  // and a record behind would order a certificate the device already has.
  rec.ExpiresAt = expiry;
  rec.IssuedAt = base::UnixNow();
  rec.LastError.clear();
  if (auto st = st_->UpdateCertificate(rec); !st) {
    log({rec.Domain, base::Action::RecordWrite, base::RowStatus::Failed, st.error().text()});
    return;
  }
  log({rec.Domain, base::Action::RecordRepair, base::RowStatus::Success,
       "记录已按归档证书更新（到期 " + base::FormatUTC(expiry) + "）"});
  if (auto kept = files_.LoadKept(); kept && kept->Fullchain == pair.Chain) dropKept(rec.Domain);
}

std::optional<deployer::CertKeyPair> Service::newerServedPair(const store::Certificate& rec,
                                                              const deployer::CertKeyPair* archived) const {
  auto served = files_.ReadServed();
  if (!served) return std::nullopt;
  const bool no_archive = archived == nullptr || archived->Chain.empty();
  if (!no_archive && !archived->Leaf) return std::nullopt;
  if (served->Leaf->NotAfter <= (no_archive ? 0 : archived->Leaf->NotAfter)) return std::nullopt;
  // Only what this device installed and could not store: the record already describes it, or it is the
  // certificate kept for installation. A pair put there by anyone else is not taken over.
  auto kept = files_.LoadKept();
  if (served->Leaf->NotAfter != rec.ExpiresAt && !(kept && kept->Fullchain == served->Chain)) return std::nullopt;
  for (const auto& name : expandDomains(rec.Domain)) {
    const std::string host = name.starts_with("*.") ? "wildcard" + name.substr(1) : name;
    if (!net::VerifyHostname(*served->Leaf, host)) return std::nullopt;
  }
  return served;
}

bool Service::servesArchive(const store::Certificate& rec, const base::Result<deployer::CertKeyPair>& archive) const {
  if (!archive || !archive->Leaf || rec.ExpiresAt == 0) return false;
  return archive->Leaf->NotAfter == rec.ExpiresAt && archive->Leaf->NotAfter > clock_();
}

base::Status Service::RecoverLatest() {
  std::lock_guard lock(issue_mu_);
  repairAtStart();
  auto all = st_->ListCertificates();
  if (!all) return base::Fail(all.error());
  if (all->empty()) return {};
  store::Certificate& rec = all->front();
  auto archive = files_.ReadArchive(rec.Domain);
  if (rec.Status != store::CertStatus::Issued && !servesArchive(rec, archive)) return {};
  // A certificate installed whose archive or record could not be written is served and newer than the
  // archive: putting the archive back would throw away what the CA issued last. It is stored now instead.
  auto served = newerServedPair(rec, archive ? &*archive : nullptr);
  if (served && revokedChain(served->Chain)) {
    skipRevoked(rec.Domain, served->Chain, "正在使用");
    served.reset();
  }
  if (served) {
    log({rec.Domain, base::Action::StartupKeepServed, base::RowStatus::Success,
         "正在使用的证书比归档的新（到期 " + base::FormatUTC(served->Leaf->NotAfter) +
             "），保留它，不恢复归档"});
    if (auto st = files_.SaveArchive(rec.Domain, served->Chain, served->Key); !st) {
      log({rec.Domain, base::Action::ArchiveWrite, base::RowStatus::Failed, st.error().text()});
    }
  } else if (!archive) {
    return base::Fail(archive.error());
  }
  const deployer::CertKeyPair& pair = served ? *served : *archive;
  if (revokedChain(pair.Chain)) {
    skipRevoked(rec.Domain, pair.Chain, "归档");
    return {};
  }
  // The archive is written only after a successful installation, so a newer archive is what was installed.
  bringRecordUpToArchive(rec, pair);
  if (auto st = dep_->DeployRuntime(rec.Domain, pair.Chain, pair.Key); !st) {
    log({rec.Domain, base::Action::StartupRestore, base::RowStatus::Failed, st.error().text()});
    return st;
  }
  log({rec.Domain, base::Action::StartupRestore, base::RowStatus::Success, ""});
  return {};
}

}  // namespace service
