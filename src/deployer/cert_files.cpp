#include "deployer/cert_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/json.h"
#include "base/key_type.h"
#include "net/pem.h"

namespace deployer {
namespace {

std::string joinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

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
  std::vector<net::PemBlock> cert_blocks = net::PemBlocks(chain);
  const net::PemBlock* first_cert = nullptr;
  std::vector<std::string> skipped;
  for (const auto& block : cert_blocks) {
    if (block.Type == "CERTIFICATE") {
      first_cert = &block;
      break;
    }
    skipped.push_back(block.Type);
  }
  if (first_cert == nullptr) {
    if (cert_blocks.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
    return base::Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
                      "blocks of the following types: " + joinTypes(skipped));
  }

  std::vector<net::PemBlock> key_blocks = net::PemBlocks(key);
  const net::PemBlock* key_block = nullptr;
  skipped.clear();
  for (const auto& block : key_blocks) {
    if (block.Type == "PRIVATE KEY" || endsWith(block.Type, " PRIVATE KEY")) {
      key_block = &block;
      break;
    }
    skipped.push_back(block.Type);
  }
  if (key_block == nullptr) {
    if (key_blocks.empty()) return base::Fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return base::Fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
                      "skipping PEM blocks of the following types: " + joinTypes(skipped));
  }

  const auto* cert_in = reinterpret_cast<const unsigned char*>(first_cert->DER.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &cert_in, static_cast<long>(first_cert->DER.size())), &X509_free);
  // PKCS#1 RSA, SEC 1 EC and unencrypted PKCS#8 keys; an encrypted key cannot be used by the web server.
  const auto* key_in = reinterpret_cast<const unsigned char*>(key_block->DER.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(key_block->DER.size())), &EVP_PKEY_free);
  ERR_clear_error();
  if (!cert) return base::Fail("x509: malformed certificate");
  if (!pkey) return base::Fail("tls: failed to parse private key");
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (pub == nullptr) return base::Fail("x509: unsupported public key in certificate");
  int same = EVP_PKEY_eq(pub, pkey.get());
  ERR_clear_error();
  if (same == 1) return {};
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(pkey.get())) {
    return base::Fail("tls: private key type does not match public key type");
  }
  return base::Fail("tls: private key does not match public key");
}

// The served pair.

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
  return CertKeyPair{std::move(*chain), std::move(*key)};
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
