#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Opened without blocking so that a FIFO is refused, not waited on; a directory or a
  // device such as /dev/zero is refused before anything is read. A missing file is left to
  // the command, which reports it as unreadable.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  const bool regular = fd < 0 || (fstat(fd, &status) == 0 && S_ISREG(status.st_mode));
  if (fd >= 0) close(fd);
  if (!regular) {
    fprintf(stderr, "pivane: %s is not a regular file\n", path.c_str());
    return false;
  }
  return true;
}

bool read_archs(const std::string& text, std::set<std::string>& archs) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string arch = text.substr(begin, end - begin);
    if (arch.rfind("sm_", 0) == 0) arch = arch.substr(3);
    if (arch.empty()) return false;
    archs.insert(arch);
    begin = end + 1;
  }
  return true;
}

}  // namespace pivane
