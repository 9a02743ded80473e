// pivane: the command-line stand-in for the host. It loads the library as the host does and
// drives its exported classes.
//
// Usage: pivane [-q] COMMAND [ARGS...]   (pivane --help lists the commands; -q: errors only)

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "out_of_memory.h"

namespace {

void print_usage(FILE* out) {
  fprintf(out, "usage: pivane [-q] COMMAND [ARGS...]\n\n  -q  report errors only, no warnings\n\ncommands:\n");
  for (const pivane::command_t& command : pivane::commands()) {
    fprintf(out, "  %s %s\n      %s\n", command.name, command.usage, command.summary);
  }
}

// A listing runs to hundreds of megabytes: written in pieces of a megabyte instead of stdio's
// default of a few kilobytes, it takes a fraction of the system calls, and on a pipe a
// fraction of the reader's wake-ups. A terminal keeps its line buffering.
void buffer_standard_output() {
  static char buffer[size_t{1} << 20];
  if (isatty(STDOUT_FILENO) == 0) setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
}

}  // namespace

int main(int argc, char** argv) {
  buffer_standard_output();
  pivane::watch_allocations();
  int first = 1;
  if (first < argc && strcmp(argv[first], "-q") == 0) {
    pivane::set_errors_only();
    ++first;
  }
  if (first >= argc || strcmp(argv[first], "--help") == 0 || strcmp(argv[first], "-h") == 0) {
    print_usage(first >= argc ? stderr : stdout);
    return first >= argc ? 2 : 0;
  }
  for (const pivane::command_t& command : pivane::commands()) {
    if (command.name == std::string(argv[first])) {
      int status = 1;
      try {
        status = command.run(std::vector<std::string>(argv + first + 1, argv + argc));
      } catch (const std::bad_alloc&) {
        pivane::note_allocation_failed();
        status = 1;
      }
      // A failure that the library answered with a code is the command's failure only when the
      // command did not complete; one that reached here always is.
      if (status != 0 && pivane::allocation_failed()) {
        pivane::report_out_of_memory();
        return 1;
      }
      return status;
    }
  }
  fprintf(stderr, "pivane: unknown command '%s'\n", argv[first]);
  print_usage(stderr);
  return 2;
}
