// Revocation: the owner tells the CA that the archived certificate must no longer be trusted, after its
// replacement is installed or before the configuration is deleted, and the device never installs a revoked
// certificate again (the serials it revoked are a settings entry).
#include <algorithm>

#include "base/memory.h"

#include "base/text.h"
#include "base/time.h"
#include "service/service.h"

namespace service {
namespace {

constexpr char kRevokedSerials[] = "revoked_serials";  // JSON array of lower-case hexadecimal serials
constexpr char kNothingToRevoke[] = "没有可吊销的证书";

struct ReasonWord {
  std::string_view word;
  acme::RevocationReason reason;
};
// The reasons an owner may give for a revoke-and-replace; a deletion gives cessationOfOperation itself.
constexpr ReasonWord kReplaceReasons[] = {
    {"unspecified", acme::RevocationReason::Unspecified},
    {"keyCompromise", acme::RevocationReason::KeyCompromise},
    {"superseded", acme::RevocationReason::Superseded},
};

std::string_view wordOf(acme::RevocationReason reason) {
  if (reason == acme::RevocationReason::CessationOfOperation) return "cessationOfOperation";
  for (const auto& r : kReplaceReasons) {
    if (r.reason == reason) return r.word;
  }
  return "unspecified";
}

std::string serialOf(const std::string& chain) {
  auto leaf = net::ReadLeaf(chain, net::LeafRule::FirstReadable);
  return leaf ? base::ToLowerASCII(leaf->Serial) : std::string();
}

std::string detailOf(acme::RevocationReason reason, const std::string& serial) {
  return "原因 " + std::string(wordOf(reason)) + "，序列号 " + serial;
}

}  // namespace

bool Service::revokedChain(const std::string& chain) const {
  const std::string serial = serialOf(chain);
  if (serial.empty()) return false;
  auto stored = st_->GetSetting(kRevokedSerials);
  if (!stored || !stored->has_value()) return false;
  auto list = base::ParseJSON(**stored);
  if (!list || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const auto& s) { return s.is_string() && s == serial; });
}

void Service::skipRevoked(const std::string& domain, const std::string& chain, const std::string& where) {
  log({domain, base::Action::RevokedSkip, base::RowStatus::Success,
       where + "的证书已被本设备吊销，不再安装（序列号 " + serialOf(chain) + "）"});
}

base::Result<deployer::CertKeyPair> Service::revocable(const store::Certificate& rec) const {
  auto archive = files_.ReadArchive(rec.Domain);
  if (!archive || !archive->Leaf || revokedChain(archive->Chain)) return base::Fail(kNothingToRevoke);
  return archive;
}

base::Status Service::revokeArchived(const store::Certificate& rec, const deployer::CertKeyPair& pair,
                                     acme::RevocationReason reason) {
  const std::string detail = detailOf(reason, serialOf(pair.Chain));
  acme::RevokeParams params{rec.CA, pair.Chain, pair.Key, reason, [this, &rec](base::Row row) {
                              row.Domain = rec.Domain;
                              log(std::move(row));
                            }};
  auto revoked = base::OnOwnThread([&] { return eng_->Revoke(params); });
  if (!revoked) {
    log({rec.Domain, base::Action::Revoke, base::RowStatus::Failed, detail + ": " + revoked.error().text()});
    return base::FailWrap("吊销失败", revoked.error());
  }
  // Listed before anything else: whatever fails from here, the certificate is never installed again.
  base::OrderedJson list = base::OrderedJson::array();
  if (auto stored = st_->GetSetting(kRevokedSerials); stored && stored->has_value()) {
    if (auto old = base::ParseJSON(**stored); old && old->is_array()) list = std::move(*old);
  }
  list.push_back(serialOf(pair.Chain));
  if (auto st = st_->PutSetting(kRevokedSerials, base::EncodeJSON(list)); !st) {
    log({rec.Domain, base::Action::RecordWrite, base::RowStatus::Failed, "记录已吊销的序列号失败: " + st.error().text()});
  }
  log({rec.Domain, base::Action::Revoke, base::RowStatus::Success, detail});
  return {};
}

base::Result<PublicCertificate> Service::RevokeAndReplace(int64_t id, const std::string& reason_word) {
  const auto* found_reason = std::find_if(std::begin(kReplaceReasons), std::end(kReplaceReasons),
                                          [&](const ReasonWord& r) { return r.word == reason_word; });
  if (found_reason == std::end(kReplaceReasons)) return base::Fail("不支持的吊销原因: " + reason_word);
  const acme::RevocationReason reason = found_reason->reason;
  std::lock_guard lock(issue_mu_);
  auto found = configuration(id);
  if (!found) return base::Fail(found.error());
  store::Certificate& rec = *found;
  // Read before anything changes: the replacement overwrites the archive.
  auto old = revocable(rec);
  if (!old) return base::Fail(old.error());
  const std::string detail = detailOf(reason, serialOf(old->Chain));
  log({rec.Domain, base::Action::Revoke, base::RowStatus::Started, detail});
  if (reason == acme::RevocationReason::KeyCompromise) {
    // Their keys were made before the compromise became known: the replacement gets a key made after it.
    DropKeptCertificate(rec.Domain, "私钥可能已泄露");
    if (eng_->DropPendingOrder()) {
      log({rec.Domain, base::Action::OrderDropped, base::RowStatus::Success, "私钥可能已泄露，已放弃CA仍在处理的订单"});
    }
  }
  auto replaced = issueAndRecord(rec);
  if (replaced) {
    if (auto st = revokeArchived(rec, *old, reason); !st) return base::Fail(st.error());
    return replaced;
  }
  if (reason != acme::RevocationReason::KeyCompromise) {
    log({rec.Domain, base::Action::Revoke, base::RowStatus::Failed, detail + ": 新证书申请失败，未吊销"});
    return replaced;
  }
  // A compromised key must stop being trusted even when nothing replaces it yet.
  const std::string cause = rec.LastError;
  if (auto st = revokeArchived(rec, *old, reason); !st) return base::Fail(st.error());
  rec.ExpiresAt = clock_();
  rec.Status = store::CertStatus::Error;
  rec.LastError = "证书已吊销，但新证书申请失败: " + cause;
  writeBackFailed(rec);
  return base::Fail(rec.LastError);
}

base::Status Service::RevokeAndDelete(int64_t id) {
  std::lock_guard lock(issue_mu_);
  auto found = st_->GetCertificate(id);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return base::Fail(kNothingToRevoke);
  const store::Certificate& rec = **found;
  auto pair = revocable(rec);
  if (!pair) return base::Fail(pair.error());
  log({rec.Domain, base::Action::Revoke, base::RowStatus::Started,
       detailOf(acme::RevocationReason::CessationOfOperation, serialOf(pair->Chain))});
  if (auto st = revokeArchived(rec, *pair, acme::RevocationReason::CessationOfOperation); !st) return st;
  return deleteLocked(id);
}

}  // namespace service
