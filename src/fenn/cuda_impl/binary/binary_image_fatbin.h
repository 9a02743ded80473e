#pragma once

// One CUDA fat binary. Parsing walks its entries (fatbin_reader.h), decompresses them and
// makes one cubin image per ELF entry and one PTX image per PTX entry, without parsing them.
// Entries of other kinds (LTO IR), entries that do not decompress, entries whose header
// contradicts what they hold (a kind the format does not have, an architecture field no SM
// number has, an ELF image in an entry of another kind, an ELF entry holding no ELF image or one
// for another architecture) and entries past the content one fat binary may hold
// (PVUtilFatbin::k_max_total_content) are skipped with a warning and listed among the
// parameters' skipped entries (a vector of texts); the walk goes on after them. The image owns its bytes and the
// lists, not the child images.

#include <cstdint>
#include <vector>

#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin_ext.h"

class PVBinaryImage_CUDAFatbin : public PVBinaryImage, public PVBinaryImageExt_CUDAFatbin {
 public:
  PVBinaryImage_CUDAFatbin();
  ~PVBinaryImage_CUDAFatbin() override;

  // Once: 0 with the child images made, or the walk's code with nothing made (9 for bytes
  // that are empty, hold a wrapper, or a container whose sizes reach past them). Bytes that
  // are no fat binary become one cubin image, which reports its own faults when parsed.
  pv_retval_t parse() override;

  pv_binary_image_fatbin_params* params() override { return &_params; }
  const pv_binary_image_fatbin_params* params() const override { return &_params; }
  PVBinaryImageExt_CUDAFatbin* clone() const override;

  // 0 when header is a fat-binary header (magic, version 1, header size 16), else 9.
  static pv_retval_t __verify_fatbin_elf_hdr(const void* header);

  // One piece of content taken from the bytes, with the entry it came from.
  struct __content_t {
    uint32_t entry = 0;
    std::vector<uint8_t> bytes;
  };
  // Splits size bytes at data into cubin and PTX contents. A fat binary's wrapper is never
  // followed here: these bytes are a copy, and its address names memory they do not hold.
  // Input that is no fat binary is one cubin. fatbin_total_size is the container's size. With
  // wanted archs, the entries of other architectures are passed over.
  static pv_retval_t __parse_raw_byte_sequence(const uint8_t* data, size_t size, std::vector<__content_t>& list_cubin_data,
                                               std::vector<__content_t>& list_ptx_data,
                                               std::vector<std::string>& list_skipped, uint64_t& fatbin_total_size,
                                               const std::set<uint32_t>& wanted_archs = {});

 private:
  pv_binary_image_fatbin_params _params;
};
