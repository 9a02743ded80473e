#pragma once

// The PTX entries of the fat binaries in a shared library's ".nv_fatbin" section, for the
// real-PTX tests. The section is read through a mapped libelf handle, so a library of
// hundreds of megabytes is not copied; entries are decompressed (LZ4 or zstd) on request.

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/binary/binary_image.h"

namespace pv_test {

struct fatbin_ptx_entry_t {
  size_t index = 0;  // among the PTX entries of the library
  const uint8_t* payload = nullptr;
  uint64_t payload_size = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t flags = 0;
};

class FatbinPtxLibrary {
 public:
  explicit FatbinPtxLibrary(const std::string& path) {
    elf_version(EV_CURRENT);
    _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) return;
    _elf = elf_begin(_fd, ELF_C_READ_MMAP, nullptr);
    Elf_Scn* section = nullptr;
    if (_elf == nullptr || PVBinaryImage::__get_elf_section_by_name(_elf, ".nv_fatbin", &section) != PV_SUCCESS) {
      return;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return;
    __walk(static_cast<const uint8_t*>(data->d_buf), data->d_size);
  }
  ~FatbinPtxLibrary() {
    if (_elf != nullptr) elf_end(_elf);
    if (_fd >= 0) close(_fd);
  }
  FatbinPtxLibrary(const FatbinPtxLibrary&) = delete;
  FatbinPtxLibrary& operator=(const FatbinPtxLibrary&) = delete;

  const std::vector<fatbin_ptx_entry_t>& entries() const { return _entries; }

  // The PTX text of an entry; empty when it does not decompress to its declared size.
  static std::string text(const fatbin_ptx_entry_t& e) {
    std::string out;
    if (e.flags & k_flag_zstd) {
      out.resize(e.uncompressed_size);
      size_t n = ZSTD_decompress(out.data(), out.size(), e.payload, e.compressed_size);
      if (ZSTD_isError(n)) return {};
      out.resize(n);
    } else if (e.flags & k_flag_lz4) {
      out.resize(e.uncompressed_size);
      out.resize(PVBinaryImage::__decompress_lz4(e.payload, e.compressed_size,
                                                 reinterpret_cast<uint8_t*>(out.data()), out.size()));
    } else {
      out.assign(reinterpret_cast<const char*>(e.payload), e.payload_size);
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

 private:
  static constexpr uint64_t k_flag_lz4 = 0x2000;
  static constexpr uint64_t k_flag_zstd = 0x8000;

  template <typename T>
  static T read(const uint8_t* at) {
    T value;
    memcpy(&value, at, sizeof(T));
    return value;
  }

  // Containers follow each other in the section: magic, version, header size, entries size.
  void __walk(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 16 <= size) {
      if (read<uint32_t>(data + at) != 0xba55ed50u) {
        at += 8;
        continue;
      }
      uint64_t header = read<uint16_t>(data + at + 6);
      uint64_t body = read<uint64_t>(data + at + 8);
      uint64_t entry = at + header;
      uint64_t end = entry + body;
      if (end > size) return;
      while (entry + 64 <= end) {
        uint32_t entry_header = read<uint32_t>(data + entry + 4);
        fatbin_ptx_entry_t e;
        e.payload_size = read<uint64_t>(data + entry + 8);
        if (entry_header < 64 || entry + entry_header + e.payload_size > end) break;
        if (read<uint16_t>(data + entry) == 1) {
          e.index = _entries.size();
          e.payload = data + entry + entry_header;
          e.compressed_size = read<uint32_t>(data + entry + 16);
          e.flags = read<uint64_t>(data + entry + 40);
          e.uncompressed_size = read<uint64_t>(data + entry + 56);
          _entries.push_back(e);
        }
        entry += entry_header + e.payload_size;
      }
      at = end;
    }
  }

  int _fd = -1;
  Elf* _elf = nullptr;
  std::vector<fatbin_ptx_entry_t> _entries;
};

}  // namespace pv_test
