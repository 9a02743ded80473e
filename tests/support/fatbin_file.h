#pragma once

// The fat binaries of a file, walked by the library's reader: a fat binary file, or the
// ".nv_fatbin" section of a program or library, mapped rather than copied (the CUDA libraries
// hold hundreds of megabytes). Also finds the CUDA libraries installed beside nvcc.

#include <libelf.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/fatbin_reader.h"

namespace pv_test {

class FatbinFile {
 public:
  struct entry_t {
    pv_cuda_fatbin_span_t container;  // offset and size within data()
    pv_cuda_fatbin_entry_t entry;     // offsets from the container's start
  };

  explicit FatbinFile(const std::filesystem::path& path);
  ~FatbinFile();
  FatbinFile(const FatbinFile&) = delete;
  FatbinFile& operator=(const FatbinFile&) = delete;

  // Empty when the file holds no fat binary; error() says why.
  const std::string& error() const { return _error; }
  const uint8_t* data() const { return _data; }
  size_t size() const { return _size; }
  const std::vector<pv_cuda_fatbin_span_t>& containers() const { return _containers; }
  const std::vector<entry_t>& entries() const { return _entries; }
  // The entry's content (decompressed), or empty after the reader's warning.
  std::vector<uint8_t> content(const entry_t& e) const;
  const uint8_t* container_data(const entry_t& e) const { return _data + e.container.offset; }

 private:
  int _fd = -1;
  Elf* _elf = nullptr;
  std::vector<uint8_t> _bytes;  // a fat binary file read whole
  const uint8_t* _data = nullptr;
  size_t _size = 0;
  std::vector<pv_cuda_fatbin_span_t> _containers;
  std::vector<entry_t> _entries;
  std::string _error;
};

// The CUDA libraries beside nvcc whose file names start with the stems, in the stems' order
// (the first regular file of each); a stem that matches nothing is left out.
std::vector<std::filesystem::path> cuda_libraries(const std::vector<std::string>& stems);

}  // namespace pv_test
