// Sealed text read back from the database and the wrapped master key file.
#include <string_view>

#include "store/keyring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const store::KeyManager keys(store::Key256{1, 2, 3});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)keys.Decrypt(text);
  (void)store::testing::unwrapKey(text, "device-1");
  return 0;
}
