#pragma once

// Writing a whole file where a caller names it (a rewritten cubin, an export file).
//
// The bytes go to a new file (mode 0600) at a short temporary name in the target's folder
// (temporary_file.h), are flushed to the disk, and the file is then renamed over the name. Only
// a regular file at the name is replaced, also when one is planted while the file is written: a
// link, FIFO, device or folder there is refused, never followed, opened or deleted. Nothing is
// left behind on failure, and a temporary that a killed writer left in a folder is removed the
// next time a file is written there. Every failure is reported as an error with its reason.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/retval.h"

// What an installation of a written temporary came to.
enum class pv_install_t {
  installed,  // the name holds the new file; what it held before (a regular file) is gone
  refused,    // something other than a regular file holds the name; it is left as it is
  failed,     // a system call failed (errno set); the name is as it was
};

// Writes size bytes to path as above. 0; 5 when path is no regular file or the file cannot be
// made or put in place; 1 when a write fails.
pv_retval_t pv_write_file(const std::string& path, const void* data, size_t size);

// The same, a piece at a time, so that a large text is never held whole: open() makes the new
// file, write() adds to it, commit() puts it in place. A writer that ends before its commit (a
// failure, an exception on the way) removes its temporary, and the name stays as it was.
class pv_file_writer_t {
 public:
  pv_file_writer_t() = default;
  pv_file_writer_t(const pv_file_writer_t&) = delete;
  pv_file_writer_t& operator=(const pv_file_writer_t&) = delete;
  ~pv_file_writer_t();

  // 0; 5 when path is no regular file or the new file cannot be made (reported).
  pv_retval_t open(const std::string& path);
  // The same for the file `name` of the folder open at dir_fd, which the writer takes over (and
  // closes on every path); path names the file in reports.
  pv_retval_t open_at(int dir_fd, const std::string& name, const std::string& path);
  // Adds bytes; a write that fails is remembered, and commit() reports it. No write passes the
  // file-size limit (file_size_limit.h): one that would fails so.
  void write(std::string_view bytes);
  // Drops everything written so far: the file starts again empty.
  void restart();
  // 0; 1 when a write failed; 5 when the file cannot take the name (reported). The writer is
  // closed after it either way.
  pv_retval_t commit();

 private:
  // Hands the buffered bytes to the file.
  void __drain();
  // Closes the file and removes the temporary.
  void __discard();

  std::string _path;
  std::string _name;
  std::string _temporary;
  int _dir_fd = -1;
  int _fd = -1;
  int _error = 0;
  // Small pieces are gathered into writes of some tens of kilobytes.
  std::string _buffer;
};

// Renames the file `temporary` of the folder open at dir_fd over `name` of the same folder when
// nothing or a regular file is there, in one step that what is found there cannot change: a name
// taken meanwhile by anything but a regular file is refused. On every outcome the temporary name
// is gone, unless putting a refused name's holder back failed (then failed, and both are left).
pv_install_t pv_install_file(int dir_fd, const std::string& temporary, const std::string& name);
