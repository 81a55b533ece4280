#include "base/key_type.h"

namespace base {

std::optional<KeyType> ParseKeyType(std::string_view word) {
  for (const auto& [type, w] : kKeyTypeWords) {
    if (w == word) return type;
  }
  return std::nullopt;
}

std::string_view KeyTypeWord(KeyType type) {
  for (const auto& [t, w] : kKeyTypeWords) {
    if (t == type) return w;
  }
  return {};
}

}  // namespace base
