#include "deployer/cert_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/key_type.h"

namespace deployer {
namespace {

std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (base::IsSafePathElement(name)) out.push_back(base::JoinPath(dir, name));
  }
  ::closedir(d);
  return out;
}

// The names the web server is configured with, in its SSL directory; the backup pair adds ".bak".
constexpr char kServedCert[] = "server.crt";
constexpr char kServedKey[] = "server.key";

// In the archive directory of a domain.
constexpr char kArchiveChain[] = "fullchain.pem";
constexpr char kArchiveKey[] = "key.pem";

}  // namespace

base::Status checkKeyPair(const std::string& chain, const std::string& key) {
  return net::KeyMatches(net::ReadLeaf(chain), key);
}

// The served pair.

std::optional<CertKeyPair> CertFiles::ReadServed() const {
  auto chain = base::ReadFile(ServedCertPath());
  auto key = base::ReadFile(ServedKeyPath());
  if (!chain || !key) return std::nullopt;
  auto leaf = net::ReadLeaf(*chain);
  if (!net::KeyMatches(leaf, *key)) return std::nullopt;
  return CertKeyPair{std::move(*chain), std::move(*key), std::move(*leaf)};
}

std::string CertFiles::ServedCertPath() const { return base::JoinPath(cfg_.SSLConf, kServedCert); }
std::string CertFiles::ServedKeyPath() const { return base::JoinPath(cfg_.SSLConf, kServedKey); }

base::Status CertFiles::MakeServedDir() const {
  if (auto st = base::MakeDirs(cfg_.SSLConf, 0755); !st) return base::FailWrap("创建ssl目录失败", st.error());
  return {};
}

base::Result<bool> CertFiles::BackupServed() const {
  const std::string cert_path = ServedCertPath(), key_path = ServedKeyPath();
  if (!base::PathExists(cert_path)) return false;
  auto cert = base::ReadFile(cert_path);
  if (!cert) return base::FailWrap("备份证书失败", cert.error());
  auto key = base::ReadFile(key_path);
  if (!key) return base::FailWrap("备份私钥失败", key.error());
  // A served pair that does not belong together (left by a crash of an older version, or by hand) is never
  // kept as the pair to go back to: without a backup a failed installation leaves the new pair in place.
  if (!checkKeyPair(*cert, *key)) return false;
  int failed = 0;
  auto st = base::ReplacePair({cert_path + ".bak", *cert, 0600},
                              {key_path + ".bak", *key, 0600, true}, &failed);
  if (!st) return base::FailWrap(failed == 0 ? "备份证书失败" : "备份私钥失败", st.error());
  return true;
}

base::Status CertFiles::WriteServed(const std::string& chain, const std::string& key, int* failed_part) const {
  return base::ReplacePair({ServedCertPath(), chain, 0644}, {ServedKeyPath(), key, 0600, true}, failed_part);
}

base::Result<bool> CertFiles::RestoreServed() const {
  const std::string cert_path = ServedCertPath(), key_path = ServedKeyPath();
  // A backup pair that does not belong together is never put back: the web server could not load it.
  auto cert = base::ReadFile(cert_path + ".bak");
  auto key = base::ReadFile(key_path + ".bak");
  if (!cert || !key || !checkKeyPair(*cert, *key)) return false;
  if (auto st = base::ReplacePair({cert_path, *cert, 0644}, {key_path, *key, 0600, true}); !st) {
    return base::Fail(st.error());
  }
  ::chmod(key_path.c_str(), 0600);
  return true;
}

std::vector<Repair> CertFiles::RecoverServed() const {
  std::vector<Repair> done;
  const std::string cert_path = ServedCertPath();
  for (const std::string& first : {cert_path, cert_path + ".bak"}) {
    const bool pending = base::PathExists(first + ".pair-intent");
    auto st = base::RecoverPair(first);
    if (pending && st) done.push_back({true, "已完成中断的替换: " + first});
    if (pending && !st) done.push_back({false, "完成中断的替换失败: " + st.error().text()});
  }
  return done;
}

int CertFiles::RemoveServedTemps() const {
  const std::string cert = kServedCert, key = kServedKey;
  return base::RemoveStaleTemps(cfg_.SSLConf, {cert, key, cert + ".bak", key + ".bak",
                                               cert + ".pair-intent", cert + ".bak.pair-intent"});
}

