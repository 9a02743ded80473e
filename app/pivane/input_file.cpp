#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "out_of_memory.h"

namespace pivane {

input_file_t::~input_file_t() {
  if (_fd >= 0) close(_fd);
}

int input_file_t::open(const std::string& path) {
  _path = path;
  note_reading(path);
  // Opened without blocking so that a FIFO is refused, not waited on; a directory or a
  // device such as /dev/zero is refused before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    fprintf(stderr, "pivane: cannot read %s: %s\n", path.c_str(), strerror(error));
    return 1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    fprintf(stderr, "pivane: %s is not a regular file\n", path.c_str());
    return 2;
  }
  // A regular file reads alike either way; blocking reads are what every reader expects.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  _fd = fd;
  return 0;
}

bool check_text_file(const input_file_t& input, const char* what) {
  // A zero byte ends the text for every reader after it: what follows (gigabytes of zero bytes
  // after a valid header, say) would be read and silently ignored. A few zero bytes at the very
  // end are the padding of a text taken from a fat binary. Reads only up to where it is decided.
  constexpr uint64_t k_max_padding = 16;
  std::vector<char> chunk(1 << 20);
  uint64_t offset = 0;  // of the chunk's first byte
  uint64_t first_zero = UINT64_MAX;
  bool text = true;
  while (text) {
    const ssize_t n = pread(input.fd(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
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
  if (!text) {
    fprintf(stderr, "pivane: %s is not a %s (a zero byte at offset %lu, which no text holds)\n",
            input.path().c_str(), what, static_cast<unsigned long>(first_zero));
  }
  return text;
}

}  // namespace pivane
