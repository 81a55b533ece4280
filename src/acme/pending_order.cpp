#include "acme/pending_order.h"

#include "base/files.h"
#include "base/json.h"

namespace acme {

base::Status PendingOrderFile::Save(const PendingOrder& order) const {
  auto sealed = km_.Encrypt(order.Order.PrivateKeyPEM);
  if (!sealed) return base::Fail(sealed.error());
  const base::OrderedJson j = {{"config_id", order.ConfigID},
                               {"domains", order.Domains},
                               {"ca", order.CAKey},
                               {"challenge_type", base::Word<base::Challenge>(order.Challenge).text()},
                               {"directory", order.DirectoryURL},
                               {"order_url", order.Order.URL},
                               {"private_key", *sealed},
                               {"kept_at", order.KeptAt},
                               {"key_type", base::Word<base::KeyType>(order.KeyType).text()}};
  return base::WriteFileAtomic(path_, base::EncodeJSON(j), 0600);
}

std::optional<PendingOrder> PendingOrderFile::Load() const {
  auto text = base::ReadFile(path_);
  if (!text) return std::nullopt;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  PendingOrder p;
  std::string sealed;
  try {
    p.ConfigID = v->at("config_id").get<int64_t>();
    p.Domains = v->at("domains").get<std::vector<std::string>>();
    p.CAKey = v->at("ca").get<std::string>();
    auto challenge = base::Word<base::Challenge>::Read(v->at("challenge_type").get<std::string>());
    if (challenge == base::Challenge::Unknown) return std::nullopt;
    p.Challenge = challenge.value();
    p.DirectoryURL = v->at("directory").get<std::string>();
    p.Order.URL = v->at("order_url").get<std::string>();
    sealed = v->at("private_key").get<std::string>();
    p.KeptAt = v->at("kept_at").get<int64_t>();
    // Orders kept before the key type could be chosen were all made with an RSA 2048 key.
    p.KeyType = base::Word<base::KeyType>::Read(v->value("key_type", "rsa2048")).value();
    if (p.KeyType == base::KeyType::Unknown) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto key = km_.Decrypt(sealed);
  if (!key) return std::nullopt;
  p.Order.PrivateKeyPEM = std::move(*key);
  return p;
}

bool PendingOrderFile::Drop() const { return base::RemoveFile(path_).has_value(); }

}  // namespace acme
