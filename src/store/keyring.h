// The master key and the sealing of secrets at rest. Sealed text: standard base64 of a 12-byte nonce, the
// AES-256-GCM ciphertext and the 16-byte tag. The master key lives on disk only in DataDir/master.key, sealed
// under a key-encryption key derived from the device identity.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cfg/config.h"

namespace store {

using Key256 = std::array<unsigned char, 32>;

// Opening failed authentication: the text was sealed under another master key (or altered).
inline constexpr base::ErrorKind kAuthenticationFailed{"cipher: message authentication failed"};

class KeyManager {
 public:
  // Creates DataDir (0700) and the key file on first start, else unwraps the key file. release_file is the
  // device identity's source.
  static base::Result<std::shared_ptr<const KeyManager>> New(const cfg::Config& cfg,
                                                             const std::string& release_file = cfg::kReleaseFile);

  // The sealed text of plaintext, under a fresh random nonce. Fails only when no random bytes can be had or
  // the cipher fails; nothing is sealed then.
  base::Result<std::string> Encrypt(std::string_view plaintext) const;
  // The plaintext of a sealed text. Fails with the base64 decoder's error, "密文数据损坏" (too short), or
  // kAuthenticationFailed (sealed under another master key, or altered); no part of the text is returned then.
  base::Result<std::string> Decrypt(std::string_view sealed) const;

  explicit KeyManager(const Key256& key) : key_(key) {}

 private:
  Key256 key_;
};

// Reached from outside only by tests.
namespace testing {
// The key-encryption key: SHA-256 of "zebrine-kw3a:" followed by the device identifier.
Key256 deriveKEK(const std::string& device_id);
// The master key out of the key file's text.
base::Result<Key256> unwrapKey(std::string_view file_content, const std::string& device_id);
}  // namespace testing

}  // namespace store
