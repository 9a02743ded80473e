#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"

namespace pivane {

bool check_input_file(const std::string& path) {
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

bool check_text_file(const std::string& path, const char* what) {
  // A zero byte ends the text for every reader after it: what follows (gigabytes of zero bytes
  // after a valid header, say) would be read and silently ignored. A few zero bytes at the very
  // end are the padding of a text taken from a fat binary. Reads only up to where it is decided.
  constexpr uint64_t k_max_padding = 16;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // left to the command, which reports it as unreadable
  std::vector<char> chunk(1 << 20);
  uint64_t offset = 0;  // of the chunk's first byte
  uint64_t first_zero = UINT64_MAX;
  bool text = true;
  while (text) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t at = 0;
    if (first_zero == UINT64_MAX) {
      const void* zero = memchr(chunk.data(), 0, static_cast<size_t>(n));
      at = zero == nullptr ? static_cast<size_t>(n)
                           : static_cast<size_t>(static_cast<const char*>(zero) - chunk.data());
      if (zero != nullptr) first_zero = offset + at;
    }
    // After the first zero byte only zero bytes follow, and only a few.
    for (; at < static_cast<size_t>(n) && text; ++at) {
      text = chunk[at] == 0 && offset + at - first_zero < k_max_padding;
    }
    offset += static_cast<uint64_t>(n);
  }
  close(fd);
  if (!text) {
    fprintf(stderr, "pivane: %s is not a %s (a zero byte at offset %lu, which no text holds)\n",
            path.c_str(), what, static_cast<unsigned long>(first_zero));
  }
  return text;
}

}  // namespace pivane
