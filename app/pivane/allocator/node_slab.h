#pragma once

// Blocks of exactly one size, for the nodes of the analyses' ordered register sets: a long
// kernel's liveness holds millions of them (a node of a set of 64-bit values is 40 bytes), and
// mimalloc serves 40 bytes from its 48-byte class, a sixth of that memory unused, every byte of
// it a page zeroed at first touch.
//
// The slab cuts its blocks from one reserved range, in chunks of 64 KiB. Blocks are taken from
// one chunk at a time, and a released block goes back to its own chunk; a chunk all of whose
// blocks came back is cut again from its start. So the next kernel's sets are built in order
// through the memory the last one released, not scattered over it in the order it was released
// (a single list of released blocks made every allocation a cache miss, and a library of kernels
// much slower).
//
// Only the thread that started the slab takes blocks from it (pivane's analyses run on its main
// thread); other threads' 40-byte objects come from mimalloc, and a slab block that another
// thread releases waits on a list of its own until the owner takes it in. So the owner's paths
// take no lock.
//
// A block is 8-byte aligned, which is all any object of 40 bytes needs: an object's size is a
// multiple of its alignment, and 40 is no multiple of 16.
//
// The program's operator new and delete call it (mimalloc_new.cpp); only pivane's heap set-up
// starts it (heap.cpp). Before that, and once the range is used up, operator new goes to
// mimalloc, and operator delete tells the two apart by address.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pivane {

inline constexpr size_t kSlabBlockBytes = 40;

namespace slab_detail {

struct free_block_t {
  free_block_t* next;
};

// The range is set once, its size last (released): a thread that reads a size reads the start
// with it. Zero until then, so that no address is in it.
inline std::atomic<uintptr_t> range_begin{0};
inline std::atomic<uintptr_t> range_bytes{0};

// Whether this thread started the slab.
inline thread_local constinit bool owner = false;

// The owner's chunk at hand: the released blocks it took over from the chunk, the part of the
// chunk not cut yet, and how many of its blocks are in use.
struct current_t {
  free_block_t* free = nullptr;
  uintptr_t next = 0;
  uintptr_t end = 0;
  uint32_t used = 0;
};
inline constinit current_t current{};

// The chunk at hand is used up: its blocks released meanwhile, another chunk's, or a new
// chunk's. Null when the range is used up.
void* take_from_next_chunk() noexcept;
// A block at offset of the range, released by the owner, or by another thread.
void give_own(void* block, uintptr_t offset) noexcept;
void give_foreign(void* block) noexcept;

}  // namespace slab_detail

// Serves blocks from [range, range + bytes) from now on, to the calling thread. Called once.
// False where the slab's bookkeeping cannot be reserved; nothing is then served.
bool start_node_slab(void* range, size_t bytes) noexcept;

// A block of kSlabBlockBytes, or null when the slab cannot serve one.
inline void* take_slab_block() noexcept {
  if (!slab_detail::owner) return nullptr;
  slab_detail::current_t& at_hand = slab_detail::current;
  if (slab_detail::free_block_t* block = at_hand.free) {
    at_hand.free = block->next;
    ++at_hand.used;
    return block;
  }
  if (at_hand.next != at_hand.end) {
    void* block = reinterpret_cast<void*>(at_hand.next);
    at_hand.next += kSlabBlockBytes;
    ++at_hand.used;
    return block;
  }
  return slab_detail::take_from_next_chunk();
}

// Keeps a block of the slab for a later take, and says whether it was one.
inline bool give_slab_block(void* block) noexcept {
  const uintptr_t bytes = slab_detail::range_bytes.load(std::memory_order_acquire);
  const uintptr_t offset = reinterpret_cast<uintptr_t>(block) - slab_detail::range_begin.load(std::memory_order_relaxed);
  if (offset >= bytes) return false;
  if (slab_detail::owner) {
    slab_detail::give_own(block, offset);
  } else {
    slab_detail::give_foreign(block);
  }
  return true;
}

}  // namespace pivane
