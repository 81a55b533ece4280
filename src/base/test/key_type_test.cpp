#include "base/key_type.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(KeyType, WordsReadBackAndOnlyExactWordsAreKnown) {
  for (const auto& [type, word] : WordsOf<KeyType>::list) {
    EXPECT_EQ(Word<KeyType>(type).text(), word);
    EXPECT_EQ(Word<KeyType>::Read(word), type) << word;
  }
  for (std::string_view other : {"", "RSA2048", " ec256", "ec256 ", "ec521", "rsa4096", "ecdsa"}) {
    auto read = Word<KeyType>::Read(other);
    EXPECT_EQ(read, KeyType::Unknown) << other;
    EXPECT_EQ(read.text(), other);  // kept as read
  }
  EXPECT_EQ(Word<KeyType>(kDefaultKeyType).text(), "rsa2048");
}

}  // namespace
}  // namespace base
