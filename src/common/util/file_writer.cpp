#include "common/util/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/report.h"
#include "common/util/file_size_limit.h"
#include "common/util/temporary_file.h"

namespace {

// The temporaries of this writer in the target's folder.
const char kTemporaryPrefix[] = ".pivane_";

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

pv_file_writer_t::~pv_file_writer_t() { __discard(); }

void pv_file_writer_t::__discard() {
  if (_fd >= 0) {
    close(_fd);
    (void)unlinkat(_dir_fd, _temporary.c_str(), 0);
  }
  if (_dir_fd >= 0) close(_dir_fd);
  _fd = -1;
  _dir_fd = -1;
}

pv_retval_t pv_file_writer_t::open(const std::string& path) {
  __discard();
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    report_failed(path, "the folder does not open", errno);
    return PV_FAILED_NOT_EXIST;
  }
  return open_at(dir_fd, slash == std::string::npos ? path : path.substr(slash + 1), path);
}

pv_retval_t pv_file_writer_t::open_at(int dir_fd, const std::string& name, const std::string& path) {
  __discard();
  _dir_fd = dir_fd;
  _path = path;
  _name = name;
  _error = 0;
  _buffer.clear();
  if (_name.empty() || _name == "." || _name == ".." || _name.find('/') != std::string::npos) {
    report_failed(path, "no file name", EISDIR);
    __discard();
    return PV_FAILED_NOT_EXIST;
  }
  // Refused before anything is made, as it would be when the file is put in place.
  struct stat status {};
  if (fstatat(_dir_fd, _name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
    report_refused(path);
    __discard();
    return PV_FAILED_NOT_EXIST;
  }
  pv_remove_leftover_temporaries(_dir_fd, kTemporaryPrefix, "");
  _fd = pv_create_temporary(_dir_fd, kTemporaryPrefix, "", _temporary);
  if (_fd < 0) {
    report_failed(path, "no new file can be made in its folder", errno);
    __discard();
    return PV_FAILED_NOT_EXIST;
  }
  return PV_SUCCESS;
}

void pv_file_writer_t::write(std::string_view bytes) {
  _buffer.append(bytes);
  if (_buffer.size() >= 64 * 1024) __drain();
}

void pv_file_writer_t::__drain() {
  size_t written = 0;
  if (_error == 0 && _fd >= 0 && !pv_file_may_take(_fd, _buffer.size(), "write file", _path.c_str())) _error = EFBIG;
  while (written < _buffer.size() && _error == 0 && _fd >= 0) {
    const ssize_t n = ::write(_fd, _buffer.data() + written, _buffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      _error = n < 0 ? errno : EIO;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  _buffer.clear();
}

void pv_file_writer_t::restart() {
  _buffer.clear();
  if (_fd < 0 || _error != 0) return;
  if (ftruncate(_fd, 0) != 0 || lseek(_fd, 0, SEEK_SET) != 0) _error = errno;
}

pv_retval_t pv_file_writer_t::commit() {
  if (_fd < 0) return PV_FAILED_NOT_EXIST;
  __drain();
  int error = _error;
  // On the disk before it takes the name: after a crash the name holds the old file or the whole
  // new one. A full disk or a network file system may only report a failed write here or at close.
  if (error == 0 && fsync(_fd) != 0) error = errno;
  if (close(_fd) != 0 && error == 0 && errno != EINTR) error = errno;
  _fd = -1;
  const auto done = [this](pv_retval_t retval) {
    __discard();
    return retval;
  };
  if (error != 0) {
    (void)unlinkat(_dir_fd, _temporary.c_str(), 0);
    report_failed(_path, "the write failed", error);
    return done(PV_FAILED);
  }
  switch (pv_install_file(_dir_fd, _temporary, _name)) {
    case pv_install_t::installed:
      return done(PV_SUCCESS);
    case pv_install_t::refused:
      report_refused(_path);
      return done(PV_FAILED_NOT_EXIST);
    case pv_install_t::failed:
      break;
  }
  report_failed(_path, "the new file cannot take the name", errno);
  return done(PV_FAILED_NOT_EXIST);
}

pv_retval_t pv_write_file(const std::string& path, const void* data, size_t size) {
  pv_file_writer_t file;
  if (const pv_retval_t retval = file.open(path); retval != PV_SUCCESS) return retval;
  file.write(std::string_view(static_cast<const char*>(data), size));
  return file.commit();
}
