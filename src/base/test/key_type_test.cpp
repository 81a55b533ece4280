#include "base/key_type.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(KeyType, WordsReadBackAndOnlyExactWordsParse) {
  for (const auto& [type, word] : kKeyTypeWords) {
    EXPECT_EQ(KeyTypeWord(type), word);
    EXPECT_EQ(ParseKeyType(word), type) << word;
  }
  for (std::string_view other : {"", "RSA2048", " ec256", "ec256 ", "ec521", "rsa4096", "ecdsa"}) {
    EXPECT_FALSE(ParseKeyType(other).has_value()) << other;
  }
  EXPECT_EQ(KeyTypeWord(KeyType::Unknown), "");
  EXPECT_EQ(KeyTypeWord(kDefaultKeyType), "rsa2048");
}

}  // namespace
}  // namespace base
