#include "acme/account_key.h"

#include <openssl/crypto.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/time.h"
#include "net/pem.h"

namespace acme {
namespace {

// The older unsealed form is PEM; the sealed form is base64 text, which never holds a PEM block.
bool HoldsPEMBlock(std::string_view text) { return !net::PemBlocks(text).empty(); }

base::Status persistEncryptedKey(const std::string& path, std::string_view pem, const store::KeyManager& km) {
  auto sealed = km.Encrypt(pem);
  if (!sealed) return base::Fail(sealed.error());
  return base::WriteFileAtomic(path, *sealed, 0600);
}

}  // namespace

base::Result<PkeyPtr> loadOrCreateAccountKey(const cfg::Config& cfg, const store::KeyManager& km,
                                             std::string* set_aside) {
  std::string path = cfg.AccountKeyPath();
  auto content = base::ReadFile(path);
  if (content && !HoldsPEMBlock(*content)) {
    auto opened = km.Decrypt(*content);
    if (!opened && base::Is(opened.error(), store::kAuthenticationFailed)) {
      // Sealed under a master key this device no longer has: keep the file for whoever still holds that key.
      std::string aside = path + ".unreadable-" + std::to_string(base::UnixNow());
      for (int n = 1; base::PathExists(aside); ++n) aside = path + ".unreadable-" + std::to_string(base::UnixNow()) + "-" + std::to_string(n);
      if (::rename(path.c_str(), aside.c_str()) != 0) return base::Fail(base::PathError("rename", path, errno));
      if (set_aside) *set_aside = aside;
      content = base::Fail(base::Error("moved aside", &base::kNotExist));
    }
    if (opened) OPENSSL_cleanse(opened->data(), opened->size());
  }
  if (!content) {
    if (!base::Is(content.error(), base::kNotExist)) return base::Fail(content.error());
    auto key = GenerateP256();
    if (!key) return base::Fail(key.error());
    auto pem = EncodeECPrivateKeyPEM(key->get());
    if (!pem) return base::Fail(pem.error());
    auto st = persistEncryptedKey(path, *pem, km);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!st) return base::Fail(st.error());
    return key;
  }
  if (HoldsPEMBlock(*content)) {
    // The older unsealed form: seal the same text before using it.
    if (auto st = persistEncryptedKey(path, *content, km); !st) return base::Fail(st.error());
    auto key = ParseECPrivateKeyPEM(*content);
    OPENSSL_cleanse(content->data(), content->size());
    return key;
  }
  auto opened = km.Decrypt(*content);
  if (!opened) return base::Fail(opened.error());
  auto key = ParseECPrivateKeyPEM(*opened);
  OPENSSL_cleanse(opened->data(), opened->size());
  return key;
}

}  // namespace acme
