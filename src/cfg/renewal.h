// Renewal timing: the period of the scheduled renewal pass. A pass renews whatever falls due before the next
// one, so the scheduler that keeps the period and the service that decides what is due read it here.
#pragma once

#include <chrono>

namespace cfg {

inline constexpr std::chrono::hours kRenewalPeriod{6};

}  // namespace cfg
