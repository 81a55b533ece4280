// Renewal when the CA asks for it (ACME Renewal Information): the second reason, beside renew_before_days,
// for which a renewal pass renews a configuration, and the "replaces" hint of the order that follows.
#include "acme/cert.h"
#include "base/text.h"
#include "base/output_line.h"
#include "cfg/renewal.h"
#include "service/service.h"

namespace service {

bool Service::CAAskedRenewal(const std::string& ca_key, const std::string& fullchain, int64_t now,
                             std::string* detail) {
  auto window = eng_->RenewalInfo(ca_key, fullchain);
  if (!window) {
    if (!base::Is(window.error(), acme::kNoRenewalInfo)) {
      base::WriteLine(STDOUT_FILENO, "[ssl] renewal info unavailable, renew_before_days alone decides: " + window.error().text() + "\n");
    }
    return false;
  }
  auto id = acme::CertID(fullchain);
  if (!id) return false;  // RenewalInfo needed it too, so this does not happen
  const int64_t at = acme::RenewalTime(*window, *id);
  {
    std::lock_guard lock(ca_pick_mu_);
    ca_pick_ = {*id, at};
  }
  // A renewal moment that falls before the next pass is taken now, not one pass late.
  if (at > now + std::chrono::seconds(cfg::kRenewalPeriod).count()) return false;
  if (detail != nullptr) {
    *detail = "CA建议提前续期: 建议窗口 " + base::FormatUTC(window->Start) + " 至 " + base::FormatUTC(window->End);
    if (!window->ExplanationURL.empty()) *detail += " 说明 " + window->ExplanationURL;
  }
  return true;
}

std::optional<std::string> Service::currentChain(const store::Certificate& rec) const {
  if (rec.ExpiresAt == 0) return std::nullopt;
  auto chain = files_.ArchivedChain(rec.Domain);
  if (!chain) return std::nullopt;
  // An archive from an older issuance must not speak for the certificate that is live now.
  auto expiry = acme::parseCertExpiry(*chain);
  if (!expiry || *expiry != rec.ExpiresAt) return std::nullopt;
  return std::move(*chain);
}

std::string Service::replacedID(const store::Certificate& rec) const {
  auto chain = currentChain(rec);
  if (!chain) return "";
  auto id = acme::CertID(*chain);
  return id ? *id : "";
}

}  // namespace service