// The archive.

base::Status CertFiles::SaveArchive(const std::string& domain, const std::string& chain,
                                    const std::string& key) const {
  if (!base::IsSafePathElement(domain)) return base::Fail("域名包含非法字符: " + domain);
  const std::string dir = cfg_.ArchiveDir(domain);
  if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  return base::ReplacePair({base::JoinPath(dir, kArchiveChain), chain, 0644},
                           {base::JoinPath(dir, kArchiveKey), key, 0600, true});
}

base::Result<CertKeyPair> CertFiles::ReadArchive(const std::string& domain) const {
  if (!base::IsSafePathElement(domain)) return base::Fail("读取归档证书失败: 域名包含非法字符: " + domain);
  const std::string dir = cfg_.ArchiveDir(domain);
  auto chain = base::ReadFile(base::JoinPath(dir, kArchiveChain));
  if (!chain) return base::FailWrap("读取归档证书失败", chain.error());
  auto key = base::ReadFile(base::JoinPath(dir, kArchiveKey));
  if (!key) return base::FailWrap("读取归档私钥失败", key.error());
  auto leaf = net::ReadLeaf(*chain, net::LeafRule::FirstReadable);
  return CertKeyPair{std::move(*chain), std::move(*key),
                     leaf ? std::optional<net::LeafCertificate>(std::move(*leaf)) : std::nullopt};
}

std::optional<std::string> CertFiles::ArchivedChain(const std::string& domain) const {
  if (!base::IsSafePathElement(domain)) return std::nullopt;
  auto chain = base::ReadFile(base::JoinPath(cfg_.ArchiveDir(domain), kArchiveChain));
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

std::vector<Repair> CertFiles::RecoverArchives(int* temps_removed) const {
  std::vector<Repair> done;
  const std::string chain_name = kArchiveChain;
  for (const auto& dir : subdirectories(cfg_.ArchiveRoot())) {
    const std::string chain = base::JoinPath(dir, chain_name);
    const bool pending = base::PathExists(chain + ".pair-intent");
    auto st = base::RecoverPair(chain);
    if (pending && st) done.push_back({true, "已完成中断的归档写入: " + dir});
    if (pending && !st) done.push_back({false, "完成中断的归档写入失败: " + st.error().text()});
    *temps_removed += base::RemoveStaleTemps(dir, {chain_name, kArchiveKey, chain_name + ".pair-intent"});
  }
  return done;
}

// The kept certificate.

base::Status CertFiles::SaveKept(const KeptCertificate& kept) const {
  const base::OrderedJson j = {{"id", kept.ID},
                               {"domain", kept.Domain},
                               {"ca", kept.CA},
                               {"challenge_type", kept.ChallengeType},
                               {"expires_at", kept.ExpiresAt},
                               {"fullchain", kept.Fullchain},
                               {"private_key", kept.PrivateKey},
                               {"key_type", kept.KeyType}};
  return base::WriteFileAtomic(cfg_.KeptCertPath(), base::EncodeJSON(j), 0600);
}

std::optional<KeptCertificate> CertFiles::LoadKept() const {
  auto text = base::ReadFile(cfg_.KeptCertPath());
  if (!text) return std::nullopt;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  KeptCertificate k;
  try {
    k.ID = v->at("id").get<int64_t>();
    k.Domain = v->at("domain").get<std::string>();
    k.CA = v->at("ca").get<std::string>();
    k.ChallengeType = v->at("challenge_type").get<std::string>();
    k.ExpiresAt = v->at("expires_at").get<int64_t>();
    k.Fullchain = v->at("fullchain").get<std::string>();
    k.PrivateKey = v->at("private_key").get<std::string>();
    k.KeyType = v->value("key_type", base::Word<base::KeyType>(base::KeyType::RSA2048).text());
  } catch (const std::exception&) {
    return std::nullopt;  // not a file of ours as written: treated as absent
  }
  return k;
}

bool CertFiles::HasKept() const { return base::PathExists(cfg_.KeptCertPath()); }

base::Status CertFiles::DropKept() const {
  auto st = base::RemoveFile(cfg_.KeptCertPath());
  if (!st && base::Is(st.error(), base::kNotExist)) return {};
  return st;
}

}  // namespace deployer
