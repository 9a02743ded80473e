#pragma once

// The records of a CUDA fat binary, all little-endian. A fat binary is a 16-byte header
// followed by its entries; each entry is an entry header, then its payload (a cubin, PTX text
// or another kind of code, each possibly compressed). Embedded in a program, a fat binary is
// reached through a wrapper record that holds its address in the same process.

#include <cstdint>

struct pv_cuda_fatbin_wrapper {
  uint32_t magic;  // 0x466243B1
  uint32_t version;
  uint64_t data;   // address of the fat-binary header
};
static_assert(sizeof(pv_cuda_fatbin_wrapper) == 16);

struct pv_cuda_fatbin_elf_header {
  uint32_t magic;  // 0xBA55ED50
  uint16_t version;       // 1
  uint16_t header_size;   // 16
  uint64_t entries_size;  // bytes of all entries together, after the header
};
static_assert(sizeof(pv_cuda_fatbin_elf_header) == 16);

// The first 64 bytes of an entry header; header_size may be larger (LTO entries use 120).
struct pv_cuda_fatbin_text_header {
  uint16_t kind;              // pv_cuda_fatbin_kind_t
  uint16_t version;
  uint32_t header_size;       // the payload starts this far from the entry start
  uint64_t payload_size;      // bytes the payload occupies, padding included; the next entry follows
  uint32_t compressed_size;   // bytes of a compressed payload without its padding
  uint32_t reserved_20;
  uint32_t code_version;      // PTX ISA or ELF format version
  uint32_t arch;              // the SM number the entry was built for
  uint32_t name_offset;       // from the entry start; 0 for no name
  uint32_t name_length;       // the name is followed by a NUL
  uint64_t flags;             // PV_CUDA_FATBIN_FLAG_*
  uint64_t reserved_48;
  uint64_t decompressed_size;  // size of a compressed payload once decompressed
};
static_assert(sizeof(pv_cuda_fatbin_text_header) == 64);

inline constexpr uint32_t PV_CUDA_FATBIN_WRAPPER_MAGIC = 0x466243B1u;
inline constexpr uint32_t PV_CUDA_FATBIN_MAGIC = 0xBA55ED50u;
inline constexpr uint16_t PV_CUDA_FATBIN_VERSION = 1;
inline constexpr uint16_t PV_CUDA_FATBIN_HEADER_SIZE = 16;

enum pv_cuda_fatbin_kind_t : uint16_t {
  PV_CUDA_FATBIN_KIND_PTX = 1,
  PV_CUDA_FATBIN_KIND_ELF = 2,
  PV_CUDA_FATBIN_KIND_LTO_IR = 8,  // written by -arch=lto_NN
};

// zstd wins when both compression flags are set.
inline constexpr uint64_t PV_CUDA_FATBIN_FLAG_LZ4 = 0x2000;
inline constexpr uint64_t PV_CUDA_FATBIN_FLAG_ZSTD = 0x8000;
