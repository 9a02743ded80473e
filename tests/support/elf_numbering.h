#pragma once

// Extended section numbering, made from any ELF64 file by its header fields alone: a file of
// 0xff00 sections or more must keep its section count in section 0's sh_size (e_shnum 0) and
// the index of its section-name table in section 0's sh_link (e_shstrndx SHN_XINDEX). The ELF
// standard lets any file do the same, so a small cubin made by nvcc shows the form without a
// compile of 22,000 kernels.

#include <cstdint>
#include <cstring>
#include <vector>

namespace pv_test {

inline void use_extended_section_numbering(std::vector<uint8_t>& elf) {
  uint64_t shoff = 0;
  uint16_t shnum = 0, shstrndx = 0;
  memcpy(&shoff, elf.data() + 0x28, 8);
  memcpy(&shnum, elf.data() + 0x3c, 2);
  memcpy(&shstrndx, elf.data() + 0x3e, 2);
  const uint64_t count = shnum;
  const uint32_t names = shstrndx;
  memcpy(elf.data() + shoff + 0x20, &count, 8);  // section 0's sh_size
  memcpy(elf.data() + shoff + 0x28, &names, 4);  // section 0's sh_link
  const uint16_t none = 0, xindex = 0xffff;
  memcpy(elf.data() + 0x3c, &none, 2);
  memcpy(elf.data() + 0x3e, &xindex, 2);
}

}  // namespace pv_test
