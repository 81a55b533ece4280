// Threads for handlers, made when every one is busy, up to a fixed number, and ended after lingering idle;
// beyond them a bounded queue. A request waiting on an issuance holds its thread, everything else carries on.
// When the pool goes idle, one of its threads waits kTrimAfter and hands the burst's memory back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace server {

// When the pool, or the I/O thread's own quick requests, have rested this long, memory goes back to the system.
inline constexpr auto kTrimAfter = std::chrono::seconds(1);

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(size_t max_threads, size_t max_queued, size_t stack)
      : max_threads_(max_threads), max_queued_(max_queued), stack_(stack) {}

  // False when the job is not taken: the pool and its queue are full, or no thread could be made.
  bool Post(std::function<void()> job);
  // Lets the threads end once the queue is empty.
  void Stop();

 private:
  bool spawn();
  void loop();

  const size_t max_threads_, max_queued_, stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0, starting_ = 0, idle_ = 0, busy_ = 0;
  bool trim_due_ = false;
  bool stop_ = false;
};

}  // namespace server
