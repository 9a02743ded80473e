#include <cstdio>

#include "commands.h"

namespace pivane {

bool read_file_arguments(const std::vector<std::string>& args, const char* name, bool& json_output,
                         std::string& path) {
  json_output = false;
  path.clear();
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json_output = true;
    } else if (path.empty() && !arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    for (const command_t& command : commands()) {
      if (std::string(command.name) == name) {
        fprintf(stderr, "usage: pivane %s %s\n", command.name, command.usage);
      }
    }
    return false;
  }
  return true;
}

}  // namespace pivane
