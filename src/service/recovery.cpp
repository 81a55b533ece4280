// What keeps an unattended device healthy across crashes and faults: the kept certificate of an issuance
// that could not be installed, the bookkeeping after a successful installation, and the repairs made at
// start before anything is installed or served.
#include <chrono>

#include "acme/cert.h"
#include "base/files.h"
#include "base/text.h"
#include "service/kept_cert.h"
#include "service/service.h"

namespace service {
namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Service::DropKeptCertificate(const std::string& domain, const std::string& reason) {
  deployer::CertFiles files(cfg_);
  if (!files.HasKept()) return;
  files.DropKept();
  log(domain, "cert_kept_drop", "success", "已丢弃之前签发但未能安装的证书: " + reason);
}

std::optional<acme::ObtainResult> Service::takeKeptCert(const store::Certificate& rec, bool automatic) {
  auto kept = deployer::CertFiles(cfg_).LoadKept();
  if (!kept) return std::nullopt;
  if (!automatic) {
    DropKeptCertificate(rec.Domain, "手动申请，重新向证书颁发机构申请");
    return std::nullopt;
  }
  // A CA that asks for early renewal of this certificate calls DropKeptCertificate before the pass gets here.
  if (std::string why = keptCertUnusable(*kept, rec, nowSeconds()); !why.empty()) {
    DropKeptCertificate(rec.Domain, why);
    return std::nullopt;
  }
  log(rec.Domain, "cert_kept_reuse", "started",
      "安装之前签发但未能安装的证书（到期 " + base::FormatUTC(kept->ExpiresAt) + "），不重新申请");
  return keptResult(std::move(*kept));
}

void Service::recordIssued(store::Certificate& rec, const acme::ObtainResult& result) {
  deployer::CertFiles files(cfg_);
  auto archived = files.SaveArchive(rec.Domain, result.Fullchain, result.PrivateKey);
  if (!archived) log(rec.Domain, "archive_write", "failed", archived.error().text());
  rec.Status = store::CertStatus::Issued;
  rec.IssuedAt = nowSeconds();
  rec.ExpiresAt = result.ExpiresAt;
  rec.LastError.clear();
  auto recorded = st_->UpdateCertificate(rec);
  if (!recorded) log(rec.Domain, "record_write", "failed", recorded.error().text());
  // The archive now holds it (a restart brings the record up to it); without either copy it stays kept.
  if (archived || recorded) files.DropKept();
  log(rec.Domain, "issue", "success", "到期 " + base::FormatUTC(result.ExpiresAt));
}

void Service::repairAtStart() {
  std::string domain;
  if (auto all = st_->ListCertificates(); all && !all->empty()) domain = all->front().Domain;
  for (const auto& line : dep_->RecoverInterrupted()) log(domain, "startup_cleanup", "success", line);

  int temps = base::RemoveStaleTemps(cfg_.DataDir, cfg::Config::WholeDataFiles());
  for (const auto& repair : deployer::CertFiles(cfg_).RecoverArchives(&temps)) {
    log(domain, "startup_cleanup", repair.OK ? "success" : "failed", repair.Text);
  }
  if (temps > 0) {
    log(domain, "startup_cleanup", "success", "已删除中断写入留下的临时文件 " + std::to_string(temps) + " 个");
  }
  if (int tokens = eng_->RemoveLeftovers(); tokens > 0) {
    log(domain, "startup_cleanup", "success", "已删除中断的申请留下的HTTP-01验证文件 " + std::to_string(tokens) + " 个");
  }
}

void Service::bringRecordUpToArchive(store::Certificate& rec, const std::string& chain) {
  auto expiry = acme::parseCertExpiry(chain);
  if (!expiry || *expiry <= rec.ExpiresAt) return;
  // The archive is written before the record: a crash or a failed write in between leaves the record behind,
  // and a record behind would order a certificate the device already has.
  rec.ExpiresAt = *expiry;
  rec.IssuedAt = nowSeconds();
  rec.LastError.clear();
  if (auto st = st_->UpdateCertificate(rec); !st) {
    log(rec.Domain, "record_write", "failed", st.error().text());
    return;
  }
  log(rec.Domain, "record_repair", "success", "记录已按归档证书更新（到期 " + base::FormatUTC(*expiry) + "）");
  deployer::CertFiles files(cfg_);
  if (auto kept = files.LoadKept(); kept && kept->Fullchain == chain) files.DropKept();
}

}  // namespace service
