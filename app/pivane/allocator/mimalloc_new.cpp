// The program's operator new, over mimalloc, with the standard's failure: the new-handler, then
// std::bad_alloc.
//
// mimalloc's own operator new looks for the program's new-handler through a stub of its C build
// that always finds none, and then aborts the process. An input too large for the memory at
// hand is an error of the command that read it, not an abort: defined here, in the program, these
// come first in the lookup of every object of the process (libstdc++ and the library loaded with
// dlopen included), so a failed allocation throws where the command can catch it. Freeing stays
// mimalloc's (its operator delete and free take what mi_malloc gave), and so do the nothrow forms,
// which return null as they should.

#include <mimalloc.h>

#include <cstddef>
#include <new>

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
  return allocate_or_throw([size] { return mi_malloc(size); });
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw([=] { return mi_malloc_aligned(size, static_cast<std::size_t>(alignment)); });
}

void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
