#include "store/keyring.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"

namespace store {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kKEKLabel[] = "zebrine-kw3a:";
constexpr char kAuthFailed[] = "cipher: message authentication failed";

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

base::Result<std::string> seal(const Key256& key, std::string_view plaintext) {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::Fail("crypto/rand: cannot read random bytes");
  CipherCtx c;
  std::string out(reinterpret_cast<const char*>(nonce), kNonceSize);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    return base::Fail("cipher: sealing failed");
  }
  return base::Base64Encode(out);
}

// Opens nonce || ciphertext || tag; fewer than nonce + tag bytes cannot authenticate.
base::Result<std::string> open(const Key256& key, std::string_view data) {
  if (data.size() < kNonceSize + kTagSize) return base::Fail(base::Error(kAuthFailed, &kAuthenticationFailed));
  auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
  std::string_view body = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  CipherCtx c;
  std::string out(body.size(), '\0');
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return base::Fail(base::Error(kAuthFailed, &kAuthenticationFailed));
  }
  return out;
}

}  // namespace

namespace testing {

Key256 deriveKEK(const std::string& device_id) {
  std::string input = std::string(kKEKLabel) + device_id;
  const std::string digest = base::Sha256(input);
  Key256 kek;
  std::copy(digest.begin(), digest.end(), kek.begin());
  return kek;
}

base::Result<Key256> unwrapKey(std::string_view file_content, const std::string& device_id) {
  Key256 kek = deriveKEK(device_id);
  auto data = base::Base64Decode(file_content);
  if (!data) return base::Fail(data.error());
  if (data->size() < kNonceSize) return base::Fail("master.key数据损坏");
  auto plain = open(kek, *data);
  if (!plain) return base::Fail("master.key解密失败（设备身份变化？）");
  if (plain->size() != 32) return base::Fail("master.key数据损坏");
  Key256 key;
  std::copy(plain->begin(), plain->end(), key.begin());
  return key;
}

}  // namespace testing

namespace {

// The key file's text: the master key sealed under the device's key-encryption key.
base::Result<std::string> wrapKey(const Key256& master, const std::string& device_id) {
  return seal(testing::deriveKEK(device_id),
              std::string_view(reinterpret_cast<const char*>(master.data()), master.size()));
}

}  // namespace

base::Result<std::shared_ptr<const KeyManager>> KeyManager::New(const cfg::Config& cfg,
                                                                const std::string& release_file) {
  if (auto st = base::MakeDirs(cfg.DataDir, 0700); !st) return base::Fail(st.error());
  const std::string path = cfg.KeyPath();
  auto content = base::ReadFile(path);
  if (!content) {
    if (!base::Is(content.error(), base::kNotExist)) return base::Fail(content.error());
    Key256 key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return base::Fail("crypto/rand: cannot read random bytes");
    }
    auto wrapped = wrapKey(key, cfg::DeviceID(release_file));
    if (!wrapped) return base::Fail(wrapped.error());
    if (auto st = base::WriteFileAtomic(path, *wrapped, 0600); !st) return base::Fail(st.error());
    return std::make_shared<const KeyManager>(key);
  }
  auto key = testing::unwrapKey(*content, cfg::DeviceID(release_file));
  if (!key) return base::Fail(key.error());
  return std::make_shared<const KeyManager>(*key);
}

base::Result<std::string> KeyManager::Encrypt(std::string_view plaintext) const { return seal(key_, plaintext); }

base::Result<std::string> KeyManager::Decrypt(std::string_view sealed) const {
  auto data = base::Base64Decode(sealed);
  if (!data) return base::Fail(data.error());
  if (data->size() < kNonceSize) return base::Fail("密文数据损坏");
  return open(key_, *data);
}

}  // namespace store
