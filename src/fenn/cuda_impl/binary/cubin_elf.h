#pragma once

// A read-only libelf view of cubin bytes, and the lookups the cubin readers share: the
// architecture of the file, sections by name with their data, and the kernels the file holds.

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/cubin_line_table.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

// Owns the libelf handle over bytes that the caller keeps alive and unchanged.
class pv_cubin_elf_t {
 public:
  pv_cubin_elf_t() = default;
  ~pv_cubin_elf_t();
  pv_cubin_elf_t(const pv_cubin_elf_t&) = delete;
  pv_cubin_elf_t& operator=(const pv_cubin_elf_t&) = delete;

  // Opens and verifies the bytes and reads the ELF header. The verification's code after its
  // report (9 for no bytes), or 3 when the header cannot be read.
  pv_retval_t open(const uint8_t* bytes, size_t size);

  Elf* elf() const { return _elf; }
  const GElf_Ehdr& header() const { return _header; }
  // The architecture text ("90", "90a", "100a") from the header flags and ".nv.compat", read
  // once.
  const std::string& arch_version() const;

  // The bytes of the first section named name: 0, 5 without a report when there is none, 9
  // when the section headers cannot be read. A section without file bytes yields an empty span.
  pv_retval_t section_bytes(std::string_view name, const uint8_t*& data, size_t& size,
                            Elf_Scn** section = nullptr) const;

  // The first section named name; null when there is none or the section table cannot be read.
  Elf_Scn* section_named(std::string_view name) const;

  // What the section header table says of one section.
  struct section_t {
    std::string_view name;  // views the section-name string table; empty when it cannot be read
    uint32_t type = SHT_NULL;
    uint64_t offset = 0;
    uint64_t size = 0;  // bytes in the file; 0 for a section without any
  };
  // Every section by index, read once for all lookups. 9 after a warning when the table cannot
  // be read in full.
  pv_retval_t sections(const std::vector<section_t>*& table) const;

 private:
  // Why the section table could not be read: nothing yet, the table itself, a section header.
  enum class table_state_t : uint8_t { unread, read, no_table, no_header };
  // The table and the first section of each name, made by the first lookup: a cubin holds
  // thousands of sections, and every kernel looks two of them up. A file whose section headers
  // cannot all be read gets neither; each lookup then walks the sections and reports where it
  // stops.
  void __read_sections() const;

  Elf* _elf = nullptr;
  GElf_Ehdr _header{};
  mutable std::string _arch_version;
  mutable table_state_t _table_state = table_state_t::unread;
  mutable std::vector<section_t> _sections;
  // Names view the section-name string table, which libelf keeps until the handle ends.
  mutable std::unordered_map<std::string_view, Elf_Scn*> _map_section_by_name;
};

// The architecture text from the ELF header flags alone. From the ABI of CUDA 12.8 on (top
// byte set) the SM number is in bits 8-15 and bits 0-7 equal to 0x0a mark an "a" target;
// before, the SM number is in bits 0-7 and 0x0d in bits 8-15 marks "a" from sm_90 on.
void pv_arch_version_from_elf_flags(uint32_t flags, std::string& arch_version);

// The symbol st_other bit that marks a kernel entry; device functions lack it.
inline constexpr unsigned char kPvCudaSymbolEntry = 0x10;

// A kernel as the file describes it, before any decoding.
struct pv_cubin_kernel_record {
  std::string name;
  uint32_t symbol_index = 0;
  uint32_t nb_reg_per_thread = 0;
  pv_cubin_kernel_attributes attributes;
  uint32_t param_cbank_section_index = 0;
  uint32_t param_cbank_space_id = 0;
  const uint8_t* text = nullptr;  // the text section's bytes, inside the ELF image
  size_t text_size = 0;
  // The bytes of ".nv.constant2.<name>", which holds the words its BRX instructions load, for a
  // kernel that lists indirect branches in a linked cubin; empty otherwise (in a relocatable
  // cubin the offsets of the loads settle at link).
  std::vector<uint8_t> list_jump_table_bank;
};

// Every kernel of the file in ".nv.info" order, or only the one whose symbol name equals
// filter: symbols that carry a register count in ".nv.info" and the entry flag. A kernel whose
// own sections are missing or damaged (its text empty, no whole number of instructions, shorter
// than its symbol's function or its listed EXITs, another section's bytes too, or not the section
// its symbol lies in; its text, attributes or parameter constants in a section that takes no
// file space), whose name another kernel symbol has too, whose register-count record
// names no readable symbol, or an entry function without a register count, is reported, left out
// and, when unreadable is given, named there once ("symbol N" when its name cannot be read); so
// is, by its section's name, a kernel's text section that no entry function claims (its
// attributes list EXITs or a parameter bank). The result does not depend on a kernel's position.
// Failures that concern the whole file return their code: the symbol table's, 5 without
// ".nv.info", 9 for a damaged ".nv.info" or section table.
pv_retval_t pv_read_cubin_kernels(const pv_cubin_elf_t& file, const std::string& filter,
                                  std::vector<pv_cubin_kernel_record>& kernels,
                                  std::vector<std::string>* unreadable = nullptr);

// Every code section ".text.<name>" of the file in section order, kernels and device functions
// alike, with its bytes inside the ELF image. 9 after a warning when the section headers
// cannot be read.
struct pv_cubin_text_section {
  std::string name;  // the section name
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};
pv_retval_t pv_read_cubin_text_sections(const pv_cubin_elf_t& file, std::vector<pv_cubin_text_section>& sections);

// The rows of both line tables of the file by kernel name. 0 when the file has none; 9 after a
// report for a damaged table or relocation section (rows read so far are kept). With texts, only
// the rows of the kernels it names, within their texts (pv_read_line_table).
pv_retval_t pv_read_cubin_line_tables(const pv_cubin_elf_t& file, std::map<std::string, pv_cubin_line_rows>& sass_rows,
                                      std::map<std::string, pv_cubin_line_rows>& ptx_rows,
                                      const pv_line_table_texts* texts = nullptr);

// The sub-name of a kernel's sections: the name itself, or for "$a$b" the text between the
// first two '$'. 9 for an empty name or a '$' name without a second '$'.
pv_retval_t pv_cubin_kernel_subname(std::string_view mangled_prototype, std::string& subname);
