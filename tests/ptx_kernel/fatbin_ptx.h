#pragma once

// The PTX entries of the fat binaries in a shared library's ".nv_fatbin" section, for the
// real-PTX tests, walked and decompressed by the library's fat-binary reader.

#include <cstdint>
#include <string>
#include <vector>

#include "support/fatbin_file.h"

namespace pv_test {

struct fatbin_ptx_entry_t {
  size_t index = 0;  // among the PTX entries of the library
  const FatbinFile* file = nullptr;
  FatbinFile::entry_t entry;
  uint64_t uncompressed_size = 0;
};

class FatbinPtxLibrary {
 public:
  explicit FatbinPtxLibrary(const std::string& path) : _file(path) {
    for (const FatbinFile::entry_t& e : _file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_PTX) continue;
      uint64_t size = e.entry.compression() == PV_CUDA_FATBIN_STORED ? e.entry.payload_size : e.entry.decompressed_size;
      _entries.push_back({_entries.size(), &_file, e, size});
    }
  }

  const std::vector<fatbin_ptx_entry_t>& entries() const { return _entries; }

  // The PTX text of an entry without its NUL padding; empty when it does not decompress.
  static std::string text(const fatbin_ptx_entry_t& e) {
    std::vector<uint8_t> bytes = e.file->content(e.entry);
    std::string out(bytes.begin(), bytes.end());
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

 private:
  FatbinFile _file;
  std::vector<fatbin_ptx_entry_t> _entries;
};

}  // namespace pv_test
