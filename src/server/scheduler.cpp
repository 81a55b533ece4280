#include "server/scheduler.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "cfg/renewal.h"

namespace server {

std::chrono::nanoseconds SchedulerInterval(std::chrono::nanoseconds interval) {
  return interval <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(cfg::kRenewalPeriod) : interval;
}

std::jthread StartScheduler(std::function<void()> renew_due, std::chrono::nanoseconds interval) {
  const auto period = SchedulerInterval(interval);
  return std::jthread([renew_due = std::move(renew_due), period](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable_any cv;
    const auto start = Clock::now();
    auto next = start + period;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // Nothing notifies cv: the wait ends at the firing time or, at once, on a stop request.
        cv.wait_until(lock, stop, next, [] { return false; });
        if (stop.stop_requested()) return;
      }
      renew_due();
      // Next firing on the start's grid, after now: firings missed during a long check are not made up.
      auto now = Clock::now();
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
    }
  });
}

}  // namespace server
