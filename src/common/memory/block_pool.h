#pragma once

// Storage for many objects of one size that live about as long as the process (the definitions
// of a loaded instruction set: tens of thousands of them). Blocks are cut from large chunks whose
// pages are made resident in one call when the chunk is taken, instead of one page fault per
// page on first touch: on virtual machines a fault costs tens of microseconds, and faults were
// most of the time a set took to load. A released block is kept for the next allocation of the
// pool; chunks are returned only when the pool itself is destroyed.
//
// The chunks of a pool of lasting objects ask to be backed by huge pages. Objects that come and
// go (decoded instructions, a kernel at a time) take a pool of their own whose chunks do not:
// on a machine whose memory is fragmented the kernel compacts memory to find a huge page, which
// cost more than half the time of a listing, while a released kernel's blocks are reused by the
// next one anyway.
//
// A class opts in by declaring an operator new and delete that call pv_pooled_new and
// pv_pooled_delete: ownership, new and delete stay as they were. Thread-safe.

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/util/prefetch.h"

class pv_block_pool_t {
 public:
  // Chunks hold at least this many bytes (rounded up to whole blocks).
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  // huge_pages: whether the chunks ask to be backed by huge pages.
  explicit pv_block_pool_t(size_t block_size, bool huge_pages = true);
  pv_block_pool_t(const pv_block_pool_t&) = delete;
  pv_block_pool_t& operator=(const pv_block_pool_t&) = delete;
  // Frees every chunk: no block of the pool may be in use any more.
  ~pv_block_pool_t();

  // A block of block_size() bytes aligned for any object; throws std::bad_alloc.
  void* allocate();
  // Gives back a block of this pool (null is ignored).
  void release(void* block) noexcept;
  // The same for many blocks at once, under one lock: count blocks written to or read from
  // blocks. Neither reads or writes a block itself, so a batch costs no miss on cold memory.
  void allocate_many(void** blocks, size_t count);
  void release_many(void* const* blocks, size_t count) noexcept;

  size_t block_size() const { return _block_size; }
  // Blocks handed out and not given back, and the bytes of every chunk taken.
  size_t blocks_in_use() const;
  size_t chunk_bytes() const;

 private:
  void __take_chunk();
  // One block taken from or given back to the pool; the caller holds the lock.
  void* __take_block();
  void __give_block(void* block) noexcept;

  mutable std::mutex _mutex;
  size_t _block_size;
  bool _huge_pages;
  size_t _blocks_in_use = 0;
  size_t _chunk_bytes = 0;
  // The released blocks, the most recent last. Its capacity covers every block cut so far, so
  // that giving blocks back never allocates.
  std::vector<void*> _free;
  // Every chunk begins with a pointer to the chunk taken before it.
  void* _chunks = nullptr;
  // The unused tail of the newest chunk.
  char* _next = nullptr;
  char* _end = nullptr;
};

// The pool of blocks of size bytes, shared by every class of that size (of lasting objects, or
// of objects that come and go when transient is set). Never destroyed, so a block may be released
// at any point of the process's exit.
template <size_t size, bool transient = false>
pv_block_pool_t& pv_block_pool_of_size() {
  static pv_block_pool_t* pool = new pv_block_pool_t(size, !transient);
  return *pool;
}

// The operator new and delete of a pooled class T, which declares them with these bodies:
//   static void* operator new(size_t size) { return pv_pooled_new<T>(size); }
//   static void operator delete(void* block, size_t size) noexcept { pv_pooled_delete<T>(block, size); }
// A subclass of T of another size takes the global operator new and is given back to it: sized
// delete passes the dynamic type's size through the virtual destructor.
template <typename T>
void* pv_pooled_new(size_t size) {
  static_assert(sizeof(T) >= sizeof(void*) && alignof(T) <= alignof(std::max_align_t));
  return size == sizeof(T) ? pv_block_pool_of_size<sizeof(T)>().allocate() : ::operator new(size);
}

template <typename T>
void pv_pooled_delete(void* block, size_t size) noexcept {
  if (size == sizeof(T)) {
    pv_block_pool_of_size<sizeof(T)>().release(block);
  } else {
    ::operator delete(block);
  }
}

