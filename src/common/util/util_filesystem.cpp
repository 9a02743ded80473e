#include "common/util/util_filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/base/report.h"
#include "common/memory/resident_memory.h"

namespace {

// What a whole-file read moves at a time: a buffer that fits the cache.
constexpr size_t kReadChunkBytes = size_t{128} << 10;

// Closes the descriptor on every path out of a read.
struct fd_guard_t {
  int fd;
  ~fd_guard_t() {
    if (fd >= 0) close(fd);
  }
};

// Reads exactly size bytes at offset; false at an early end or a failed read.
bool read_at(int fd, void* into, size_t size, size_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file of at most max_bytes that begins with magic (none when empty).
template <typename Byte>
pv_retval_t read_whole_file(const std::string& path, std::vector<Byte>& bytes,
                            uint64_t max_bytes = std::numeric_limits<uint64_t>::max(), const std::string& magic = "") {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular file is read, so
  // a FIFO, a device such as /dev/zero or a directory is refused before any read.
  fd_guard_t file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat status;
  if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    PV_WARN("failed to open file to read: path(%s)", path.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  off_t end = lseek(file.fd, 0, SEEK_END);
  if (end < 0) return PV_FAILED;
  if (static_cast<uint64_t>(end) > max_bytes) return PV_FAILED_INVALID_INPUT;
  size_t size = static_cast<size_t>(end);
  if (!magic.empty()) {
    std::string start(magic.size(), '\0');
    if (size < magic.size() || !read_at(file.fd, start.data(), start.size(), 0) || start != magic) {
      return PV_FAILED_INVALID_INPUT;
    }
  }

  std::vector<Byte> content;
  std::unique_ptr<Byte[]> chunk;
  const size_t chunk_size = std::min(size, kReadChunkBytes);
  try {
    // A large file's pages are made resident in one call, not one fault each (resident_memory.h).
    content.reserve(size);
    pv_make_resident(content.data(), size);
    chunk.reset(new Byte[chunk_size]);
  } catch (const std::exception& e) {
    PV_WARN("failed to resize buffer for file reading: %s", e.what());
    return PV_FAILED;
  }
  // The file is appended a chunk at a time from a buffer that stays in the cache: growing the
  // vector first would write zeros over all of it before the read wrote it again, a pass over
  // the whole file's memory that costs more than the chunks' copies.
  while (content.size() < size) {
    const size_t count = std::min(chunk_size, size - content.size());
    if (!read_at(file.fd, chunk.get(), count, content.size())) {
      PV_WARN("failed to read content from file: path(%s)", path.c_str());
      return PV_FAILED;
    }
    content.insert(content.end(), chunk.get(), chunk.get() + count);
  }
  bytes.swap(content);
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t PVUtilFileSystem::read_file_to_buffer(const std::string& path, std::vector<char>& bytes) {
  return read_whole_file(path, bytes);
}

pv_retval_t PVUtilFileSystem::read_file_to_buffer(const std::string& path, std::vector<uint8_t>& bytes) {
  return read_whole_file(path, bytes);
}

pv_retval_t PVUtilFileSystem::read_file_to_buffer(const std::string& path, std::vector<char>& bytes,
                                                  uint64_t max_bytes) {
  return read_whole_file(path, bytes, max_bytes);
}

pv_retval_t PVUtilFileSystem::read_file_to_buffer(const std::string& path, std::vector<uint8_t>& bytes,
                                                  uint64_t max_bytes, const std::string& magic) {
  return read_whole_file(path, bytes, max_bytes, magic);
}

pv_retval_t PVUtilFileSystem::read_all_from_fd(int fd, std::vector<uint8_t>& bytes, uint64_t count) {
  bytes.clear();
  if (count == 0) return PV_SUCCESS;
  try {
    bytes.resize(count);
  } catch (const std::exception& e) {
    PV_WARN("resize failed: %s", e.what());
    return PV_FAILED;
  }
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, bytes.data() + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      PV_WARN("read() failed at pos=%lu errno=%d (%s)", done, error, strerror(error));
      return PV_FAILED;
    }
    if (n == 0) {
      PV_WARN("unexpected EOF after %lu bytes (expected %lu)", done, count);
      return PV_FAILED;
    }
    done += static_cast<uint64_t>(n);
  }
  return PV_SUCCESS;
}

std::string PVUtilFileSystem::join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return "./" + name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}
