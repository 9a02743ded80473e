#pragma once

// Whole-file and descriptor reading, and the paths of files in a folder.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/retval.h"

class PVUtilFileSystem {
 public:
  // Replaces bytes with the whole file. 5 when it cannot be opened or is no regular file
  // (a directory, FIFO or device is refused without blocking or reading),
  // 1 when its size cannot be told or it cannot be read in full; bytes is then unchanged.
  static pv_retval_t read_file_to_buffer(const std::string& path, std::vector<char>& bytes);
  static pv_retval_t read_file_to_buffer(const std::string& path, std::vector<uint8_t>& bytes);
  // The same for a file that may hold at most max_bytes: 9 for a larger one, refused before
  // any of it is read.
  static pv_retval_t read_file_to_buffer(const std::string& path, std::vector<char>& bytes, uint64_t max_bytes);
  // The same for a file of a format that begins with magic and holds at most max_bytes: both
  // are checked before the rest is read, so that a huge or foreign file (a sparse file of
  // gigabytes) is refused at once. 9 when either does not hold.
  static pv_retval_t read_file_to_buffer(const std::string& path, std::vector<uint8_t>& bytes, uint64_t max_bytes,
                                         const std::string& magic);

  // Reads exactly count bytes from the descriptor's current position into bytes (resized to
  // count), retrying interrupted reads. 1 on a failed read or an early end of file, bytes
  // then holding what was read. The descriptor is neither rewound nor closed.
  static pv_retval_t read_all_from_fd(int fd, std::vector<uint8_t>& bytes, uint64_t count);

  // The path of the file name in folder, one '/' between them. An empty folder is the current
  // one ("./name"): a folder a caller left empty never makes "/name", a file of the root folder.
  static std::string join_path(const std::string& folder, const std::string& name);
};
