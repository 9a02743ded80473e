#pragma once

// Running out of memory is an error of the command, not an abort: the memory a command takes
// grows with its input, and the user is told which input it was. The library may catch a failed
// allocation itself and answer with a failure code; the new-handler installed here still sees
// it, so a command that fails after one says so wherever the allocation failed.

#include <string>

namespace pivane {

// Installs the process's new-handler: it records the failure and throws std::bad_alloc.
void watch_allocations();

// The file the command reads, named in the message.
void note_reading(const std::string& path);

// Records a failure that did not pass the new-handler (a std::bad_alloc thrown directly, by a
// mapping that failed).
void note_allocation_failed();

// Whether an allocation has failed since the handler was installed.
bool allocation_failed();

// "pivane: out of memory reading PATH" (without the input before one was opened) on standard
// error, after what standard output holds.
void report_out_of_memory();

}  // namespace pivane
