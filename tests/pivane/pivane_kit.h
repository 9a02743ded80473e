#pragma once

// What the tests of pivane's handling of files and damaged input share: a small cubin made by
// nvcc, pivane run with a time limit (so that a command that blocks fails instead of hanging
// the test run), and edits of a cubin's section headers and ".nv.info" records.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pivane_runner.h"
#include "support/test_env.h"

namespace pivane_kit {

// Two kernels, "scale" and "count", with C names.
inline const char* const kKernels = R"(
extern "C" __global__ void scale(float* data, float factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}
extern "C" __global__ void count(int* counter) { atomicAdd(counter, 1); }
)";

// kKernels compiled for sm_90 into a cubin, and into PTX.
inline std::filesystem::path kernels_cubin() {
  return pv_test::compile_cuda(kKernels, {"-cubin", "-arch=sm_90"}, ".cubin");
}
inline std::filesystem::path kernels_ptx() { return pv_test::compile_cuda(kKernels, {"-ptx", "-arch=sm_90"}, ".ptx"); }

// Runs pivane with args (TMPDIR set to temporary when given), killed after limit_seconds (137
// then). Standard output in out, standard error in err.
inline int run_pivane(const std::vector<std::string>& args, std::string& out, std::string& err,
                      const std::filesystem::path& temporary = {}, int limit_seconds = 120) {
  return pv_test::run_pivane(args, out, err, temporary, limit_seconds);
}

namespace detail {

template <typename T>
T load(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  if (at + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <typename T>
void store(std::vector<uint8_t>& bytes, size_t at, T value) {
  ASSERT_LE(at + sizeof(T), bytes.size());
  memcpy(bytes.data() + at, &value, sizeof(T));
}

}  // namespace detail

// One section header of an ELF64 file: where it lies in the file and what it says.
struct section_t {
  std::string name;
  size_t header = 0;  // offset of the section header in the file
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// In either section numbering: with extended numbering, section 0 holds the count and the
// name table's index.
inline std::vector<section_t> sections(const std::vector<uint8_t>& elf) {
  const auto shoff = detail::load<uint64_t>(elf, 0x28);
  const auto shentsize = detail::load<uint16_t>(elf, 0x3a);
  uint64_t shnum = detail::load<uint16_t>(elf, 0x3c);
  uint64_t shstrndx = detail::load<uint16_t>(elf, 0x3e);
  if (shnum == 0 && shoff != 0) shnum = detail::load<uint64_t>(elf, shoff + 0x20);
  if (shstrndx == 0xffff) shstrndx = detail::load<uint32_t>(elf, shoff + 0x28);
  std::vector<section_t> list;
  for (size_t i = 0; i < shnum; ++i) {
    section_t s;
    s.header = shoff + i * shentsize;
    s.type = detail::load<uint32_t>(elf, s.header + 4);
    s.offset = detail::load<uint64_t>(elf, s.header + 0x18);
    s.size = detail::load<uint64_t>(elf, s.header + 0x20);
    list.push_back(s);
  }
  const uint64_t names = shstrndx < list.size() ? list[shstrndx].offset : elf.size();
  for (section_t& s : list) {
    const size_t at = names + detail::load<uint32_t>(elf, s.header);
    for (size_t k = at; k < elf.size() && elf[k] != 0; ++k) s.name += static_cast<char>(elf[k]);
  }
  return list;
}

// The section of that name; fails the test when there is none.
inline section_t section(const std::vector<uint8_t>& elf, const std::string& name) {
  for (const section_t& s : sections(elf)) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no section " << name;
  return {};
}

// Field writers of a section header.
inline void set_section_size(std::vector<uint8_t>& elf, const section_t& section, uint64_t size) {
  detail::store<uint64_t>(elf, section.header + 0x20, size);
}

inline void set_section_name_index(std::vector<uint8_t>& elf, const section_t& section, uint32_t index) {
  detail::store<uint32_t>(elf, section.header, index);
}

// The offset in the file of the ELF64 symbol record named name in ".symtab" (st_name at +0,
// st_other at +5, st_shndx at +6, st_value at +8, st_size at +16); fails the test when there is
// none.
inline size_t symbol_record(const std::vector<uint8_t>& elf, const std::string& name) {
  const section_t symtab = section(elf, ".symtab");
  const section_t names = section(elf, ".strtab");
  for (uint64_t at = symtab.offset; at + 24 <= symtab.offset + symtab.size; at += 24) {
    const size_t start = names.offset + detail::load<uint32_t>(elf, at);
    if (start < elf.size() && elf.size() - start > name.size() &&
        memcmp(elf.data() + start, name.c_str(), name.size() + 1) == 0) {
      return at;
    }
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

inline void set_section_offset(std::vector<uint8_t>& elf, const section_t& section, uint64_t offset) {
  detail::store<uint64_t>(elf, section.header + 0x18, offset);
}

inline void set_section_type(std::vector<uint8_t>& elf, const section_t& section, uint32_t type) {
  detail::store<uint32_t>(elf, section.header + 4, type);
}

inline void set_section_alignment(std::vector<uint8_t>& elf, const section_t& section, uint64_t alignment) {
  detail::store<uint64_t>(elf, section.header + 0x30, alignment);
}

// The offset in the file of the first ".nv.info" record (format 4) of attribute within section.
inline size_t nv_info_record(const std::vector<uint8_t>& elf, const section_t& section, uint8_t attribute) {
  for (uint64_t at = section.offset; at + 4 <= section.offset + section.size;) {
    const uint8_t format = elf[at];
    const uint16_t value = detail::load<uint16_t>(elf, at + 2);
    if (format == 4 && elf[at + 1] == attribute) return at;
    at += 4 + (format == 4 ? value : 0);
  }
  ADD_FAILURE() << "no record " << static_cast<int>(attribute) << " in " << section.name;
  return 0;
}

}  // namespace pivane_kit
