#include "fenn/cuda_impl/binary/cubin_rewrite_kernel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "common/base/report.h"
#include "common/binary/elf_section_space.h"
#include "common/instrument/refusal.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_jump_tables.h"
#include "fenn/cuda_impl/binary/cubin_line_rewrite.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"
#include "fenn/cuda_impl/binary/cubin_rewrite.h"

namespace {

// The attributes whose payload is a plain list of 32-bit instruction offsets (the reference
// disassembler names each "..._INSTR_OFFSETS"): EXIT, S2R of the CTA id, loads with a cache
// mode, system-scope atomics, cooperative-group, emulated FP16 atomics and warp-wide
// instructions.
constexpr uint8_t kInstructionOffsetLists[] = {kPvCudaEiattr_ExitInstrOffsets, 0x1d, 0x25, 0x27, 0x28, 0x2d, 0x31};

// The parameter bank bits nvcc writes into every parameter entry.
constexpr uint8_t kPvCudaDefaultParamCbank = 0x1f;

constexpr size_t kSymbolSize = 24;      // Elf64_Sym
constexpr size_t kRelaSize = 24;        // Elf64_Rela
constexpr size_t kRelSize = 16;         // Elf64_Rel

struct section_t {
  std::string name;
  GElf_Shdr header{};
  const uint8_t* data = nullptr;
  size_t size = 0;
};

void store_le64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
void store_le32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Every section with its bytes inside the image; 9 after a warning when a header cannot be read
// or a section's bytes lie outside the image.
pv_retval_t read_sections(const pv_cubin_elf_t& file, size_t image_size, std::vector<section_t>& out) {
  size_t count = 0;
  size_t names = 0;
  if (elf_getshdrnum(file.elf(), &count) != 0 || elf_getshdrstrndx(file.elf(), &names) != 0) {
    PV_WARN("failed to obtain the section headers of cubin");
    return PV_FAILED_INVALID_INPUT;
  }
  out.assign(count, section_t{});
  const auto* image = static_cast<const uint8_t*>(static_cast<const void*>(elf_rawfile(file.elf(), nullptr)));
  for (size_t i = 1; i < count; ++i) {
    section_t& section = out[i];
    if (gelf_getshdr(elf_getscn(file.elf(), i), &section.header) == nullptr) {
      PV_WARN("failed to obtain the section header %zu of cubin", i);
      return PV_FAILED_INVALID_INPUT;
    }
    const char* name = elf_strptr(file.elf(), names, section.header.sh_name);
    section.name = name != nullptr ? name : "";
    if (pv_elf_section_takes_no_file_space(file.header().e_machine, section.header.sh_type)) continue;
    if (section.header.sh_offset > image_size || section.header.sh_size > image_size - section.header.sh_offset) {
      PV_WARN("section %s of cubin lies outside the file", section.name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    section.data = image + section.header.sh_offset;
    section.size = section.header.sh_size;
  }
  return PV_SUCCESS;
}

size_t section_index(const std::vector<section_t>& sections, const std::string& name) {
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].name == name) return i;
  }
  return 0;
}

bool is_debug_section(const std::string& name) {
  return name.rfind(".debug_", 0) == 0 || name.rfind(".nv_debug_", 0) == 0;
}

// The name of a symbol of symtab, from the string section it links to; empty when it has none
// inside that section.
std::string symbol_name(const std::vector<section_t>& sections, const section_t& symtab, const uint8_t* symbol) {
  const size_t link = symtab.header.sh_link;
  if (link == 0 || link >= sections.size() || sections[link].data == nullptr) return "";
  const section_t& strings = sections[link];
  const uint32_t at = pv_load_le32(symbol);
  if (at >= strings.size) return "";
  const auto* begin = reinterpret_cast<const char*>(strings.data) + at;
  const void* end = std::memchr(begin, 0, strings.size - at);
  return end == nullptr ? "" : std::string(begin, static_cast<const char*>(end));
}

bool is_function(const uint8_t* symbol) { return (symbol[4] & 0xf) == STT_FUNC; }

bool is_relocation_section(const section_t& section) {
  return section.header.sh_type == SHT_RELA || section.header.sh_type == SHT_REL;
}

bool is_line_section(const std::string& name) {
  return std::any_of(std::begin(kPvLineSectionNames), std::end(kPvLineSectionNames),
                     [&name](const char* line) { return name == line; });
}

