/*
 * Fills the per-kernel line rows of a cubin from its ELF sections, first the SASS table, then the
 * PTX one. For each table it finds the section bytes and the matching relocation section, turns
 * the relocations into (offset, kernel name, addend) entries, and hands both to
 * pv_read_line_table, which runs the line programs. ELF access stays here, so that reader sees
 * plain bytes and decoded entries only.
 */
#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"

namespace {

// Candidate section names for one table, tried in array order until one is found; a nullptr slot
// is skipped.
struct line_section_names_t {
  const char* table[2];
  const char* relocations[2];
  pv_line_table_kind kind;
};

// The relocations of a line section, each with the name of the symbol it refers to. 9 after a
// report when the section is unusable; single unreadable entries are reported and left out.
pv_retval_t read_relocations(const pv_cubin_elf_t& file, Elf_Scn* section, const char* name,
                             std::vector<pv_nv_rela_debugline_entry_t>& out) {
  GElf_Shdr header;
  if (gelf_getshdr(section, &header) == nullptr) {
    PV_WARN("failed to obtain the elf shdr of %s section of cubin", name);
    return PV_FAILED_INVALID_INPUT;
  }
  // Entries are read below with gelf_getrela, which needs the explicit addend of SHT_RELA, so a
  // section of another type is refused whole.
  if (header.sh_entsize == 0 || header.sh_type != SHT_RELA) {
    PV_WARN("refusing %s section of cubin: type(%u), entry size(%lu)", name, header.sh_type,
            static_cast<unsigned long>(header.sh_entsize));
    return PV_FAILED_INVALID_INPUT;
  }
  Elf_Data* data = elf_getdata(section, nullptr);
  if (data == nullptr) {
    PV_WARN("failed to obtain the elf data of %s section of cubin", name);
    return PV_FAILED_INVALID_INPUT;
  }
  Elf_Data* symbols = nullptr;
  size_t nb_symbols = 0;
  GElf_Shdr symtab_header;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVBinaryImage::__get_elf_symtab(file.elf(), &symbols, &nb_symbols, &symtab_header))) {
    return retval;
  }
  // The entry size comes from libelf for the file's class, 24 bytes in ELF64: 100 bytes of data
  // give 4 entries, and the last 4 bytes are ignored.
  const size_t count = data->d_size / gelf_fsize(file.elf(), ELF_T_RELA, 1, EV_CURRENT);
  for (size_t i = 0; i < count; ++i) {
    GElf_Rela rela;
    if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) {
      PV_WARN("failed to get rela entry %zu of %s section of cubin", i, name);
      continue;
    }
    GElf_Sym symbol;
    const size_t symbol_index = GELF_R_SYM(rela.r_info);
    if (symbol_index >= nb_symbols || gelf_getsym(symbols, static_cast<int>(symbol_index), &symbol) == nullptr) {
      PV_WARN("failed to get sym entry %zu of .symtab section of cubin", symbol_index);
      continue;
    }
    const char* symbol_name = elf_strptr(file.elf(), symtab_header.sh_link, symbol.st_name);
    if (symbol_name == nullptr) {
      PV_WARN("failed to get symbol name of sym entry %zu of .symtab section of cubin", symbol_index);
      continue;
    }
    // The line reader adds only this addend to the stored operand, so the symbol's value is folded
    // in here: r_addend 0x10 and st_value 0x100 give 0x110. A negative r_addend works through
    // unsigned wraparound: -8 and 0x100 give 0xf8.
    out.push_back({rela.r_offset, symbol_name, static_cast<uint64_t>(rela.r_addend) + symbol.st_value});
  }
  return PV_SUCCESS;
}

// A cubin without the table succeeds and leaves rows as they were, since line information is
// optional.
pv_retval_t read_table(const pv_cubin_elf_t& file, const line_section_names_t& names,
                       std::map<std::string, pv_cubin_line_rows>& rows, const pv_line_table_texts* texts) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  const char* table = nullptr;
  for (const char* name : names.table) {
    if (name != nullptr && file.section_bytes(name, data, size) == PV_SUCCESS) {
      table = name;
      break;
    }
  }
  if (table == nullptr) return PV_SUCCESS;
  Elf_Scn* relocation_section = nullptr;
  const char* relocation_name = nullptr;
  for (const char* name : names.relocations) {
    if (name != nullptr &&
        PVBinaryImage::__get_elf_section_by_name(file.elf(), name, &relocation_section) == PV_SUCCESS) {
      relocation_name = name;
      break;
    }
  }
  // Without relocations no row can be given to a kernel.
  if (relocation_name == nullptr) {
    PV_WARN("failed to obtain the relocation section of %s section of cubin", table);
    return PV_SUCCESS;
  }
  // The reader keeps pointers to these entries while it runs, so the vector must stay alive and
  // unchanged until it returns.
  std::vector<pv_nv_rela_debugline_entry_t> relocations;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, read_relocations(file, relocation_section, relocation_name, relocations))) return retval;
  if (PV_CALL_FAILED(retval, pv_read_line_table(data, size, relocations, names.kind, rows, texts))) return retval;
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t pv_read_cubin_line_tables(const pv_cubin_elf_t& file, std::map<std::string, pv_cubin_line_rows>& sass_rows,
                                      std::map<std::string, pv_cubin_line_rows>& ptx_rows,
                                      const pv_line_table_texts* texts) {
  static const line_section_names_t sass = {{".debug_line", nullptr}, {".rela.debug_line", nullptr}, pv_line_table_kind::sass};
  static const line_section_names_t ptx = {{".nv_debug_ptx_line", ".nv_debug_line_sass"},
                                           {".rela.nv_debug_ptx_line", ".rela.nv_debug_line_sass"},
                                           pv_line_table_kind::ptx};
  // A failure here returns before the PTX table is tried: ptx_rows is then untouched, while
  // sass_rows may already hold the rows read before the failure.
  pv_retval_t retval = read_table(file, sass, sass_rows, texts);
  if (retval != PV_SUCCESS) return retval;
  return read_table(file, ptx, ptx_rows, texts);
}
