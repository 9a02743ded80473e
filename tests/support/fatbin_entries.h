#pragma once

// The entries of one fat binary held in memory, listed by the library's walker, in the form
// the LZ4 tests and benchmarks use.

#include <cstdint>
#include <vector>

#include "fenn/cuda_impl/binary/fatbin_reader.h"

namespace pv_test {

struct fatbin_entry_t {
  uint16_t kind;
  uint32_t arch;
  uint64_t flags;
  uint64_t payload_offset;     // from the start of the container
  uint64_t payload_size;       // bytes reserved for the payload (may be padded)
  uint64_t compressed_size;    // exact size of a compressed payload
  uint64_t uncompressed_size;  // declared size after decompression (0 when not compressed)

  bool is_lz4() const { return (flags & PV_CUDA_FATBIN_FLAG_LZ4) != 0 && (flags & PV_CUDA_FATBIN_FLAG_ZSTD) == 0; }
};

// Empty when the bytes are no whole fat binary.
inline std::vector<fatbin_entry_t> list_fatbin_entries(const std::vector<uint8_t>& fatbin) {
  std::vector<pv_cuda_fatbin_entry_t> found;
  std::vector<fatbin_entry_t> entries;
  if (PVUtilFatbin::list_entries(fatbin.data(), fatbin.size(), found) != PV_SUCCESS) return entries;
  for (const pv_cuda_fatbin_entry_t& e : found) {
    entries.push_back({e.kind, e.arch, e.flags, e.payload_offset, e.payload_size,
                       e.compression() == PV_CUDA_FATBIN_STORED ? 0 : e.data_size, e.decompressed_size});
  }
  return entries;
}

}  // namespace pv_test
