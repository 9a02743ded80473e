#include "out_of_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace pivane {

namespace {

bool g_failed = false;
std::terminate_handler g_default_terminate = nullptr;
// A fixed buffer: the message is printed when no memory is left to copy a name into.
char g_reading[4096] = "";

[[noreturn]] void on_allocation_failure() {
  g_failed = true;
  throw std::bad_alloc();
}

// Under a limit so small that not even the exception can be made (the runtime's reserve for it
// was never allocated), throwing ends in std::terminate: still an error of the command, said as
// such, not an abort. That reserve is made as the process starts, so nothing was done yet.
[[noreturn]] void on_terminate() {
  if (g_failed) {
    report_out_of_memory();
    _exit(1);
  }
  if (g_default_terminate != nullptr) g_default_terminate();
  abort();
}

}  // namespace

void watch_allocations() {
  std::set_new_handler(on_allocation_failure);
  g_default_terminate = std::set_terminate(on_terminate);
}

void note_reading(const std::string& path) { snprintf(g_reading, sizeof(g_reading), "%s", path.c_str()); }

void note_allocation_failed() { g_failed = true; }

bool allocation_failed() { return g_failed; }

void report_out_of_memory() {
  fflush(stdout);
  if (g_reading[0] != '\0') {
    fprintf(stderr, "pivane: out of memory reading %s\n", g_reading);
  } else {
    fprintf(stderr, "pivane: out of memory\n");
  }
}

}  // namespace pivane
