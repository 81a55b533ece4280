// The renewal scheduler's timing: default interval, first check after one interval, no overlap, no burst
// after a long check, prompt stop.
#include "server/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each check started and ended, and whether two ever ran at once.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> checks;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::function<std::chrono::milliseconds(int)> duration = [](int) { return 0ms; };

  void check() {
    if (running.fetch_add(1) != 0) overlapped = true;
    int n;
    auto start = Clock::now();
    {
      std::lock_guard lock(mu);
      n = static_cast<int>(checks.size());
      checks.push_back({start, start});
    }
    std::this_thread::sleep_for(duration(n));
    {
      std::lock_guard lock(mu);
      checks[n].second = Clock::now();
    }
    running.fetch_sub(1);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return checks.size();
  }
};

TEST(SchedulerTest, IntervalDefaultsToSixHours) {
  EXPECT_EQ(SchedulerInterval(0ns), std::chrono::nanoseconds(6h));
  EXPECT_EQ(SchedulerInterval(-5s), std::chrono::nanoseconds(6h));
  EXPECT_EQ(SchedulerInterval(1500ms), std::chrono::nanoseconds(1500ms));
  // With the default, nothing happens soon after start, and the stop is prompt.
  std::atomic<int> calls{0};
  auto start = Clock::now();
  {
    auto t = StartScheduler([&] { ++calls; }, 0ns);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SchedulerTest, FirstCheckAfterOneIntervalThenOnTheGrid) {
  Recorder rec;
  auto start = Clock::now();
  auto t = StartScheduler([&] { rec.check(); }, 100ms);
  std::this_thread::sleep_for(70ms);
  EXPECT_EQ(rec.count(), 0u);  // none at start, none within the first interval
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && rec.count() < 3; ++i) std::this_thread::sleep_for(5ms);
    return rec.count() >= 3;
  }());
  t.request_stop();
  t.join();
  std::lock_guard lock(rec.mu);
  for (size_t i = 0; i < 3; ++i) {
    auto at = rec.checks[i].first - start;
    EXPECT_GE(at, (i + 1) * 100ms) << i;
    EXPECT_LT(at, (i + 1) * 100ms + 90ms) << i;  // on the start's grid, give or take a busy machine
  }
}

TEST(SchedulerTest, LongCheckNeitherOverlapsNorBursts) {
  Recorder rec;
  rec.duration = [](int n) { return n == 0 ? 230ms : 0ms; };  // the first check outlasts two firings
  auto t = StartScheduler([&] { rec.check(); }, 50ms);
  for (int i = 0; i < 200 && rec.count() < 4; ++i) std::this_thread::sleep_for(5ms);
  t.request_stop();
  t.join();
  EXPECT_FALSE(rec.overlapped);
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.checks.size(), 3u);
  // Checks run one after another, never two at once.
  for (size_t i = 1; i < rec.checks.size(); ++i) EXPECT_GE(rec.checks[i].first, rec.checks[i - 1].second) << i;
  // The four firings missed during the long check are not made up one after another: within 100 ms of its
  // end only the grid's next firings (two) start, give or take one late wake-up.
  const auto end = rec.checks[0].second;
  size_t soon = 0;
  for (size_t i = 1; i < rec.checks.size(); ++i) soon += rec.checks[i].first < end + 100ms;
  EXPECT_LE(soon, 3u);
  EXPECT_GE(soon, 1u);
}

TEST(SchedulerTest, StopIsPromptWhileWaitingAndWaitsForARunningCheck) {
  std::atomic<int> calls{0};
  auto t = StartScheduler([&] { ++calls; }, 1h);
  auto start = Clock::now();
  t.request_stop();
  t.join();
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(calls, 0);

  // A stop during a check is seen when the check returns; no further check follows.
  Recorder rec;
  rec.duration = [](int) { return 150ms; };
  auto t2 = StartScheduler([&] { rec.check(); }, 30ms);
  for (int i = 0; i < 100 && rec.running == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rec.running, 1);
  t2.request_stop();
  t2.join();
  EXPECT_EQ(rec.running, 0);
  EXPECT_EQ(rec.count(), 1u);
}

}  // namespace
}  // namespace server
