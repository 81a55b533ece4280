// The renewal scheduler: a background thread that asks the service to renew what is due, once per
// interval, counted from its start.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace server {

// The interval in use: zero or less selects the renewal period (cfg::kRenewalPeriod).
std::chrono::nanoseconds SchedulerInterval(std::chrono::nanoseconds interval);

// Starts the task and returns at once. The first check comes one full interval after the start; checks
// never overlap, and firings that fell due while a check ran are dropped (the next one keeps to the grid of
// the start time). request_stop() on the returned thread ends the task at once when it waits, or as soon
// as a running check returns; destroying the thread stops and joins it.
std::jthread StartScheduler(std::function<void()> renew_due, std::chrono::nanoseconds interval);

}  // namespace server
