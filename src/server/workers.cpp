#include "server/workers.h"

#include <pthread.h>

#include <algorithm>

#include "base/memory.h"

namespace server {

namespace {

// Idle workers linger this long for the next request before their thread ends.
constexpr auto kWorkerLinger = std::chrono::seconds(60);

}  // namespace

bool Workers::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  // Threads about to take a job: idle ones, and new ones that have not reached the queue yet.
  const size_t takers = idle_ + starting_;
  if (queue_.size() < takers) {
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    if (!spawn()) return false;
    queue_.push_back(std::move(job));
    return true;
  }
  if (queue_.size() - takers >= max_queued_) return false;
  queue_.push_back(std::move(job));
  return true;
}

void Workers::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

// Called with mu_ held. A thread that cannot be made (a process or cgroup thread limit) is an answer, not
// an abort.
bool Workers::spawn() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, std::max<size_t>(stack_, PTHREAD_STACK_MIN));
  auto* self = new std::shared_ptr<Workers>(shared_from_this());
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, [](void* arg) -> void* {
    std::unique_ptr<std::shared_ptr<Workers>> owner(static_cast<std::shared_ptr<Workers>*>(arg));
    (*owner)->loop();
    return nullptr;
  }, self);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete self;
    return false;
  }
  ++threads_;
  ++starting_;
  return true;
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds is released outside the lock
      lock.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) trim_due_ = true;
      continue;
    }
    if (stop_) break;
    // The thread that saw the pool go idle waits briefly, then hands the burst's memory back.
    const bool trimming = trim_due_;
    trim_due_ = false;
    ++idle_;
    bool woke = cv_.wait_for(lock, trimming ? kTrimAfter : kWorkerLinger, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (woke) continue;
    if (trimming) {
      lock.unlock();
      base::ReleaseMemory();
      lock.lock();
      continue;
    }
    break;
  }
  --threads_;
}

}  // namespace server
