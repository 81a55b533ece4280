// The kinds of certificate key a configuration may ask for, with the words the database and the API use for
// them. RSA 2048 is the default: the oldest clients speak it, and configurations made before the choice
// existed hold it.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace base {

enum class KeyType { Unknown, RSA2048, EC256, EC384 };

inline constexpr KeyType kDefaultKeyType = KeyType::RSA2048;

// Each known key type with its stored word, in the order a user is offered them.
inline constexpr std::pair<KeyType, std::string_view> kKeyTypeWords[] = {
    {KeyType::RSA2048, "rsa2048"}, {KeyType::EC256, "ec256"}, {KeyType::EC384, "ec384"}};

// The key type of a stored word, compared exactly; none for any other text (the empty word included).
std::optional<KeyType> ParseKeyType(std::string_view word);
// The stored word of a key type; empty for Unknown.
std::string_view KeyTypeWord(KeyType type);

}  // namespace base
