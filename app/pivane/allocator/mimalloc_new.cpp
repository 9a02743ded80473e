// The program's operator new and delete, over mimalloc, with the standard's failure: the new-handler,
// then std::bad_alloc.
//
// mimalloc's own operator new looks for the program's new-handler through a stub of its C build
// that always finds none, and then aborts the process. An input too large for the memory at
// hand is an error of the command that read it, not an abort: defined here, in the program, these
// come first in the lookup of every object of the process (libstdc++ and the library loaded with
// dlopen included), so a failed allocation throws where the command can catch it. The nothrow
// forms stay mimalloc's, and return null as they should.
//
// Blocks of the node slab's size come from the slab once pivane has started it (node_slab.h), so
// the plain forms of operator delete, defined here too, give the slab's blocks back to it and the
// rest to mimalloc. The aligned and nothrow forms never see a slab block.

#include <mimalloc.h>

#include <cstddef>
#include <new>

#include "node_slab.h"

namespace {

template <typename Allocate>
void* allocate_or_throw(Allocate allocate) {
  for (;;) {
    if (void* block = allocate()) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (size == pivane::kSlabBlockBytes) {
    if (void* block = pivane::take_slab_block()) return block;
  }
  return allocate_or_throw([size] { return mi_malloc(size); });
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* block) noexcept {
  if (!pivane::give_slab_block(block)) mi_free(block);
}

void operator delete[](void* block) noexcept { ::operator delete(block); }

// Most releases pass their size: only a block of the slab's size can be the slab's.
void operator delete(void* block, std::size_t size) noexcept {
  if (size != pivane::kSlabBlockBytes || !pivane::give_slab_block(block)) mi_free(block);
}

void operator delete[](void* block, std::size_t size) noexcept { ::operator delete(block, size); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw([=] { return mi_malloc_aligned(size, static_cast<std::size_t>(alignment)); });
}

void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
