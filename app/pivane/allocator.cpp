#include "allocator.h"

#if defined(PIVANE_WITH_MIMALLOC)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mimalloc.h>

#include <cstdint>
#endif

namespace pivane {

#if defined(PIVANE_WITH_MIMALLOC)
namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// The allocator's own unit of memory: a reservation aligned to it is used whole.
constexpr size_t kSegmentBytes = size_t{32} << 20;

bool limited(int resource) {
  struct rlimit limit {};
  return getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace
#endif

void prepare_heap_for_analyses() {
#if defined(PIVANE_WITH_MIMALLOC)
  // Freed pages stay committed and serve the next allocations; nothing is returned to the system
  // before the process ends.
  mi_option_disable(mi_option_allow_decommit);
  // Address space only, as large as the machine's memory: pages are taken when first touched,
  // and the allocator goes on to its own mappings should this ever be used up. A process whose
  // address space or data is limited keeps the allocator's own growth, which fails at its limit
  // (an out-of-memory error) instead of at this reservation.
  if (limited(RLIMIT_AS) || limited(RLIMIT_DATA)) return;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return;
  const size_t size = (static_cast<size_t>(pages) * static_cast<size_t>(page_bytes) + kSegmentBytes - 1) /
                      kSegmentBytes * kSegmentBytes;
  void* mapped = mmap(nullptr, size + kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (mapped == MAP_FAILED) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(mapped) + kSegmentBytes - 1) / kSegmentBytes * kSegmentBytes;
  void* arena = reinterpret_cast<void*>(start);
  static_assert(kSegmentBytes % kHugePageBytes == 0);
  if (madvise(arena, size, MADV_HUGEPAGE) != 0 ||
      !mi_manage_os_memory(arena, size, /*is_committed=*/true, /*is_large=*/false, /*is_zero=*/true, /*numa_node=*/-1)) {
    munmap(mapped, size + kSegmentBytes);
  }
#endif
}

}  // namespace pivane
