#pragma once

// The line tables of a cubin: ".debug_line" maps SASS addresses to source lines, and
// ".nv_debug_ptx_line" (".nv_debug_line_sass" in newer files) maps them to PTX lines. Both are
// DWARF line programs (versions 2 to 4) in their 32-bit form covering every kernel of the file;
// the kernel a sequence belongs to is named by the relocation of its set_address operand.
//
// The reader works on the section bytes and the decoded relocation list only, so it can be
// run (and fuzzed) without an ELF file around it. Every unit, string, file table and LEB128 is
// bounded by the section.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "common/kernel/kernel_def.h"

// One relocation of a line section: the operand at offset takes the address of the symbol
// named kernel_name plus addend.
struct pv_nv_rela_debugline_entry_t {
  uint64_t offset = 0;
  std::string kernel_name;
  uint64_t addend = 0;
};

struct pv_nv_debugline_file_entry_t {
  std::string name;
  uint64_t directory_index = 0;
  uint64_t modification_time = 0;
  uint64_t length = 0;
};

// The rows of one kernel, over every unit of the section. Each file path is held once, however
// many rows name it: a row is (index in list_paths, line). The maps the kernel definitions take,
// with a path in every row, are made when a definition is built.
struct pv_cubin_line_rows {
  using row_t = std::pair<uint32_t, uint64_t>;
  std::vector<std::string> list_paths;
  std::map<uint64_t, row_t> map_address_to_row;
  std::map<row_t, bool> map_row_is_stmt;

  std::map<uint64_t, PVKernelDef::line_key_t> map_address_to_line() const;
  std::map<PVKernelDef::line_key_t, bool> map_line_is_stmt() const;
};

enum class pv_line_table_kind {
  sass,  // rows without a valid file are dropped
  ptx,   // rows without a valid file name the file "ptx"
};

// The text size of each kernel whose rows are wanted, by name.
using pv_line_table_texts = std::map<std::string, uint64_t, std::less<>>;

// Runs every line program of the section and adds each kernel's rows to rows (a later row for
// an address or line replaces the earlier one). A set_address operand that a relocation covers
// at exactly its offset selects that relocation's kernel and becomes the stored value plus the
// addend; other operands only set the address. Units of DWARF versions 2, 3 and 4 are read;
// one of another version is left out with a warning. 9 after a warning that names the first
// thing that cannot be read (a unit that does not fit the section, a header or program that
// runs past its bounds, a number beyond 64 bits, a line advanced below 0); the rows read
// before it are kept. With texts, only the rows of the kernels it names are kept, and rows at
// or past a kernel's text size are left out with one warning per kernel.
pv_retval_t pv_read_line_table(const uint8_t* data, size_t size, const std::vector<pv_nv_rela_debugline_entry_t>& relocations,
                               pv_line_table_kind kind, std::map<std::string, pv_cubin_line_rows>& rows,
                               const pv_line_table_texts* texts = nullptr);

// One sequence of a line program: the bytes [begin, end) of the section, up to and with its
// end_sequence (or the unit's end), and the offsets of its set_address operands.
struct pv_line_sequence {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<uint64_t> list_address_operands;
};

// One unit of a line section: it starts (with its length) at offset, its program at program,
// and ends at end; its program is list_sequences, one after the other.
struct pv_line_unit {
  uint64_t offset = 0;
  uint64_t program = 0;
  uint64_t end = 0;
  std::vector<pv_line_sequence> list_sequences;
};

// The units of a line section named section, each split into its sequences; 9 after a warning
// when a unit cannot be read whole (pv_read_line_table), one of a version this reader does not
// read included.
pv_retval_t pv_split_line_table(const uint8_t* data, size_t size, const char* section,
                                std::vector<pv_line_unit>& units);
