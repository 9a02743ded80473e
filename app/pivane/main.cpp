// pivane: the command-line stand-in for the host. It loads the library as the host does and
// drives its exported classes.
//
// Usage: pivane COMMAND [ARGS...]   (pivane --help lists the commands)

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

void print_usage(FILE* out) {
  fprintf(out, "usage: pivane COMMAND [ARGS...]\n\ncommands:\n");
  for (const pivane::command_t& command : pivane::commands()) {
    fprintf(out, "  %s %s\n      %s\n", command.name, command.usage, command.summary);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    print_usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const pivane::command_t& command : pivane::commands()) {
    if (command.name == std::string(argv[1])) {
      return command.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  fprintf(stderr, "pivane: unknown command '%s'\n", argv[1]);
  print_usage(stderr);
  return 2;
}