// Drops from the line section at index the sequences of the code of the text at text_index
// (cubin_line_rewrite.h), its relocation sections following, into contents; the relocation
// sections so written are marked in rewritten. nb_dropped counts the sequences dropped. false
// when the section cannot be read whole.
bool drop_kernel_lines(const std::vector<section_t>& sections, size_t index, size_t text_index,
                       pv_cubin_section_contents& contents, std::vector<bool>& rewritten, size_t& nb_dropped) {
  std::vector<size_t> relocation_indexes;
  std::vector<pv_line_relocations_view> views;
  for (size_t i = 1; i < sections.size(); ++i) {
    if (!is_relocation_section(sections[i]) || sections[i].header.sh_info != index) continue;
    relocation_indexes.push_back(i);
    views.push_back({sections[i].data, sections[i].size, sections[i].header.sh_type == SHT_RELA});
  }
  const auto in_text = [&](size_t relocation_index, uint32_t symbol) {
    const size_t link = sections[relocation_index].header.sh_link;
    if (link >= sections.size() || sections[link].data == nullptr) return false;
    const section_t& symtab = sections[link];
    return (symbol + uint64_t{1}) * kSymbolSize <= symtab.size &&
           pv_load_le16(symtab.data + symbol * kSymbolSize + 6) == text_index;
  };
  // The relocation sections of one line section refer to the file's one symbol table.
  const size_t first = relocation_indexes.empty() ? 0 : relocation_indexes.front();
  std::vector<uint8_t> lines;
  std::vector<std::vector<uint8_t>> entries;
  const section_t& section = sections[index];
  if (pv_drop_line_sequences(section.data, section.size, section.name.c_str(), views,
                             [&](uint32_t symbol) { return first != 0 && in_text(first, symbol); }, lines, entries,
                             nb_dropped) != PV_SUCCESS) {
    return false;
  }
  if (nb_dropped == 0) return true;
  contents[section.name] = std::move(lines);
  for (size_t i = 0; i < relocation_indexes.size(); ++i) {
    contents[sections[relocation_indexes[i]].name] = std::move(entries[i]);
    rewritten[relocation_indexes[i]] = true;
  }
  return true;
}

// The debug data of a kernel whose code moved. The line tables keep every other kernel's rows
// and lose the kernel's own, which would name the new instructions with the old lines; other
// debug data of the old text (frames, variable locations) cannot be kept true without rewriting
// its programs, so those sections are emptied (dropped), and so is a line section that cannot
// be read whole. The PTX text describes no address and stays. The loss of line rows is added to
// losses, to be reported once the file is written.
void drop_debug_data(const std::vector<section_t>& sections, size_t text_index, const std::string& kernel,
                     pv_cubin_section_contents& contents, std::vector<bool>& dropped, std::vector<bool>& rewritten,
                     std::vector<std::string>& losses) {
  std::string lines;
  std::string emptied;
  bool lost_table = false;
  for (size_t i = 1; i < sections.size(); ++i) {
    const std::string& name = sections[i].name;
    if (!is_debug_section(name) || sections[i].size == 0 || name == ".nv_debug_ptx_txt") continue;
    size_t nb_dropped = 0;
    if (is_line_section(name) && drop_kernel_lines(sections, i, text_index, contents, rewritten, nb_dropped)) {
      if (nb_dropped != 0) lines += (lines.empty() ? "" : ", ") + name;
      continue;
    }
    dropped[i] = true;
    contents[name] = {};
    emptied += (emptied.empty() ? "" : ", ") + name;
    lost_table |= is_line_section(name);
  }
  // The rows are what a user of the file reads; frame data is emptied silently in a file without
  // line tables, as every rewrite of a plain nvcc cubin (which always carries it) would warn.
  if (!lines.empty()) {
    losses.push_back("kernel " + kernel + ": its rows of the line tables " + lines +
                     " are dropped, as its instructions moved; the other kernels keep theirs" +
                     (emptied.empty() ? "" : " (the debug sections " + emptied + " are emptied)"));
  } else if (lost_table) {
    losses.push_back("kernel " + kernel + ": the debug sections " + emptied +
                     " are emptied, as they describe code that moved; its line tables could not be read to keep the "
                     "other kernels' rows");
  }
}

// Old text offsets to new ones through the pc map. map() gives the place of an instruction itself
// (an offset inside it keeps its place within it): where relocations patch and where the EXIT
// offsets point. landing() gives where control that reached an old instruction now arrives: the
// first new offset after the previous instruction, so that code inserted before an instruction
// runs for every way in (a function's start, a return address). The end of the old text is the
// end of the new one for both.
class pc_mapper_t {
 public:
  pc_mapper_t(const std::vector<uint64_t>& map, uint64_t instruction_size, uint64_t old_size, uint64_t new_size)
      : _map(map), _size(instruction_size), _old_size(old_size), _new_size(new_size) {}

