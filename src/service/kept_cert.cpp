#include "service/kept_cert.h"

namespace service {

deployer::KeptCertificate keptFor(const store::Certificate& rec, const acme::ObtainResult& result) {
  return {rec.ID,           rec.Domain,         rec.CA, rec.ChallengeType.text(), rec.KeyType.text(),
          result.ExpiresAt, result.Fullchain, result.PrivateKey};
}

acme::ObtainResult keptResult(deployer::KeptCertificate kept) {
  return {std::move(kept.Fullchain), std::move(kept.PrivateKey), kept.ExpiresAt};
}

std::string keptCertUnusable(const deployer::KeptCertificate& kept, const store::Certificate& rec, int64_t now) {
  if (kept.ID != rec.ID || kept.Domain != rec.Domain || kept.CA != rec.CA || kept.ChallengeType != rec.ChallengeType.text()) {
    return "配置的域名、证书颁发机构或验证方式已变更";
  }
  if (kept.KeyType != rec.KeyType.text()) {
    return "配置的密钥类型已变更";
  }
  if (static_cast<__int128>(kept.ExpiresAt) - now <= static_cast<__int128>(rec.RenewBeforeDays) * 86400) {
    return "证书有效期已进入续期窗口";
  }
  return {};
}

}  // namespace service
