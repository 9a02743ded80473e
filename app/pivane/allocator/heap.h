#pragma once

// How the program's allocator is set up. The allocator is pivane's choice (the library links
// none), so its settings live here; without mimalloc this does nothing.

namespace pivane {

// For the commands that hold a kernel whole with its analyses, once the library is loaded. A long
// kernel's analyses touch hundreds of megabytes, each page first while it is built, and on a
// virtual machine the first touch of a small page costs tens of microseconds:
//   - the heap grows into memory that asks to be backed by huge pages, where a 2 MiB page costs
//     about what one small page's fault does. What was allocated before stays where it is (the
//     loaded instruction sets would leave huge pages partly used). Not done where the process
//     may not take that much address space at once (a limit on its address space or data), nor
//     where the system refuses;
//   - the nodes of the register sets come from a slab of their exact size (node_slab.h), in
//     memory of the same kind;
//   - memory that a kernel released is kept for the next one instead of being handed back to the
//     system, which the next kernel faulted in again. The peak is the largest kernel's either way.
void prepare_heap_for_analyses();

}  // namespace pivane
