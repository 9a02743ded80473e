// pivane: the command-line stand-in for the host. It loads the library as the host does and
// drives its exported classes.
//
// Usage: pivane [-q] COMMAND [ARGS...]   (pivane --help lists the commands; -q: errors only)

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "out_of_memory.h"
#include "standard_output.h"

namespace {

void print_usage(FILE* out) {
  fprintf(out, "usage: pivane [-q] COMMAND [ARGS...]\n\n  -q  report errors only, no warnings\n\ncommands:\n");
  for (const pivane::command_t& command : pivane::commands()) {
    fprintf(out, "  %s %s\n      %s\n", command.name, command.usage, command.summary);
  }
}

// The command's exit status; what it printed may still wait in stdout's buffer.
int run(int argc, char** argv) {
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

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit (ulimit -f), to standard output or to a file -o or export
  // names, fails with EFBIG and is reported as every failed write is, its temporary removed,
  // instead of SIGXFSZ ending the process without a word. The program's choice: the library
  // leaves the signal as its host set it, and the children it starts get the default again.
  signal(SIGXFSZ, SIG_IGN);
  // A parent that ignores SIGCHLD passes that on through exec; the program takes the default
  // back, so that the children started on its behalf are waited for, never reaped unseen.
  signal(SIGCHLD, SIG_DFL);
  pivane::open_standard_output();
  return pivane::finish_standard_output(run(argc, argv));
}
