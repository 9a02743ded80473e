#pragma once

// Cubins that nvcc makes at test time (cached across tests by the source hash) of the plain
// kernels of tests/fixtures/kernels.cu, in the plain, -lineinfo, -G, -rdc and sm_90a forms.

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace cubin_corpus {

// tests/fixtures/kernels.cu.
inline const std::string& source() {
  static const std::string text =
      pv_test::read_text(std::filesystem::path(PV_TEST_SOURCE_DIR) / "fixtures" / "kernels.cu");
  return text;
}

struct variant_t {
  const char* name;
  std::vector<std::string> options;
};

inline const std::vector<variant_t>& variants() {
  static const std::vector<variant_t> list = {
      {"plain", {"-cubin", "-arch=sm_90"}},
      {"lineinfo", {"-cubin", "-arch=sm_90", "-lineinfo"}},
      {"debug", {"-cubin", "-arch=sm_90", "-G"}},
      {"rdc", {"-cubin", "-arch=sm_90", "-rdc=true"}},
      {"sm_90a", {"-cubin", "-arch=sm_90a"}},
  };
  return list;
}

inline std::vector<uint8_t> cubin(const variant_t& variant) {
  return pv_test::read_file(pv_test::compile_cuda(source(), variant.options, ".cubin"));
}

// The kernels of a cubin by an oracle that shares no code with the library: symbols with the
// entry flag (st_other 0x10) that a register-count entry (format 4, attribute 0x2f) names.
inline std::set<std::string> entry_kernels(const std::vector<uint8_t>& bytes) {
  std::set<std::string> names;
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), bytes.size());
  size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);
  Elf_Data* symbols = nullptr;
  size_t strtab = 0;
  std::vector<uint32_t> counted;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    std::string name = elf_strptr(elf, shstrndx, header.sh_name);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (header.sh_type == SHT_SYMTAB) {
      symbols = data;
      strtab = header.sh_link;
    } else if (name == ".nv.info") {
      const auto* p = static_cast<const uint8_t*>(data->d_buf);
      for (size_t at = 0; at + 4 <= data->d_size;) {
        uint16_t size = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
        if (p[at] == 4 && p[at + 1] == 0x2f) counted.push_back(p[at + 4] | (p[at + 5] << 8) | (p[at + 6] << 16));
        at += p[at] == 4 ? 4u + size : 4u;
      }
    }
  }
  for (uint32_t index : counted) {
    GElf_Sym symbol;
    gelf_getsym(symbols, static_cast<int>(index), &symbol);
    if (symbol.st_other & 0x10) names.insert(elf_strptr(elf, strtab, symbol.st_name));
  }
  elf_end(elf);
  return names;
}

}  // namespace cubin_corpus
