#include "common/util/util_private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/base/report.h"
#include "common/util/file_size_limit.h"
#include "common/util/file_writer.h"
#include "common/util/temporary_file.h"
#include "common/util/util_filesystem.h"

namespace {

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& override_dir() {
  static std::string dir;
  return dir;
}

struct fd_guard_t {
  int fd = -1;
  ~fd_guard_t() {
    if (fd >= 0) close(fd);
  }
};

// One path component: no separator, no NUL, not "." or "..". Empty only where allowed (a prefix).
bool is_plain_name(const std::string& name, bool allow_empty) {
  if (name.empty()) return allow_empty;
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Creates the folder when missing and opens it, refusing a link, a non-folder and a folder of
// another user. The descriptor lets the file creation below work on the folder that was checked.
// Its refusal is reported as an error, not a warning: whatever the library then cannot do (a JIT,
// a trace result) fails for this reason, and a host that shows errors only must see it.
pv_retval_t open_private_dir(fd_guard_t& dir_fd, std::string& dir) {
  dir = PVUtilPrivateDir::path();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int error = errno;
    PV_ERROR("failed to create the private folder: path(%s) error(%s)", dir.c_str(), strerror(error));
    return PV_FAILED;
  }
  struct stat status;
  if (lstat(dir.c_str(), &status) != 0) {
    int error = errno;
    PV_ERROR("failed to inspect the private folder: path(%s) error(%s)", dir.c_str(), strerror(error));
    return PV_FAILED;
  }
  if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode)) {
    PV_ERROR("refused private folder: not a folder or a link: path(%s)", dir.c_str());
    return PV_FAILED;
  }
  dir_fd.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd.fd < 0 || fstat(dir_fd.fd, &status) != 0) {
    int error = errno;
    PV_ERROR("failed to open the private folder: path(%s) error(%s)", dir.c_str(), strerror(error));
    return PV_FAILED;
  }
  if (status.st_uid != geteuid()) {
    PV_ERROR("refused private folder: owned by another user: path(%s) uid(%u)", dir.c_str(),
            static_cast<unsigned>(status.st_uid));
    return PV_FAILED;
  }
  // A folder of ours left open to others (made by hand, or under a permissive umask) is closed.
  if ((status.st_mode & 077) != 0 && fchmod(dir_fd.fd, 0700) != 0) {
    int error = errno;
    PV_ERROR("failed to restrict the private folder: path(%s) error(%s)", dir.c_str(), strerror(error));
    return PV_FAILED;
  }
  return PV_SUCCESS;
}

// Checks a file name of the folder and opens the folder for it; full is the file's path.
pv_retval_t open_for_file(const std::string& name, fd_guard_t& dir_fd, std::string& full) {
  if (!is_plain_name(name, false)) {
    PV_ERROR("invalid private file name: name(%s)", name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  std::string dir;
  pv_retval_t retval = open_private_dir(dir_fd, dir);
  if (retval != PV_SUCCESS) return retval;
  full = PVUtilFileSystem::join_path(dir, name);
  return PV_SUCCESS;
}

}  // namespace

std::string PVUtilPrivateDir::path() {
  {
    std::lock_guard<std::mutex> lock(override_mutex());
    if (!override_dir().empty()) return override_dir();
  }
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error || base.empty()) base = "/tmp";
  return (base / "pivane").string();
}

void PVUtilPrivateDir::set_override(const std::string& dir) {
  std::lock_guard<std::mutex> lock(override_mutex());
  override_dir() = dir;
}

pv_retval_t PVUtilPrivateDir::ensure(std::string& dir) {
  fd_guard_t dir_fd;
  return open_private_dir(dir_fd, dir);
}