// Objects that come and go by the million (decoded instructions and their operands) take their
// blocks through a per-thread cache in front of the transient pool of their size, so that most
// of their allocations take no lock: a thread keeps up to kCachedBlocks released blocks of such a
// class and gives the rest back to the pool, and all of them when it ends. Sanitizer builds allocate
// every such object afresh instead, so that a use after release is found.
template <typename T>
class pv_block_cache_t {
 public:
  static constexpr size_t kCachedBlocks = size_t{1} << 14;
  // An empty cache takes this many blocks from the pool at once: a kernel's analysis takes
  // millions of blocks in a row, and a lock per block was a quarter of their cost.
  static constexpr size_t kRefillBlocks = 256;

  pv_block_cache_t(const pv_block_cache_t&) = delete;
  pv_block_cache_t& operator=(const pv_block_cache_t&) = delete;

  // Reached on every allocation and release, so it is made without code (constant-initialised,
  // no destructor) and costs no guard: its blocks go back to the pool at the thread's end through
  // a keeper registered when its stack is first made.
  static pv_block_cache_t& of_thread() {
    thread_local constinit pv_block_cache_t cache;
    return cache;
  }

  void* allocate() {
    if (_count == 0) return __refill_and_take();
    void* block = _blocks[--_count];
    // The next object made is most likely of this class too, soon: its block starts on its way.
    if (_count > 0) pv_prefetch_for_write(_blocks[_count - 1], sizeof(T));
    return block;
  }

  void release(void* block) noexcept {
    if (_count == _limit) {
      __release_when_full(block);
      return;
    }
    _blocks[_count++] = block;
  }

 private:
  constexpr pv_block_cache_t() = default;

  static pv_block_pool_t& pool() { return pv_block_pool_of_size<sizeof(T), true>(); }

  // Gives every block back when the thread ends.
  struct keeper_t {
    pv_block_cache_t* cache;
    ~keeper_t() { cache->__finish(); }
  };

  // Makes the stack; throws std::bad_alloc.
  [[gnu::noinline]] void __start() {
    _blocks = new void*[kCachedBlocks];
    _limit = kCachedBlocks;
    thread_local keeper_t keeper{this};
    (void)keeper;
  }

  [[gnu::noinline]] void* __refill_and_take() {
    // Past the thread's end (a thread-local object released late) the pool serves directly.
    if (_finished) return pool().allocate();
    if (_blocks == nullptr) __start();
    pool().allocate_many(_blocks, kRefillBlocks);
    _count = kRefillBlocks;
    return _blocks[--_count];
  }

  [[gnu::noinline]] void __release_when_full(void* block) noexcept {
    if (_blocks == nullptr && !_finished) {
      try {
        __start();
      } catch (const std::bad_alloc&) {
      }
    }
    if (_blocks == nullptr) {
      pool().release(block);
      return;
    }
    if (_count == kCachedBlocks) {
      // The older half goes back: the blocks most recently released stay at hand.
      constexpr size_t kHalf = kCachedBlocks / 2;
      pool().release_many(_blocks, kHalf);
      std::memmove(_blocks, _blocks + kHalf, (kCachedBlocks - kHalf) * sizeof(void*));
      _count -= kHalf;
    }
    _blocks[_count++] = block;
  }

  void __finish() noexcept {
    pool().release_many(_blocks, _count);
    delete[] _blocks;
    _blocks = nullptr;
    _count = 0;
    _limit = 0;
    _finished = true;
  }

  // A stack of released blocks, the most recent on top: its slots hold the blocks' addresses,
  // never a link inside a freed block, so neither taking nor giving back touches one.
  void** _blocks = nullptr;
  size_t _count = 0;
  // The stack's size once made; 0 before, so that the first release makes it.
  size_t _limit = 0;
  bool _finished = false;
};

// The operator new and delete of a class T whose objects come and go by the million, declared
// as for pv_pooled_new and pv_pooled_delete.
template <typename T>
void* pv_cached_pooled_new(size_t size) {
  static_assert(sizeof(T) >= sizeof(void*) && alignof(T) <= alignof(std::max_align_t));
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new(size);
#else
  return size == sizeof(T) ? pv_block_cache_t<T>::of_thread().allocate() : ::operator new(size);
#endif
}

template <typename T>
void pv_cached_pooled_delete(void* block, size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  ::operator delete(block);
#else
  if (block == nullptr) return;
  if (size == sizeof(T)) {
    pv_block_cache_t<T>::of_thread().release(block);
  } else {
    ::operator delete(block);
  }
#endif
}
