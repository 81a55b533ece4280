#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// The program's first byte and the end of its code, from the GNU linker's default script.
extern "C" char __executable_start;
extern "C" char etext;

namespace base {

void ReleaseMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(&__executable_start) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(&etext) + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace base
