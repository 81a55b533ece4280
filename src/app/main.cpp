// The program entry: the version query, then the start sequence (settings, service, start-up recovery,
// scheduler, API). Only this file ends the process.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/memory.h"
#include "base/time.h"
#include "base/version.h"
#include "build_stamp.h"
#include "cfg/config.h"
#include "server/scheduler.h"
#include "server/server.h"
#include "service/service.h"

namespace {

[[noreturn]] void fatal(const base::Error& err) {
  std::fprintf(stderr, "fatal: %s\n", err.text().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

bool isVersionWord(std::string_view arg) { return arg == "-v" || arg == "--version" || arg == "version"; }

// Memory at rest is what a router lacks. glibc gives threads malloc arenas of their own (up to eight per core)
// and each keeps what was freed in it, so after a burst of handler threads the process stays at its peak; two
// arenas serve the I/O thread and the handlers alike. Blocks of 64 KiB and more are mapped on their own and
// unmapped when freed: left to itself glibc raises that threshold after each large free, and the large
// blocks that follow stay in the heap.
void limitMallocRetention() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && isVersionWord(argv[1])) {
    std::printf("ssl %s (commit %s, built %s)\n", base::kVersion, kCommit, kBuildTime);
    return 0;
  }
  limitMallocRetention();
  // The request log is read live by whoever supervises the process, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A client or supervisor that goes away must not end a router daemon through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  const cfg::Config cfg = cfg::Load();
  const cfg::Outgoing outgoing = cfg::LoadOutgoing();
  auto svc = service::Service::New(cfg, outgoing);
  if (!svc) fatal(svc.error());

  if (auto st = (*svc)->RecoverLatest(); !st) {
    std::fprintf(stderr, "warning: 启动恢复证书失败: %s\n", st.error().text().c_str());
  }
  std::chrono::nanoseconds interval(0);
#ifdef SSL_FAULT_POINTS
  // Test builds only: a shortened tick lets an end-to-end run live through days of renewal passes.
  if (const char* ms = std::getenv("SSL_TEST_RENEW_INTERVAL_MS")) interval = std::chrono::milliseconds(std::atoll(ms));
#endif
  // Start-up's code and buffers are not needed again.
  base::ReleaseMemory();
  // The console's card names the next pass; the scheduler keeps a grid from its start, so the next pass is
  // one period after the start and, after each pass, one period after that pass began.
  const auto period = std::chrono::duration_cast<std::chrono::seconds>(server::SchedulerInterval(interval)).count();
  service::Service& service = **svc;
  service.NoteNextCheck(base::UnixNow() + period);
  std::jthread scheduler = server::StartScheduler(
      [&service, period] {
        const int64_t began = base::UnixNow();
        service.RenewDue();
        service.NoteNextCheck(began + period);
      },
      interval);
  auto api = server::Server::New(cfg, **svc);
  if (auto st = api->ListenAndServe(); !st) fatal(st.error());

  scheduler.request_stop();
  scheduler.join();
  (*svc)->Close();
  return 0;
}
