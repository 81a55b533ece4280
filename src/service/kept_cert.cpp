#include "service/kept_cert.h"

#include "base/files.h"
#include "base/json.h"

namespace service {

KeptCertFile::KeptCertFile(const std::string& data_dir) : path_(base::JoinPath(data_dir, "undeployed-cert.json")) {}

base::Status KeptCertFile::Save(const store::Certificate& rec, const acme::ObtainResult& result) const {
  base::OrderedJson j;
  j["id"] = rec.ID;
  j["domain"] = rec.Domain;
  j["ca"] = rec.CA;
  j["challenge_type"] = rec.ChallengeType.text();
  j["expires_at"] = result.ExpiresAt;
  j["fullchain"] = result.Fullchain;
  j["private_key"] = result.PrivateKey;
  return base::WriteFileAtomic(path_, base::EncodeJSON(j), 0600);
}

std::optional<KeptCert> KeptCertFile::Load() const {
  auto text = base::ReadFile(path_);
  if (!text) return std::nullopt;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  KeptCert k;
  try {
    k.id = v->at("id").get<int64_t>();
    k.domain = v->at("domain").get<std::string>();
    k.ca = v->at("ca").get<std::string>();
    k.challenge = v->at("challenge_type").get<std::string>();
    k.result.ExpiresAt = v->at("expires_at").get<int64_t>();
    k.result.Fullchain = v->at("fullchain").get<std::string>();
    k.result.PrivateKey = v->at("private_key").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;  // not a file of ours as written: treated as absent
  }
  return k;
}

void KeptCertFile::Drop() const { (void)base::RemoveFile(path_); }

std::string keptCertUnusable(const KeptCert& kept, const store::Certificate& rec, int64_t now) {
  if (kept.id != rec.ID || kept.domain != rec.Domain || kept.ca != rec.CA || kept.challenge != rec.ChallengeType.text()) {
    return "配置的域名、证书颁发机构或验证方式已变更";
  }
  if (static_cast<__int128>(kept.result.ExpiresAt) - now <= static_cast<__int128>(rec.RenewBeforeDays) * 86400) {
    return "证书有效期已进入续期窗口";
  }
  return {};
}

}  // namespace service
