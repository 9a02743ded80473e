#include "heap.h"

#if defined(PIVANE_WITH_MIMALLOC)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mimalloc.h>

#include <cstdint>

#include "node_slab.h"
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

// Address space of size bytes aligned to the allocator's segments (the mapping around it is
// given back), asking for huge pages; null where the system refuses. Pages are taken when first
// touched.
void* reserve_huge_range(size_t size) {
  void* mapped = mmap(nullptr, size + kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (first + kSegmentBytes - 1) / kSegmentBytes * kSegmentBytes;
  if (start != first) munmap(mapped, start - first);
  munmap(reinterpret_cast<void*>(start + size), kSegmentBytes - (start - first));
  void* range = reinterpret_cast<void*>(start);
  static_assert(kSegmentBytes % kHugePageBytes == 0);
  if (madvise(range, size, MADV_HUGEPAGE) != 0) {
    munmap(range, size);
    return nullptr;
  }
  return range;
}

}  // namespace
#endif

void prepare_heap_for_analyses() {
#if defined(PIVANE_WITH_MIMALLOC)
  // Freed pages stay committed and serve the next allocations; nothing is returned to the system
  // before the process ends.
  mi_option_disable(mi_option_allow_decommit);
  // Address space only, as large as the machine's memory for each of the allocator and the node
  // slab: the allocator goes on to its own mappings should its range ever be used up, and
  // operator new to the allocator should the slab's. A process whose address space or data is
  // limited keeps the allocator's own growth, which fails at its limit (an out-of-memory error)
  // instead of at these reservations.
  if (limited(RLIMIT_AS) || limited(RLIMIT_DATA)) return;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return;
  const size_t size = (static_cast<size_t>(pages) * static_cast<size_t>(page_bytes) + kSegmentBytes - 1) /
                      kSegmentBytes * kSegmentBytes;
  if (void* arena = reserve_huge_range(size)) {
    if (!mi_manage_os_memory(arena, size, /*is_committed=*/true, /*is_large=*/false, /*is_zero=*/true,
                             /*numa_node=*/-1)) {
      munmap(arena, size);
    }
  }
  if (void* slab = reserve_huge_range(size)) {
    if (!start_node_slab(slab, size)) munmap(slab, size);
  }
#endif
}

}  // namespace pivane
