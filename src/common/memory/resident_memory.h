#pragma once

// Memory about to be filled is made resident in one call rather than by one fault per page on
// first touch. On virtual machines a first touch costs tens of microseconds per 4 KiB page, and
// still over ten once the kernel has mapped the page, unless a huge page backs it: then a 2 MiB
// range costs about what one small page did.

#include <cstddef>

// The size and alignment of a huge page: memory taken in such units can be backed by them.
inline constexpr size_t kPVHugePageBytes = size_t{2} << 20;
// size rounded up to whole huge pages.
inline constexpr size_t pv_round_up_to_huge_pages(size_t size) {
  return (size + kPVHugePageBytes - 1) / kPVHugePageBytes * kPVHugePageBytes;
}

// Faults in the whole pages of [begin, begin + size), asking first (with huge_pages) that the
// whole huge pages within it be backed by huge pages. Advice the kernel refuses is let go: the
// pages then fault in on first touch, as any memory does.
void pv_make_resident(void* begin, size_t size, bool huge_pages = true);
