#pragma once

// Asks the processor to start loading memory that is about to be read or written. Trees of small
// objects made over a whole kernel (instructions, their operands) are cold by the time they are
// released or a block is reused: a walk that loads one object to find the next waits for each
// miss in turn, while loads asked for ahead overlap. A hint only: it never faults, so a null or
// stale address is harmless.

#include <cstddef>

constexpr size_t kPVCacheLineBytes = 64;

// Every cache line of the bytes at address.
inline void pv_prefetch(const void* address, size_t bytes) {
  const char* first = static_cast<const char*>(address);
  for (size_t offset = 0; offset < bytes; offset += kPVCacheLineBytes) __builtin_prefetch(first + offset);
}

// The same, for memory about to be written.
inline void pv_prefetch_for_write(void* address, size_t bytes) {
  char* first = static_cast<char*>(address);
  for (size_t offset = 0; offset < bytes; offset += kPVCacheLineBytes) __builtin_prefetch(first + offset, 1);
}
