// The two ways an order proves control of a name. Inside the program they are this enumeration; their
// stored words ("dns01", "http01") appear only where a file or a record is read or written.
#pragma once

#include <optional>
#include <string_view>

namespace acme {

enum class Challenge { DNS01, HTTP01 };

std::string_view ChallengeWord(Challenge challenge);
// The challenge a stored word names; none for any other text.
std::optional<Challenge> ChallengeFromWord(std::string_view word);

}  // namespace acme