pv_retval_t PVUtilPrivateDir::create_file(const std::string& name, int& fd, std::string& file_path,
                                          bool replace) {
  fd_guard_t dir_fd;
  std::string full;
  pv_retval_t retval = open_for_file(name, dir_fd, full);
  if (retval != PV_SUCCESS) return retval;
  if (replace && unlinkat(dir_fd.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    int error = errno;
    PV_ERROR("failed to remove the old private file: path(%s) error(%s)", full.c_str(), strerror(error));
    return PV_FAILED;
  }
  int created = openat(dir_fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) {
    int error = errno;
    PV_ERROR("failed to create private file: path(%s) error(%s)", full.c_str(), strerror(error));
    return error == EEXIST ? PV_FAILED_ALREADY_EXIST : PV_FAILED;
  }
  fd = created;
  file_path = full;
  return PV_SUCCESS;
}

pv_retval_t PVUtilPrivateDir::create_unique_file(const std::string& prefix, const std::string& suffix,
                                                 int& fd, std::string& file_path) {
  if (!is_plain_name(prefix, true) || !is_plain_name(suffix, true) || suffix.size() > 1024) {
    PV_ERROR("invalid private file name: prefix(%s) suffix(%s)", prefix.c_str(), suffix.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  fd_guard_t dir_fd;
  std::string dir;
  pv_retval_t retval = open_private_dir(dir_fd, dir);
  if (retval != PV_SUCCESS) return retval;
  // What killed runs left of these temporaries goes before this run adds its own.
  pv_remove_leftover_temporaries(dir_fd.fd, prefix, suffix);
  std::string name;
  int created = pv_create_temporary(dir_fd.fd, prefix, suffix, name);
  if (created < 0) {
    int error = errno;
    PV_ERROR("failed to create private file: prefix(%s) suffix(%s) error(%s)", prefix.c_str(), suffix.c_str(),
             strerror(error));
    return PV_FAILED;
  }
  fd = created;
  file_path = PVUtilFileSystem::join_path(dir, name);
  return PV_SUCCESS;
}

pv_retval_t PVUtilPrivateDir::write_all(int fd, const void* data, size_t size) {
  if (!pv_file_may_take(fd, size, "write file", "the file")) return PV_FAILED;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      PV_ERROR("failed to write file: written(%zu of %zu) error(%s)", done, size, strerror(error));
      return PV_FAILED;
    }
    done += static_cast<size_t>(n);
  }
  return PV_SUCCESS;
}

namespace {

// Writes and closes a freshly created file; removes it when any step fails.
pv_retval_t fill_and_close(int fd, const std::string& file_path, const void* data, size_t size) {
  pv_retval_t retval = PVUtilPrivateDir::write_all(fd, data, size);
  // close can report a delayed write error (NFS, full disk), so its result counts too.
  if (close(fd) != 0 && retval == PV_SUCCESS) {
    int error = errno;
    PV_ERROR("failed to close file: path(%s) error(%s)", file_path.c_str(), strerror(error));
    retval = PV_FAILED;
  }
  if (retval != PV_SUCCESS) unlink(file_path.c_str());
  return retval;
}

}  // namespace

pv_retval_t PVUtilPrivateDir::open_file_writer(const std::string& name, pv_file_writer_t& writer,
                                               std::string& file_path) {
  fd_guard_t dir_fd;
  std::string full;
  pv_retval_t retval = open_for_file(name, dir_fd, full);
  if (retval != PV_SUCCESS) return retval;
  // The writer takes the checked folder over.
  const int taken = dir_fd.fd;
  dir_fd.fd = -1;
  if (writer.open_at(taken, name, full) != PV_SUCCESS) return PV_FAILED;
  file_path = full;
  return PV_SUCCESS;
}

pv_retval_t PVUtilPrivateDir::write_new_file(const std::string& name, const void* data, size_t size,
                                             std::string& file_path, bool replace) {
  if (replace) {
    pv_file_writer_t writer;
    std::string full;
    const pv_retval_t retval = open_file_writer(name, writer, full);
    if (retval != PV_SUCCESS) return retval;
    writer.write(std::string_view(static_cast<const char*>(data), size));
    if (writer.commit() != PV_SUCCESS) return PV_FAILED;
    file_path = full;
    return PV_SUCCESS;
  }
  int fd = -1;
  std::string created;
  pv_retval_t retval = create_file(name, fd, created, replace);
  if (retval != PV_SUCCESS) return retval;
  retval = fill_and_close(fd, created, data, size);
  if (retval == PV_SUCCESS) file_path = created;
  return retval;
}

pv_retval_t PVUtilPrivateDir::write_unique_file(const std::string& prefix, const std::string& suffix,
                                                const void* data, size_t size, std::string& file_path) {
  int fd = -1;
  std::string created;
  pv_retval_t retval = create_unique_file(prefix, suffix, fd, created);
  if (retval != PV_SUCCESS) return retval;
  retval = fill_and_close(fd, created, data, size);
  if (retval == PV_SUCCESS) file_path = created;
  return retval;
}

PVUtilScopedFile::~PVUtilScopedFile() {
  if (!_path.empty()) unlink(_path.c_str());
}

void PVUtilScopedFile::reset(std::string file_path) {
  if (!_path.empty()) unlink(_path.c_str());
  _path = std::move(file_path);
}

std::string PVUtilScopedFile::release() {
  std::string kept = std::move(_path);
  _path.clear();
  return kept;
}