  bool map(uint64_t old_offset, uint64_t& new_offset) const {
    if (old_offset == _old_size) {
      new_offset = _new_size;
      return true;
    }
    const uint64_t index = old_offset / _size;
    if (old_offset > _old_size || index >= _map.size()) return false;
    new_offset = _map[index] + old_offset % _size;
    return true;
  }

  bool landing(uint64_t old_offset, uint64_t& new_offset) const {
    if (old_offset == 0) {
      new_offset = 0;
      return true;
    }
    if (old_offset == _old_size || old_offset % _size != 0) return map(old_offset, new_offset);
    if (old_offset > _old_size || old_offset / _size > _map.size()) return false;
    new_offset = _map[old_offset / _size - 1] + _size;
    return true;
  }

 private:
  const std::vector<uint64_t>& _map;
  uint64_t _size;
  uint64_t _old_size;
  uint64_t _new_size;
};

// 9 after a warning when the map is not one increasing offset per old instruction, each with a
// whole instruction inside the new text.
pv_retval_t check_pc_map(const pv_cubin_kernel_change& change, uint64_t old_size) {
  const uint64_t size = change.instruction_size;
  if (size == 0 || old_size % size != 0 || change.list_pc_map.size() != old_size / size) {
    PV_WARN("pc map does not cover the kernel's text: kernel(%s), instructions(%zu), text(%#lx)",
            change.mangled_prototype.c_str(), change.list_pc_map.size(), static_cast<unsigned long>(old_size));
    return PV_FAILED_INVALID_INPUT;
  }
  for (size_t i = 0; i < change.list_pc_map.size(); ++i) {
    const uint64_t pc = change.list_pc_map[i];
    const bool increasing = i == 0 || pc >= change.list_pc_map[i - 1] + size;
    if (!increasing || pc % size != 0 || pc > change.text.size() || change.text.size() - pc < size) {
      PV_WARN("pc map entry %zu does not fit the new text: kernel(%s), pc(%#lx)", i, change.mangled_prototype.c_str(),
              static_cast<unsigned long>(pc));
      return PV_FAILED_INVALID_INPUT;
    }
  }
  return PV_SUCCESS;
}

// Moves the instruction offsets of the kernel's attribute section in place.
pv_retval_t remap_attribute_offsets(std::vector<uint8_t>& info, const std::string& info_name,
                                    const pc_mapper_t& mapper) {
  pv_retval_t refused = PV_SUCCESS;
  const std::vector<uint8_t> original = info;
  pv_retval_t retval =
      pv_walk_nv_info(original.data(), original.size(), info_name, [&](const pv_nv_info_kernel_entry& entry) {
        if (entry.format != 4 || !pv_nv_info_is_instruction_offset_list(entry.attribute)) return true;
        for (uint32_t at = 0; at + 4 <= entry.payload_size; at += 4) {
          const uint32_t old_offset = pv_load_le32(entry.payload + at);
          uint64_t new_offset = 0;
          if (!mapper.map(old_offset, new_offset) || new_offset > UINT32_MAX) {
            PV_WARN("instruction offset %#x of attribute %#x in %s is not in the kernel's text", old_offset,
                    entry.attribute, info_name.c_str());
            refused = PV_FAILED_INVALID_INPUT;
            return false;
          }
          store_le32(info.data() + entry.offset + 4 + at, static_cast<uint32_t>(new_offset));
        }
        return true;
      });
  return retval != PV_SUCCESS ? retval : refused;
}

