#include "acme/challenge.h"

namespace acme {

std::string_view ChallengeWord(Challenge challenge) { return challenge == Challenge::HTTP01 ? "http01" : "dns01"; }

std::optional<Challenge> ChallengeFromWord(std::string_view word) {
  for (Challenge c : {Challenge::DNS01, Challenge::HTTP01}) {
    if (word == ChallengeWord(c)) return c;
  }
  return std::nullopt;
}

}  // namespace acme
