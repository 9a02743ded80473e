#include "common/memory/block_pool.h"

#include <algorithm>
#include <cstdint>

#include "common/memory/resident_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PV_POOL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define PV_POOL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define PV_POOL_POISON(address, size) ((void)(address), (void)(size))
#define PV_POOL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

// The link to the previous chunk, padded so that the blocks after it stay aligned.
constexpr size_t kChunkHeader = alignof(std::max_align_t);

// A chunk that is to be backed by a huge page is aligned to one. Other chunks take the plain
// operator new: an allocator meets an alignment request for a large block by taking that much
// more room (about twice a huge page's alignment for it; the fraction of its page size rounding
// for even the smallest), which holds memory and, where the allocator's memory is backed by huge
// pages, whole huge pages for nothing.
void* __new_chunk(size_t size, bool huge_pages) {
  return huge_pages ? ::operator new(size, std::align_val_t{kPVHugePageBytes}) : ::operator new(size);
}

void __delete_chunk(void* chunk, bool huge_pages) {
  if (huge_pages) {
    ::operator delete(chunk, std::align_val_t{kPVHugePageBytes});
  } else {
    ::operator delete(chunk);
  }
}

}  // namespace

pv_block_pool_t::pv_block_pool_t(size_t block_size, bool huge_pages)
    : _block_size((block_size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                  alignof(std::max_align_t)),
      _huge_pages(huge_pages) {}

pv_block_pool_t::~pv_block_pool_t() {
  while (_chunks != nullptr) {
    void* chunk = _chunks;
    _chunks = *static_cast<void**>(chunk);
    __delete_chunk(chunk, _huge_pages);
  }
}

void pv_block_pool_t::__take_chunk() {
  // A chunk is the size of one huge page, aligned to it when it asks to be backed by one, so that
  // one page backs it whole and is made resident at the cost of one small page
  // (resident_memory.h); a block larger than that takes a chunk of its own.
  static_assert(kPVHugePageBytes >= kChunkBytes);
  const size_t blocks = std::max<size_t>((kPVHugePageBytes - kChunkHeader) / _block_size, 1);
  const size_t size = std::max(kPVHugePageBytes, kChunkHeader + blocks * _block_size);
  // Room to give back every block, taken before the chunk so that a failure leaves nothing taken.
  const size_t blocks_cut = _chunk_bytes / _block_size + blocks;
  if (_free.capacity() < blocks_cut) _free.reserve(std::max(blocks_cut, 2 * _free.capacity()));
  // From the heap, not a private mapping, so that leak checkers scan the objects it holds.
  char* chunk = static_cast<char*>(__new_chunk(size, _huge_pages));
  _chunk_bytes += size;
  pv_make_resident(chunk, size, _huge_pages);
  *reinterpret_cast<void**>(chunk) = _chunks;
  _chunks = chunk;
  // The link stays readable: leak checkers skip poisoned memory, and an older chunk with no
  // block in use is reached through nothing else.
  PV_POOL_POISON(chunk + kChunkHeader, size - kChunkHeader);
  _next = chunk + kChunkHeader;
  _end = _next + blocks * _block_size;
}

void* pv_block_pool_t::__take_block() {
  void* block = nullptr;
  if (!_free.empty()) {
    block = _free.back();
    _free.pop_back();
    PV_POOL_UNPOISON(block, _block_size);
  } else {
    if (_next == _end) __take_chunk();
    block = _next;
    _next += _block_size;
    PV_POOL_UNPOISON(block, _block_size);
  }
  ++_blocks_in_use;
  return block;
}

void pv_block_pool_t::__give_block(void* block) noexcept {
  --_blocks_in_use;
  _free.push_back(block);
  PV_POOL_POISON(block, _block_size);
}

void* pv_block_pool_t::allocate() {
  std::lock_guard<std::mutex> lock(_mutex);
  return __take_block();
}

void pv_block_pool_t::allocate_many(void** blocks, size_t count) {
  std::lock_guard<std::mutex> lock(_mutex);
  size_t taken = 0;
  try {
    for (; taken < count; ++taken) blocks[taken] = __take_block();
  } catch (...) {
    while (taken > 0) __give_block(blocks[--taken]);
    throw;
  }
}

size_t pv_block_pool_t::blocks_in_use() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _blocks_in_use;
}

size_t pv_block_pool_t::chunk_bytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _chunk_bytes;
}

void pv_block_pool_t::release(void* block) noexcept {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(_mutex);
  __give_block(block);
}

void pv_block_pool_t::release_many(void* const* blocks, size_t count) noexcept {
  std::lock_guard<std::mutex> lock(_mutex);
  for (size_t i = 0; i < count; ++i) __give_block(blocks[i]);
}
