/*
 * Compares where a write would end with the soft file-size limit, after turning a descriptor's
 * offset and a length into that end.
 */
#include "common/util/file_size_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include "common/base/report.h"

bool pv_file_may_grow_to(uint64_t end, const char* what, const char* file) {
  struct rlimit limit {};
  // An unreadable limit allows the write; with a limit of 4096, end 4096 passes and 4097 is
  // refused.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur) return true;
  PV_WARN("failed to %s: %s would take %#lx bytes, more than the file-size limit (RLIMIT_FSIZE) of %#lx bytes", what,
          file, static_cast<unsigned long>(end), static_cast<unsigned long>(limit.rlim_cur));
  return false;
}

bool pv_file_may_take(int fd, uint64_t size, const char* what, const char* file) {
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return true;
  return pv_file_may_grow_to(static_cast<uint64_t>(offset) + size, what, file);
}