// The symbols of the text, moved: the kernel's spans the new text, every other one (functions
// inside the text, labels) starts and ends where its instructions went. A function that starts
// or ends inside an instruction does not describe the code: what reaches it (a relocation, an
// entry of the function table) could not be placed, so the kernel is refused.
pv_retval_t remap_symbols(const std::vector<section_t>& sections, const section_t& symtab, size_t text_index,
                          uint32_t kernel_symbol, const pv_cubin_kernel_change& change, const pc_mapper_t& mapper,
                          std::vector<uint8_t>& out, std::map<uint32_t, std::pair<uint64_t, uint64_t>>& values) {
  out.assign(symtab.data, symtab.data + symtab.size);
  for (size_t i = 0; (i + 1) * kSymbolSize <= out.size(); ++i) {
    uint8_t* symbol = out.data() + i * kSymbolSize;
    if (pv_load_le16(symbol + 6) != text_index) continue;
    const uint64_t value = pv_load_le64(symbol + 8);
    const uint64_t size = pv_load_le64(symbol + 16);
    if (is_function(symbol) && (value % change.instruction_size != 0 || size % change.instruction_size != 0)) {
      PV_WARN("kernel %s refused [%s]: its function %s (symbol %zu) spans %#lx + %#lx, which does not begin and end "
              "on instructions of the code, so what calls it cannot be placed",
              change.mangled_prototype.c_str(), pv_refusal::kCallTarget, symbol_name(sections, symtab, symbol).c_str(),
              i, static_cast<unsigned long>(value), static_cast<unsigned long>(size));
      return PV_FAILED_INVALID_INPUT;
    }
    uint64_t new_value = 0;
    uint64_t new_end = 0;
    if (!mapper.landing(value, new_value) || value + size < value || !mapper.landing(value + size, new_end)) {
      PV_WARN("symbol %zu of the kernel's text does not fall on an instruction: value(%#lx), size(%#lx)", i,
              static_cast<unsigned long>(value), static_cast<unsigned long>(size));
      return PV_FAILED_INVALID_INPUT;
    }
    uint64_t new_size = new_end - new_value;
    if (i == kernel_symbol) new_size = change.text.size() - new_value;
    if (size == 0) new_size = 0;
    store_le64(symbol + 8, new_value);
    store_le64(symbol + 16, new_size);
    values[static_cast<uint32_t>(i)] = {value, new_value};
  }
  return PV_SUCCESS;
}

