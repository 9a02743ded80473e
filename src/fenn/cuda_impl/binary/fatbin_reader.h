#pragma once

// The library's one reader of fat binaries held in memory (pv_cuda_fatbin_* records in
// fatbin_format.h): it finds the containers in a byte range, lists the entries of one and
// gives an entry's content, decompressed when its flags say so. Every read is bounded by the
// bytes given: a size that reaches past them, or a sum that wraps, is reported and refused
// with 9, and a declared decompressed size is checked against what the compressed bytes can
// produce before anything is allocated. The reader never follows the address of a wrapper.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/fatbin_format.h"

enum pv_cuda_fatbin_compression_t : uint8_t {
  PV_CUDA_FATBIN_STORED = 0,
  PV_CUDA_FATBIN_LZ4 = 1,
  PV_CUDA_FATBIN_ZSTD = 2,
};

// One entry of a container, with offsets from the container's first byte.
struct pv_cuda_fatbin_entry_t {
  uint32_t index = 0;  // position among the container's entries
  uint16_t kind = 0;   // pv_cuda_fatbin_kind_t
  uint32_t arch = 0;   // SM number
  uint64_t flags = 0;
  uint64_t offset = 0;             // of the entry header
  uint64_t payload_offset = 0;
  uint64_t payload_size = 0;       // bytes the payload occupies, padding included
  uint64_t data_size = 0;          // the payload's own bytes: the compressed size, or payload_size
  uint64_t decompressed_size = 0;  // 0 when stored
  std::string name;

  pv_cuda_fatbin_compression_t compression() const {
    if (flags & PV_CUDA_FATBIN_FLAG_ZSTD) return PV_CUDA_FATBIN_ZSTD;
    if (flags & PV_CUDA_FATBIN_FLAG_LZ4) return PV_CUDA_FATBIN_LZ4;
    return PV_CUDA_FATBIN_STORED;
  }
  // "ELF", "PTX", "LTO IR" or "kind N", for reports and listings.
  std::string kind_text() const;
};

struct pv_cuda_fatbin_span_t {
  uint64_t offset = 0;
  uint64_t size = 0;
};

class PVUtilFatbin {
 public:
  // The largest content the reader decompresses, whatever an entry declares.
  static constexpr uint64_t k_max_decompressed_size = 1ull << 30;
  // The most content of one fat binary that is held at once, its entries together: a few
  // kilobytes of zstd may declare a gigabyte each. The largest container of the CUDA libraries
  // holds some 590 MB in all its entries.
  static constexpr uint64_t k_max_total_content = 768ull << 20;
  // The longest run of zero bytes taken for padding between containers; the CUDA libraries have
  // none at all.
  static constexpr uint64_t k_max_zero_padding = 4096;

  // Whether the 16 bytes at header are a fat-binary header (magic, version 1, header size
  // 16); size is what may be read there.
  static bool is_header(const void* header, size_t size);

  // The bytes the container at data spans (header + entries size). 9 after a warning when
  // it is no container or reaches past size.
  static pv_retval_t container_size(const uint8_t* data, size_t size, uint64_t& total);

  // The containers of a range that holds one or more of them back to back, each starting at
  // an 8-byte boundary from data (as in an ".nv_fatbin" section); zero bytes between them are
  // padding, up to k_max_zero_padding of them. 9 after a warning at anything else (a longer run
  // of zeros is not read to its end); spans then holds those found before.
  static pv_retval_t list_containers(const uint8_t* data, size_t size, std::vector<pv_cuda_fatbin_span_t>& spans);

  // The entries of the container at data, in order. 9 after a warning when the container or
  // an entry header, payload, compressed size or name reaches past the container, or a name
  // is not NUL-terminated; entries then holds those before it.
  static pv_retval_t list_entries(const uint8_t* data, size_t size, std::vector<pv_cuda_fatbin_entry_t>& entries);

  // The first count bytes of an entry's content (all of it when it holds fewer), decompressing
  // no further than they reach, so that what an entry holds can be checked against its header
  // without reading it whole. 9 after a warning when the payload reaches past the bytes held or
  // does not decompress that far.
  static pv_retval_t read_prefix(const uint8_t* data, size_t size, const pv_cuda_fatbin_entry_t& entry, size_t count,
                                 std::vector<uint8_t>& prefix);

  // The content of an entry of the container at data: the stored bytes, or the decompressed
  // ones followed by zero bytes up to a multiple of 8. 9 after a warning when the payload
  // does not decompress to exactly its declared size, the padding after compressed bytes is
  // not zero, or the declared size is beyond what the compressed bytes can produce.
  static pv_retval_t read_content(const uint8_t* data, size_t size, const pv_cuda_fatbin_entry_t& entry,
                                  std::vector<uint8_t>& content);
};
