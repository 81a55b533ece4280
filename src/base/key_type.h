// The kinds of certificate key a configuration may ask for: the order, the kept order and certificate, and the
// stored configuration. RSA 2048 is the default: the oldest clients speak it, and configurations made before
// the choice existed hold it. Unknown is a stored word this program does not know (kept as read).
#pragma once

#include <string_view>
#include <utility>

#include "base/word.h"

namespace base {

enum class KeyType { Unknown, RSA2048, EC256, EC384 };

inline constexpr KeyType kDefaultKeyType = KeyType::RSA2048;

// In the order a user is offered them.
template <>
struct WordsOf<KeyType> {
  static constexpr std::pair<KeyType, std::string_view> list[] = {
      {KeyType::RSA2048, "rsa2048"}, {KeyType::EC256, "ec256"}, {KeyType::EC384, "ec384"}};
};

}  // namespace base
