#include "common/util/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/report.h"
#include "common/util/temporary_file.h"

namespace {

// The temporaries of this writer in the target's folder.
const char kTemporaryPrefix[] = ".pivane_";

struct fd_guard_t {
  int fd = -1;
  ~fd_guard_t() {
    if (fd >= 0) close(fd);
  }
};

bool is_regular_at(int dir_fd, const std::string& name) {
  struct stat status {};
  return fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// A file system that has no renameat2 flags (some network and older file systems): the name is
// checked and then replaced, which leaves the moment between the two open.
pv_install_t install_checked_before(int dir_fd, const std::string& temporary, const std::string& name) {
  struct stat status {};
  if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
    (void)unlinkat(dir_fd, temporary.c_str(), 0);
    return pv_install_t::refused;
  }
  if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) return pv_install_t::installed;
  const int error = errno;
  (void)unlinkat(dir_fd, temporary.c_str(), 0);
  errno = error;
  return pv_install_t::failed;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

void report_refused(const std::string& path) {
  PV_ERROR("refused to write %s: not a regular file (a link, FIFO, device or folder there is left as it is)",
           path.c_str());
}

void report_failed(const std::string& path, const char* step, int error) {
  PV_ERROR("cannot write %s: %s: %s", path.c_str(), step, strerror(error));
}

}  // namespace

pv_install_t pv_install_file(int dir_fd, const std::string& temporary, const std::string& name) {
  const char* from = temporary.c_str();
  const char* to = name.c_str();
  // A free name is taken only while it is free. A taken one is exchanged with the temporary in
  // one step, and what the exchange brought out is looked at: a regular file is removed, anything
  // else is exchanged back. Nothing planted is ever opened, followed or deleted, whenever it comes.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return pv_install_t::installed;
    if (unsupported(errno)) return install_checked_before(dir_fd, temporary, name);
    if (errno != EEXIST) break;
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: free again
      if (unsupported(errno)) return install_checked_before(dir_fd, temporary, name);
      break;
    }
    if (is_regular_at(dir_fd, temporary)) {
      (void)unlinkat(dir_fd, from, 0);
      return pv_install_t::installed;
    }
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_EXCHANGE) != 0) return pv_install_t::failed;
    (void)unlinkat(dir_fd, from, 0);
    return pv_install_t::refused;
  }
  const int error = errno;
  (void)unlinkat(dir_fd, from, 0);
  errno = error;
  return pv_install_t::failed;
}

pv_retval_t pv_write_file(const std::string& path, const void* data, size_t size) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Refused before anything is made, as it would be when the file is put in place.
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    report_refused(path);
    return PV_FAILED_NOT_EXIST;
  }
  if (name.empty() || name == "." || name == "..") {
    report_failed(path, "no file name", EISDIR);
    return PV_FAILED_NOT_EXIST;
  }
  fd_guard_t dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    report_failed(path, "the folder does not open", errno);
    return PV_FAILED_NOT_EXIST;
  }
  pv_remove_leftover_temporaries(dir.fd, kTemporaryPrefix, "");
  std::string temporary;
  fd_guard_t file{pv_create_temporary(dir.fd, kTemporaryPrefix, "", temporary)};
  if (file.fd < 0) {
    report_failed(path, "no new file can be made in its folder", errno);
    return PV_FAILED_NOT_EXIST;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  int error = 0;
  while (written < size && error == 0) {
    const ssize_t n = write(file.fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  // On the disk before it takes the name: after a crash the name holds the old file or the whole
  // new one. A full disk or a network file system may only report a failed write here or at close.
  if (error == 0 && fsync(file.fd) != 0) error = errno;
  if (close(file.fd) != 0 && error == 0 && errno != EINTR) error = errno;
  file.fd = -1;
  if (error != 0) {
    (void)unlinkat(dir.fd, temporary.c_str(), 0);
    report_failed(path, "the write failed", error);
    return PV_FAILED;
  }
  switch (pv_install_file(dir.fd, temporary, name)) {
    case pv_install_t::installed:
      return PV_SUCCESS;
    case pv_install_t::refused:
      report_refused(path);
      return PV_FAILED_NOT_EXIST;
    case pv_install_t::failed:
      break;
  }
  report_failed(path, "the new file cannot take the name", errno);
  return PV_FAILED_NOT_EXIST;
}
