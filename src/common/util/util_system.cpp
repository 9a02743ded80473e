/*
 * Reads the name Linux keeps for the process, at most 15 bytes long.
 */
#include "common/util/util_system.h"

#include <fstream>

std::string PVUtilSystem::get_process_name_from_proc_comm() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  if (!comm.is_open() || !std::getline(comm, name)) return std::string();
  return name;
}
