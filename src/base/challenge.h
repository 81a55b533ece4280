// How control of a name is proven: the one enumeration of the order, the challenge ledger, the kept order and
// the stored configuration. Unknown is a stored word this program does not know (kept as read).
#pragma once

#include <string_view>
#include <utility>

#include "base/word.h"

namespace base {

enum class Challenge { Unknown, DNS01, HTTP01 };

template <>
struct WordsOf<Challenge> {
  static constexpr std::pair<Challenge, std::string_view> list[] = {{Challenge::DNS01, "dns01"},
                                                                    {Challenge::HTTP01, "http01"}};
};

}  // namespace base
