#pragma once

// Which sections of an ELF image hold bytes in the file. Every reader that bounds an image by
// its sections, walks them or lays them out again asks here, so that they agree.

#include <cstdint>

// The memory a relocatable cubin's kernels reserve is described by sections of CUDA's own
// processor-specific types, not SHT_NOBITS (which a linked cubin uses for the same sections):
// ".nv.global" for `__device__` and `__managed__` data, ".nv.shared.<kernel>" and
// ".nv_debug.shared" for shared memory. Their size is that of the memory, often larger than the
// file itself; their offset only says where they would lie. Initialised data (".nv.global.init")
// and constant banks do hold their bytes. Processor-specific types mean something else for
// another machine (0x70000007 holds bytes for MIPS), so they count for CUDA images only.
inline constexpr uint32_t kPvElfSectionNoBits = 8;  // SHT_NOBITS
inline constexpr uint16_t kPvElfMachineCuda = 190;  // EM_CUDA
inline constexpr uint32_t kPvCudaSectionGlobal = 0x70000007;
inline constexpr uint32_t kPvCudaSectionShared = 0x7000000a;

// True for a section of type `type` in an image for `machine` (the header's e_machine) that
// takes no file space, however large its size.
inline constexpr bool pv_elf_section_takes_no_file_space(uint64_t machine, uint64_t type) {
  if (type == kPvElfSectionNoBits) return true;
  return machine == kPvElfMachineCuda && (type == kPvCudaSectionGlobal || type == kPvCudaSectionShared);
}
