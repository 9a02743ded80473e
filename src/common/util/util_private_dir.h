#pragma once

// The one folder the library writes files into.
//
// The library runs inside other people's processes, often on shared machines, so everything it
// writes (cubin copies, trace results, ptxas temporaries, failed-module dumps) goes into a folder
// only the running user can enter: "pivane" in the system temporary directory unless a test
// overrides it. The folder is created with mode 0700 and refused when it is a link, not a
// folder, or owned by another user. Files are created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600)
// so a name planted in advance is never followed or reused.
//
// Codes: 9 for a file name that is not one plain path component, 7 when the file exists and
// was not to be replaced, 1 for a folder that is refused or any failed system call.

#include <cstddef>
#include <string>
#include <utility>

#include "common/base/export.h"
#include "common/base/retval.h"

class pv_file_writer_t;

class PV_EXPORT PVUtilPrivateDir {
 public:
  // The folder's path (not checked, not created).
  static std::string path();
  // Uses dir instead of the default from now on; an empty text restores the default.
  static void set_override(const std::string& dir);

  // Creates the folder when missing and checks it; dir receives its path.
  static pv_retval_t ensure(std::string& dir);

  // Creates the file name in the folder, open for writing; fd and file_path receive it. With
  // replace, a file of that name left by an earlier run is removed first.
  static pv_retval_t create_file(const std::string& name, int& fd, std::string& file_path,
                                 bool replace = false);
  // Creates a temporary named after this process (temporary_file.h): prefix + process id + "_" +
  // six random characters + suffix. The temporaries of that prefix that runs killed on the way
  // left in the folder are removed first.
  static pv_retval_t create_unique_file(const std::string& prefix, const std::string& suffix, int& fd,
                                        std::string& file_path);

  // Writes size bytes in full, retrying interrupted and short writes; refused (1) when the file
  // would pass the file-size limit (file_size_limit.h), before anything is written.
  static pv_retval_t write_all(int fd, const void* data, size_t size);
  // Opens writer (file_writer.h) on a new file of the folder, written under a temporary name that
  // takes `name` when the writer commits, replacing a regular file of that name: a reader never
  // finds a part of the file under the name. file_path receives the name's path.
  static pv_retval_t open_file_writer(const std::string& name, pv_file_writer_t& writer, std::string& file_path);
  // Creates a file as above, writes the bytes and closes it, each step checked; with replace, the
  // file is written through such a writer. On failure nothing is left behind.
  static pv_retval_t write_new_file(const std::string& name, const void* data, size_t size,
                                    std::string& file_path, bool replace = false);
  static pv_retval_t write_unique_file(const std::string& prefix, const std::string& suffix,
                                       const void* data, size_t size, std::string& file_path);
};

// Removes a file when it goes out of scope, unless released; for temporaries that must not
// outlive an operation on any path out of it.
class PV_EXPORT PVUtilScopedFile {
 public:
  PVUtilScopedFile() = default;
  explicit PVUtilScopedFile(std::string file_path) : _path(std::move(file_path)) {}
  ~PVUtilScopedFile();
  PVUtilScopedFile(const PVUtilScopedFile&) = delete;
  PVUtilScopedFile& operator=(const PVUtilScopedFile&) = delete;

  void reset(std::string file_path);
  const std::string& path() const { return _path; }
  // Keeps the file; returns its path.
  std::string release();

 private:
  std::string _path;
};
