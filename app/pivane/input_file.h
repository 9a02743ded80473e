#pragma once

// The file a command reads, opened once: checked and read through the same descriptor, so that
// a name swapped for a FIFO or a device after the check is never opened again, and a read never
// waits on one.

#include <string>

namespace pivane {

class input_file_t {
 public:
  input_file_t() = default;
  input_file_t(const input_file_t&) = delete;
  input_file_t& operator=(const input_file_t&) = delete;
  ~input_file_t();

  // Opens path without blocking and keeps it only when it is a regular file. 0; 2 after
  // "PATH is not a regular file" on standard error for a directory, FIFO, device or socket; 1
  // after "cannot read PATH: REASON" when it does not open.
  int open(const std::string& path);

  const std::string& path() const { return _path; }
  int fd() const { return _fd; }

 private:
  std::string _path;
  int _fd = -1;
};

// False after "PATH is not a WHAT (a zero byte ...)" when the file holds a zero byte beyond a
// few at its end (no text does); reads only up to where that is decided.
bool check_text_file(const input_file_t& input, const char* what);

}  // namespace pivane
