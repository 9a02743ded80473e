#pragma once

// Facts about the running process.

#include <string>

class PVUtilSystem {
 public:
  // The first line of "/proc/self/comm" without its line feed; empty when it cannot be read.
  static std::string get_process_name_from_proc_comm();
};
