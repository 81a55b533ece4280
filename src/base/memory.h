#pragma once
// Memory at rest, which a router lacks: after a burst of work (an order, a renewal pass, a burst of API
// requests) and once started, the process gives back what it holds without using it.

#include <functional>
#include <future>
#include <system_error>
#include <type_traits>

namespace base {

// Returns the heap's free pages to the system, and unmaps the program's code and constant data. The kernel maps
// those in whole page-cache folios on a fault (up to megabytes at a time), so most of what is mapped ran or
// was read once, at start or during the burst; unmapped, it stays in the page cache, the next use of a page
// costs a minor fault, and the pages nobody uses can be reclaimed, which mapped code pages resist. Only
// segments that are never written are touched (not the part made read-only after relocation), so dropping
// their mapping loses nothing.
void ReleaseMemory();

// Runs work (a burst: an order) on a thread of its own and returns what it returned once that thread has
// ended; what work throws is thrown here. Each thread keeps blocks it freed for its own next requests, out
// of ReleaseMemory's reach: in a long-lived thread they pin scattered heap pages and keep the free space
// around them from merging, so the resident heap creeps up burst after burst. A thread that ends hands them
// back. When no thread can be made, work runs on the caller's.
template <typename Work>
std::invoke_result_t<Work&> OnOwnThread(Work&& work) {
  std::future<std::invoke_result_t<Work&>> done;
  try {
    done = std::async(std::launch::async, std::ref(work));
  } catch (const std::system_error&) {
    return work();
  }
  return done.get();
}

}  // namespace base
