/*
 * Turns a byte range into page-aligned madvise calls, asking for huge pages before populating,
 * since pages populated earlier could already be small ones.
 */
#include "common/memory/resident_memory.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uintptr_t kPageBytes = 4096;

// The mask is right only when unit is a power of two.
uintptr_t round_down(uintptr_t address, uintptr_t unit) { return address & ~(unit - 1); }
uintptr_t round_up(uintptr_t address, uintptr_t unit) { return round_down(address + unit - 1, unit); }

}  // namespace

void pv_make_resident(void* begin, size_t size, bool huge_pages) {
  const auto start = reinterpret_cast<uintptr_t>(begin);
  // Both ends round inward: 4 MiB starting at 3 MiB ends at 7 MiB, which leaves 4 to 6 MiB, one
  // huge page.
  const uintptr_t huge_first = round_up(start, kPVHugePageBytes);
  const uintptr_t huge_last = round_down(start + size, kPVHugePageBytes);
  if (huge_pages && huge_last > huge_first) {
    (void)madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
  }
  const uintptr_t first = round_up(start, kPageBytes);
  const uintptr_t last = round_down(start + size, kPageBytes);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}