// One relocation section, moved: entries that patch the text get their new offsets, entries
// whose symbol lies in the text get the addend that reaches the same instruction.
pv_retval_t remap_relocations(const section_t& relocations, bool patches_text, const pc_mapper_t& mapper,
                              const std::map<uint32_t, std::pair<uint64_t, uint64_t>>& text_symbols,
                              std::vector<uint8_t>& out, bool& changed) {
  const bool with_addend = relocations.header.sh_type == SHT_RELA;
  const size_t entry_size = with_addend ? kRelaSize : kRelSize;
  out.assign(relocations.data, relocations.data + relocations.size);
  changed = false;
  for (size_t at = 0; at + entry_size <= out.size(); at += entry_size) {
    uint8_t* entry = out.data() + at;
    if (patches_text) {
      const uint64_t offset = pv_load_le64(entry);
      uint64_t new_offset = 0;
      if (!mapper.map(offset, new_offset)) {
        PV_WARN("relocation at %#lx of %s is not in the kernel's text", static_cast<unsigned long>(offset),
                relocations.name.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
      changed |= new_offset != offset;
      store_le64(entry, new_offset);
    }
    const uint32_t symbol = static_cast<uint32_t>(pv_load_le64(entry + 8) >> 32);
    auto found = text_symbols.find(symbol);
    if (found == text_symbols.end()) continue;
    if (!with_addend) {
      PV_WARN("relocation of %s names a place in the kernel's text without an addend that can follow it",
              relocations.name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    const auto [old_value, new_value] = found->second;
    const int64_t addend = static_cast<int64_t>(pv_load_le64(entry + 16));
    const uint64_t place = old_value + static_cast<uint64_t>(addend);
    uint64_t new_place = 0;
    if (!mapper.landing(place, new_place)) {
      PV_WARN("relocation of %s names %#lx, which is not in the kernel's text", relocations.name.c_str(),
              static_cast<unsigned long>(place));
      return PV_FAILED_INVALID_INPUT;
    }
    const uint64_t new_addend = new_place - new_value;
    changed |= new_addend != static_cast<uint64_t>(addend);
    store_le64(entry + 16, new_addend);
  }
  return PV_SUCCESS;
}

// The kernel's table of its own device functions, moved: nvcc keeps the offset in the kernel's
// text of every function that a call through a register may reach (virtual calls, tables of
// function pointers) as a 64-bit entry of the kernel's constant bank 2, without relocations. An
// entry that holds the start of a function of the text gets that function's new start. The
// bank holds other constants too, so an entry is taken for a function's offset by its value;
// in a kernel whose text holds functions of its own, an entry that names an instruction of the
// text where no function starts (a function symbol lost or moved) would keep its old offset and
// call into other code: the kernel is refused. changed tells whether out differs from the table.
pv_retval_t remap_function_table(const section_t& table, const section_t& symtab, size_t text_index,
                                 uint32_t kernel_symbol, const pv_cubin_kernel_change& change, uint64_t old_text_size,
                                 const std::map<uint32_t, std::pair<uint64_t, uint64_t>>& text_symbols,
                                 std::vector<uint8_t>& out, bool& changed) {
  std::map<uint64_t, uint64_t> starts;
  bool has_functions = false;
  for (const auto& [index, values] : text_symbols) {
    if (index == kernel_symbol || (index + 1) * kSymbolSize > symtab.size) continue;
    const uint8_t* symbol = symtab.data + index * kSymbolSize;
    if (pv_load_le16(symbol + 6) != text_index || (symbol[4] & 0xf) == STT_SECTION) continue;
    // Any other symbol of the text stands for code of its own, a function whose type was lost
    // included.
    has_functions = true;
    if (is_function(symbol) && values.first != 0) starts[values.first] = values.second;
  }
  out.assign(table.data, table.data + table.size);
  changed = false;
  for (size_t at = 0; has_functions && at + 8 <= out.size(); at += 8) {
    const uint64_t entry = pv_load_le64(out.data() + at);
    auto found = starts.find(entry);
    if (found == starts.end()) {
      if (entry != 0 && entry < old_text_size && entry % change.instruction_size == 0) {
        PV_WARN("kernel %s refused [%s]: entry %#zx of its function table (%s) names offset %#lx of its text, where "
                "no function of the text starts, so the call through it cannot be placed",
                change.mangled_prototype.c_str(), pv_refusal::kCallTarget, at, table.name.c_str(),
                static_cast<unsigned long>(entry));
        return PV_FAILED_INVALID_INPUT;
      }
      continue;
    }
    if (found->second == found->first) continue;
    store_le64(out.data() + at, found->second);
    changed = true;
  }
  return PV_SUCCESS;
}

// Where a kernel without parameters gets them: its constant section's symbol, the bank offset
// the file's other kernels record (else the size of the kernel's constant section, which holds
// the bank up to its parameters) and the bank bits of their parameter entries.
pv_retval_t created_bank_of(const pv_cubin_elf_t& file, const std::vector<section_t>& sections,
                            size_t constant_index, pv_cubin_param_bank& bank) {
  const section_t* symtab = nullptr;
  for (const section_t& section : sections) {
    if (section.header.sh_type == SHT_SYMTAB) symtab = &section;
  }
  bool found = false;
  for (size_t i = 0; symtab != nullptr && (i + 1) * kSymbolSize <= symtab->size; ++i) {
    const uint8_t* symbol = symtab->data + i * kSymbolSize;
    if ((symbol[4] & 0xf) == STT_SECTION && pv_load_le16(symbol + 6) == constant_index) {
      bank.symbol = static_cast<uint32_t>(i);
      found = true;
      break;
    }
  }
  if (!found) {
    PV_WARN("no symbol names the constant section %s", sections[constant_index].name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  bank.offset = static_cast<uint16_t>(sections[constant_index].header.sh_size);
  bank.cbank = kPvCudaDefaultParamCbank;
  std::vector<pv_cubin_kernel_record> kernels;
  if (pv_read_cubin_kernels(file, "", kernels) == PV_SUCCESS) {
    for (const pv_cubin_kernel_record& kernel : kernels) {
      if (!kernel.attributes.has_param_cbank) continue;
      bank.offset = kernel.attributes.param_cbank_offset;
      if (!kernel.attributes.list_param_sizes_reversed.empty()) bank.cbank = kernel.attributes.param_cbank;
      break;
    }
  }
  if (sections[constant_index].header.sh_size > 0xffff) {
    PV_WARN("constant section %s is larger than a bank offset can be", sections[constant_index].name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

bool lists_indirect_branches(const std::vector<uint8_t>& info) {
  bool found = false;
  pv_walk_nv_info(info.data(), info.size(), "", [&found](const pv_nv_info_kernel_entry& entry) {
    found = entry.format == 4 && entry.attribute == kPvCudaEiattr_IndirectBranchTargets;
    return !found;
  });
  return found;
}

// Where the words of a BRX's table lie in the table section: at the offset its LDC holds or,
// in a relocatable cubin, at the symbol of the table section that a relocation of the LDC names
// plus that offset (the LDC's own field holds 0 there). false after a refusal report when a
// relocation of the LDC names anything else.
bool table_offset_of(const std::vector<section_t>& sections, size_t text_index, size_t table_index,
                     const pv_cubin_jump_table_move& move, const pv_cubin_kernel_change& change, uint64_t& offset) {
  const std::string& kernel = change.mangled_prototype;
  offset = move.load_offset;
  for (const section_t& relocations : sections) {
    if ((relocations.header.sh_type != SHT_RELA && relocations.header.sh_type != SHT_REL) ||
        relocations.header.sh_info != text_index) {
      continue;
    }
    const size_t entry_size = relocations.header.sh_type == SHT_RELA ? kRelaSize : kRelSize;
    const size_t link = relocations.header.sh_link;
    for (size_t at = 0; at + entry_size <= relocations.size; at += entry_size) {
      const uint8_t* entry = relocations.data + at;
      if (pv_load_le64(entry) / change.instruction_size != move.load_pc / change.instruction_size) continue;
      const uint32_t symbol = static_cast<uint32_t>(pv_load_le64(entry + 8) >> 32);
      const section_t* symtab = link < sections.size() ? &sections[link] : nullptr;
      if (symtab == nullptr || symtab->data == nullptr || (symbol + uint64_t{1}) * kSymbolSize > symtab->size ||
          pv_load_le16(symtab->data + symbol * kSymbolSize + 6) != table_index) {
        PV_WARN("kernel %s refused [%s]: the LDC at %#lx that loads the word of the BRX at %#lx is relocated against "
                "symbol %u, which does not lie in its table section",
                kernel.c_str(), pv_refusal::kJumpTable, static_cast<unsigned long>(move.load_pc),
                static_cast<unsigned long>(move.branch_pc), symbol);
        return false;
      }
      offset = pv_load_le64(symtab->data + symbol * kSymbolSize + 8) + move.load_offset;
    }
  }
  return true;
}

// Moves the kernel's jump tables (cubin_jump_tables.h): each BRX's record in info and its words
// in the kernel's constant bank 2, into contents.
pv_retval_t move_jump_tables(const std::vector<section_t>& sections, size_t text_index,
                             const pv_cubin_kernel_change& change, const pc_mapper_t& mapper,
                             const std::string& info_name, std::vector<uint8_t>& info,
                             pv_cubin_section_contents& contents) {
  const std::string& kernel = change.mangled_prototype;
  if (change.list_jump_tables.empty()) {
    PV_WARN("kernel %s refused [%s]: %s lists indirect branch targets, and no jump table was given to follow the "
            "moved instructions",
            kernel.c_str(), pv_refusal::kIndirectTransfer, info_name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  const std::string table_name = ".nv.constant2." + kernel;
  const size_t table_index = section_index(sections, table_name);
  if (table_index == 0 || sections[table_index].data == nullptr) {
    PV_WARN("kernel %s refused [%s]: its BRX instructions have no table section %s", kernel.c_str(),
            pv_refusal::kJumpTable, table_name.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The function table's entries may have moved already; the jump tables are words of the same bank.
  auto kept = contents.find(table_name);
  std::vector<uint8_t> table = kept != contents.end() ? kept->second
                                                      : std::vector<uint8_t>(sections[table_index].data,
                                                                             sections[table_index].data +
                                                                                 sections[table_index].size);
  std::map<uint64_t, pv_cubin_jump_table_place> places;
  for (const pv_cubin_jump_table_move& move : change.list_jump_tables) {
    pv_cubin_jump_table_place& place = places[move.branch_pc];
    if (move.branch_pc % change.instruction_size != 0 || !mapper.map(move.branch_pc, place.new_branch_pc)) {
      PV_WARN("kernel %s refused [%s]: no instruction of its text is at the BRX offset %#lx", kernel.c_str(),
              pv_refusal::kJumpTable, static_cast<unsigned long>(move.branch_pc));
      return PV_FAILED_INVALID_INPUT;
    }
    if (!table_offset_of(sections, text_index, table_index, move, change, place.table_offset)) {
      return PV_FAILED_INVALID_INPUT;
    }
    place.landing = &move.list_landing;
    // A word that a relocation fills in would not keep what is written here.
    const uint64_t end = place.table_offset + 4 * move.list_landing.size();
    for (const section_t& relocations : sections) {
      if ((relocations.header.sh_type != SHT_RELA && relocations.header.sh_type != SHT_REL) ||
          relocations.header.sh_info != table_index) {
        continue;
      }
      const size_t entry_size = relocations.header.sh_type == SHT_RELA ? kRelaSize : kRelSize;
      for (size_t at = 0; at + entry_size <= relocations.size; at += entry_size) {
        const uint64_t patched = pv_load_le64(relocations.data + at);
        if (patched + 8 <= place.table_offset || patched >= end) continue;
        PV_WARN("kernel %s refused [%s]: a relocation of %s patches %#lx, inside the table of the BRX at %#lx",
                kernel.c_str(), pv_refusal::kJumpTable, relocations.name.c_str(), static_cast<unsigned long>(patched),
                static_cast<unsigned long>(move.branch_pc));
        return PV_FAILED_INVALID_INPUT;
      }
    }
  }
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, pv_move_jump_tables(kernel, info_name, info, table, places))) return retval;
  contents[table_name] = std::move(table);
  return PV_SUCCESS;
}

// Raises the register count of the kernel's entries in ".nv.info".
pv_retval_t raise_register_count(const section_t& info, uint32_t kernel_symbol, uint32_t count,
                                 std::vector<uint8_t>& out) {
  out.assign(info.data, info.data + info.size);
  return pv_walk_nv_info(info.data, info.size, ".nv.info", [&](const pv_nv_info_kernel_entry& entry) {
    if (entry.format == 4 && entry.attribute == kPvCudaEiattr_Regcount && entry.payload_size >= 8 &&
        pv_load_le32(entry.payload) == kernel_symbol) {
      store_le32(out.data() + entry.offset + 8, count);
    }
    return true;
  });
}

}  // namespace

bool pv_nv_info_is_instruction_offset_list(uint8_t attribute) {
  for (uint8_t listed : kInstructionOffsetLists) {
    if (attribute == listed) return true;
  }
  return false;
}

pv_retval_t pv_rewrite_cubin_kernel(const std::vector<uint8_t>& bytes, const pv_cubin_kernel_change& change,
                                    std::vector<uint8_t>& out, pv_cubin_kernel_change_result& result) {
  pv_cubin_elf_t file;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, file.open(bytes.data(), bytes.size()))) return retval;
  if (file.header().e_ident[EI_CLASS] != ELFCLASS64 || file.header().e_ident[EI_DATA] != ELFDATA2LSB) {
    PV_WARN("refusing to rewrite a cubin that is not a little-endian 64-bit ELF file");
    return PV_FAILED_INVALID_INPUT;
  }
  std::vector<pv_cubin_kernel_record> kernels;
  if (PV_CALL_FAILED(retval, pv_read_cubin_kernels(file, change.mangled_prototype, kernels))) return retval;
  if (kernels.empty()) {
    PV_WARN("failed to rewrite kernel, no kernel with mangled prototype found: mangled_prototype(%s)",
            change.mangled_prototype.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  const pv_cubin_kernel_record& kernel = kernels.front();
  std::vector<section_t> sections;
  if (PV_CALL_FAILED(retval, read_sections(file, bytes.size(), sections))) return retval;
  std::string subname;
  pv_cubin_kernel_subname(change.mangled_prototype, subname);
  const std::string text_name = ".text." + subname;
  const std::string info_name = ".nv.info." + subname;
  const size_t text_index = section_index(sections, text_name);
  const size_t info_index = section_index(sections, info_name);
  if (text_index == 0 || info_index == 0) return PV_FAILED_NOT_EXIST;

  pv_cubin_section_contents contents;
  std::vector<uint8_t> info(sections[info_index].data, sections[info_index].data + sections[info_index].size);
  const uint64_t old_text_size = kernel.text_size;
  const bool new_text = !change.list_pc_map.empty() || !change.text.empty();
  bool moved = false;
  // What the new file loses, reported once it is written: a refusal's report comes first.
  std::vector<std::string> losses;
  if (new_text) {
    if (PV_CALL_FAILED(retval, check_pc_map(change, old_text_size))) return retval;
    for (size_t i = 0; i < change.list_pc_map.size() && !moved; ++i) moved = change.list_pc_map[i] != i * change.instruction_size;
    moved |= change.text.size() != old_text_size;
    contents[text_name] = change.text;
  }
  const pc_mapper_t mapper(change.list_pc_map, change.instruction_size, old_text_size, change.text.size());
  if (moved) {
    if (PV_CALL_FAILED(retval, remap_attribute_offsets(info, info_name, mapper))) return retval;
    // Debug data of the old text goes first, so that nothing below follows a dropped section.
    std::vector<bool> dropped(sections.size(), false);
    std::vector<bool> rewritten(sections.size(), false);
    drop_debug_data(sections, text_index, change.mangled_prototype, contents, dropped, rewritten, losses);
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> text_symbols;
    for (size_t i = 1; i < sections.size(); ++i) {
      if (sections[i].header.sh_type != SHT_SYMTAB) continue;
      std::vector<uint8_t> symbols;
      if (PV_CALL_FAILED(retval, remap_symbols(sections, sections[i], text_index, kernel.symbol_index, change, mapper,
                                                symbols, text_symbols))) {
        return retval;
      }
      contents[sections[i].name] = std::move(symbols);
    }
    const size_t table_index = section_index(sections, ".nv.constant2." + change.mangled_prototype);
    const size_t symtab_index = section_index(sections, ".symtab");
    if (table_index != 0 && symtab_index != 0) {
      std::vector<uint8_t> table;
      bool changed = false;
      if (PV_CALL_FAILED(retval, remap_function_table(sections[table_index], sections[symtab_index], text_index,
                                                       kernel.symbol_index, change, old_text_size, text_symbols, table,
                                                       changed))) {
        return retval;
      }
      if (changed) contents[sections[table_index].name] = std::move(table);
    }
    if (lists_indirect_branches(info) &&
        PV_CALL_FAILED(retval, move_jump_tables(sections, text_index, change, mapper, info_name, info, contents))) {
      return retval;
    }
    for (size_t i = 1; i < sections.size(); ++i) {
      const section_t& section = sections[i];
      if (section.header.sh_type != SHT_RELA && section.header.sh_type != SHT_REL) continue;
      const size_t target = section.header.sh_info;
      if (rewritten[i]) continue;
      if (target < sections.size() && dropped[target]) {
        if (section.size != 0) contents[section.name] = {};
        continue;
      }
      std::vector<uint8_t> entries;
      bool changed = false;
      if (PV_CALL_FAILED(retval, remap_relocations(section, target == text_index, mapper, text_symbols, entries,
                                                    changed))) {
        PV_WARN("failed to move the relocations of %s: kernel(%s)", section.name.c_str(),
                change.mangled_prototype.c_str());
        return retval;
      }
      if (changed) contents[section.name] = std::move(entries);
    }
  }

  if (!change.list_added_param_sizes.empty()) {
    const std::string constant_name =
        ".nv.constant" + std::to_string(kernel.attributes.param_space_index) + "." + change.mangled_prototype;
    const size_t constant_index = section_index(sections, constant_name);
    if (constant_index == 0) {
      PV_WARN("failed to obtain .nv.constant section: kernel(%s), section(%s)", change.mangled_prototype.c_str(),
              constant_name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    pv_cubin_param_bank bank;
    if (!kernel.attributes.has_param_cbank) {
      if (PV_CALL_FAILED(retval, created_bank_of(file, sections, constant_index, bank))) return retval;
    } else {
      bank.offset = kernel.attributes.param_cbank_offset;
    }
    if (PV_CALL_FAILED(retval, pv_append_kernel_params(info.data(), info.size(), kernel.attributes,
                                                        change.list_added_param_sizes, result.params, &bank))) {
      return retval;
    }
    info = result.params.section;
    const section_t& constant = sections[constant_index];
    std::vector<uint8_t> grown(constant.data, constant.data + constant.size);
    // The bank holds the parameter space behind its offset; a section already longer stays.
    const size_t needed = static_cast<size_t>(bank.offset) + result.params.new_end;
    if (grown.size() < needed) grown.resize(needed, 0);
    contents[constant_name] = std::move(grown);
  }
  if (info.size() != sections[info_index].size ||
      std::memcmp(info.data(), sections[info_index].data, info.size()) != 0) {
    contents[info_name] = std::move(info);
  }

  if (change.nb_general_register > kernel.nb_reg_per_thread) {
    if (change.nb_general_register > 255) {
      PV_WARN("kernel %s refused [%s]: the rewritten kernel needs a register count beyond 255 (%lu)",
              change.mangled_prototype.c_str(), pv_refusal::kRegisterCount,
              static_cast<unsigned long>(change.nb_general_register));
      return PV_FAILED_INVALID_INPUT;
    }
    const size_t global_index = section_index(sections, ".nv.info");
    std::vector<uint8_t> global;
    if (PV_CALL_FAILED(retval, raise_register_count(sections[global_index], kernel.symbol_index,
                                                     static_cast<uint32_t>(change.nb_general_register), global))) {
      return retval;
    }
    contents[".nv.info"] = std::move(global);
  }
  if (PV_CALL_FAILED(retval, pv_rewrite_cubin_sections(bytes, contents, out))) return retval;
  for (const std::string& loss : losses) PV_WARN("%s", loss.c_str());
  return PV_SUCCESS;
}
