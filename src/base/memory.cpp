#include "base/memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

// The program's own segments that map the file as it is, and only those: loaded without write access and
// outside the part made read-only after relocation (whose pages were written at start and exist nowhere else).
// The program is reported first; returning non-zero ends the walk there, leaving shared libraries alone.
int releaseReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t relro_from = 0, relro_to = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    relro_from = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    relro_to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    uintptr_t from = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (relro_from < to && from < relro_to) to = std::min(to, relro_from);  // keep clear of the relocated part
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 1;
}

}  // namespace

void ReleaseMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  ::dl_iterate_phdr(releaseReadOnlySegments, nullptr);
}

}  // namespace base
