#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "common/binary/elf_section_space.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"

namespace {

struct symbol_table_t {
  Elf_Data* data = nullptr;
  size_t count = 0;
  GElf_Shdr header{};
};

// The bank number of a constant-bank symbol named ".nv.constant<N>.<kernel>"; false when the
// name has no such part or the number does not fit 32 bits.
bool constant_bank_of(std::string_view symbol_name, std::string_view kernel, uint32_t& bank) {
  constexpr std::string_view prefix = ".nv.constant";
  for (size_t at = symbol_name.find(prefix); at != std::string_view::npos; at = symbol_name.find(prefix, at + 1)) {
    size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < symbol_name.size() && symbol_name[end] >= '0' && symbol_name[end] <= '9') ++end;
    if (end == digits || end - digits > 9 || end >= symbol_name.size() || symbol_name[end] != '.') continue;
    if (symbol_name.substr(end + 1, kernel.size()) != kernel) continue;
    uint32_t number = 0;
    for (size_t k = digits; k < end; ++k) number = number * 10 + static_cast<uint32_t>(symbol_name[k] - '0');
    bank = number;
    return true;
  }
  return false;
}

// Whether each section's bytes, by index, are also another section's. Sorted by offset, a
// section overlaps an earlier one when it starts before the furthest end so far, and a later one
// when the next starts before its own end.
std::vector<bool> overlapping_sections(const std::vector<pv_cubin_elf_t::section_t>& sections) {
  std::vector<uint32_t> order;
  order.reserve(sections.size());
  for (size_t index = 0; index < sections.size(); ++index) {
    if (sections[index].size != 0) order.push_back(static_cast<uint32_t>(index));
  }
  // The file was checked to hold every section's bytes, so no end wraps.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return sections[a].offset < sections[b].offset; });
  std::vector<bool> overlaps(sections.size(), false);
  uint64_t furthest = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const pv_cubin_elf_t::section_t& section = sections[order[k]];
    const uint64_t end = section.offset + section.size;
    overlaps[order[k]] = (k > 0 && section.offset < furthest) ||
                         (k + 1 < order.size() && sections[order[k + 1]].offset < end);
    furthest = std::max(furthest, end);
  }
  return overlaps;
}

// Whether the section at index holds its bytes in the file; false after a report naming the
// kernel when its type takes no file space. libelf reads such a section of a processor-specific
// type from whatever lies at its offset (another kernel's code), and a rewrite would write the
// kernel's new contents nowhere.
bool holds_file_bytes(const pv_cubin_elf_t& file, const std::vector<pv_cubin_elf_t::section_t>& sections,
                      size_t index, const std::string& section_name, const std::string& kernel) {
  if (index == 0 || index >= sections.size()) return true;
  const uint32_t type = sections[index].type;
  if (!pv_elf_section_takes_no_file_space(file.header().e_machine, type)) return true;
  PV_WARN("the %s section of cubin takes no file space (type %#x), so it holds none of the kernel's bytes: "
          "kernel_str(%s)",
          section_name.c_str(), type, kernel.c_str());
  return false;
}

// Whether the attribute section of a text section's function describes a kernel: only a kernel
// has EXIT instructions and a parameter bank.
bool holds_kernel_attributes(const pv_cubin_elf_t& file, const std::string& info_name) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  pv_cubin_kernel_attributes attributes;
  if (file.section_bytes(info_name, data, size) != PV_SUCCESS ||
      pv_read_kernel_nv_info(data, size, info_name, attributes) != PV_SUCCESS) {
    return false;
  }
  return attributes.has_param_cbank || !attributes.list_exit_offsets.empty();
}

bool has_entry_symbol(const symbol_table_t& symbols) {
  for (size_t index = 0; index < symbols.count; ++index) {
    GElf_Sym symbol;
    if (gelf_getsym(symbols.data, static_cast<int>(index), &symbol) != nullptr &&
        (symbol.st_other & kPvCudaSymbolEntry) != 0) {
      return true;
    }
  }
  return false;
}

// The names of one kernel's sections, kept from kernel to kernel so that their room is made once.
struct section_names_t {
  std::string subname;
  std::string info_name;
  std::string text_name;

  // false when the kernel's name has no sub-name.
  bool of(std::string_view kernel) {
    if (pv_cubin_kernel_subname(kernel, subname) != PV_SUCCESS) return false;
    info_name.assign(".nv.info.").append(subname);
    text_name.assign(".text.").append(subname);
    return true;
  }
};

// Reads the attribute section, the constant-bank symbol and the text of one kernel; false after
// a report when the kernel cannot be used.
bool read_kernel(const pv_cubin_elf_t& file, const symbol_table_t& symbols, const GElf_Sym& symbol_of_kernel,
                 const std::vector<pv_cubin_elf_t::section_t>& sections, const std::vector<bool>& overlaps,
                 section_names_t& names, pv_cubin_kernel_record& kernel) {
  if (!names.of(kernel.name)) {
    PV_WARN("failed to refine kernel mangled name: mangled_prototype(%s)", kernel.name.c_str());
    return false;
  }
  const std::string& info_name = names.info_name;
  const std::string& text_name = names.text_name;
  const uint8_t* data = nullptr;
  size_t size = 0;
  pv_retval_t retval = PV_SUCCESS;
  Elf_Scn* info_section = nullptr;
  if (PV_CALL_FAILED(retval, file.section_bytes(info_name, data, size, &info_section))) {
    PV_WARN("failed to obtain the .nv.info.[%s] section of cubin: kernel_str(%s)", info_name.c_str(),
            kernel.name.c_str());
    return false;
  }
  if (!holds_file_bytes(file, sections, elf_ndxscn(info_section), info_name, kernel.name)) return false;
  if (PV_CALL_FAILED(retval, pv_read_kernel_nv_info(data, size, info_name, kernel.attributes))) {
    PV_WARN("failed to read the .nv.info.[%s] section of cubin: kernel_str(%s)", info_name.c_str(),
            kernel.name.c_str());
    return false;
  }
  if (kernel.attributes.has_param_cbank) {
    GElf_Sym symbol;
    const uint32_t index = kernel.attributes.param_cbank_symbol;
    if (index >= symbols.count || gelf_getsym(symbols.data, static_cast<int>(index), &symbol) == nullptr) {
      PV_WARN("failed to obtain the symbol metadata of kernel constant section:: kernel_mangled_prototype(%s)",
              kernel.name.c_str());
      return false;
    }
    kernel.param_cbank_section_index = symbol.st_shndx;
    const char* name = elf_strptr(file.elf(), symbols.header.sh_link, symbol.st_name);
    if (name != nullptr) constant_bank_of(name, kernel.name, kernel.param_cbank_space_id);
  }
  Elf_Scn* text_section = nullptr;
  if (PV_CALL_FAILED(retval, file.section_bytes(text_name, data, size, &text_section))) {
    PV_WARN("failed to obtain the .text.[%s] section of cubin: kernel_str(%s)", text_name.c_str(),
            kernel.name.c_str());
    return false;
  }
  const size_t text_index = elf_ndxscn(text_section);
  if (!holds_file_bytes(file, sections, text_index, text_name, kernel.name)) return false;
  const std::string constant_name =
      ".nv.constant" + std::to_string(kernel.attributes.param_space_index) + "." + kernel.name;
  if (Elf_Scn* constant = file.section_named(constant_name);
      constant != nullptr && !holds_file_bytes(file, sections, elf_ndxscn(constant), constant_name, kernel.name)) {
    return false;
  }
  // Every kernel holds at least its EXIT, and its text is whole instructions: anything else is
  // a damaged header, and decoding it would lose the code silently.
  const size_t size_of_set = pv_sass_instruction_size(file.arch_version());
  const size_t word = size_of_set != 0 ? size_of_set : 1;
  if (size == 0 || size % word != 0) {
    PV_WARN("the .text.[%s] section of cubin is no whole number of instructions: size(%#zx), instruction size(%zu), "
            "kernel_str(%s)",
            text_name.c_str(), size, word, kernel.name.c_str());
    return false;
  }
  // The section must hold the whole function its symbol describes, every EXIT the attributes
  // list, and no bytes of another section: a text cut short by whole instructions, or one that
  // is another function's, would otherwise decode as this kernel's code without a word.
  if (symbol_of_kernel.st_shndx < SHN_LORESERVE && symbol_of_kernel.st_shndx != text_index) {
    PV_WARN("the symbol of kernel %s lies in section %u, not in its .text.[%s] section %zu", kernel.name.c_str(),
            static_cast<unsigned>(symbol_of_kernel.st_shndx), text_name.c_str(), text_index);
    return false;
  }
  if (symbol_of_kernel.st_value > size || symbol_of_kernel.st_size > size - symbol_of_kernel.st_value) {
    PV_WARN("the .text.[%s] section of cubin is shorter than its function: size(%#zx), function(%#lx + %#lx), "
            "kernel_str(%s)",
            text_name.c_str(), size, static_cast<unsigned long>(symbol_of_kernel.st_value),
            static_cast<unsigned long>(symbol_of_kernel.st_size), kernel.name.c_str());
    return false;
  }
  for (uint32_t exit_offset : kernel.attributes.list_exit_offsets) {
    if (exit_offset >= size) {
      PV_WARN("the .text.[%s] section of cubin ends before the EXIT its attributes list at %#x: size(%#zx), "
              "kernel_str(%s)",
              text_name.c_str(), exit_offset, size, kernel.name.c_str());
      return false;
    }
  }
  if (text_index < sections.size() && overlaps[text_index]) {
    PV_WARN("the .text.[%s] section of cubin shares its bytes with another section: offset(%#lx), size(%#zx), "
            "kernel_str(%s)",
            text_name.c_str(), static_cast<unsigned long>(sections[text_index].offset), size, kernel.name.c_str());
    return false;
  }
  kernel.text = data;
  kernel.text_size = size;
  if (!kernel.attributes.list_indirect_branches.empty() && file.header().e_type != ET_REL) {
    const uint8_t* bank = nullptr;
    size_t bank_size = 0;
    if (file.section_bytes(".nv.constant2." + kernel.name, bank, bank_size) == PV_SUCCESS && bank != nullptr) {
      kernel.list_jump_table_bank.assign(bank, bank + bank_size);
    }
  }
  return true;
}

}  // namespace

pv_retval_t pv_read_cubin_kernels(const pv_cubin_elf_t& file, const std::string& filter,
                                  std::vector<pv_cubin_kernel_record>& kernels, std::vector<std::string>* unreadable) {
  pv_retval_t retval = PV_SUCCESS;
  symbol_table_t symbols;
  if (PV_CALL_FAILED(retval, PVBinaryImage::__get_elf_symtab(file.elf(), &symbols.data, &symbols.count,
                                                              &symbols.header))) {
    PV_WARN("failed to obtain the symbol table of cubin");
    return retval;
  }
  // A symbol table whose data is shorter than its header says holds only the entries it has.
  symbols.count = std::min<size_t>(symbols.count, symbols.data->d_size / gelf_fsize(file.elf(), ELF_T_SYM, 1, EV_CURRENT));
  const uint8_t* data = nullptr;
  size_t size = 0;
  retval = file.section_bytes(".nv.info", data, size);
  if (retval == PV_FAILED_NOT_EXIST && !has_entry_symbol(symbols)) {
    // A cubin of device functions and data only (libraries ship such members) has no kernels.
    return PV_SUCCESS;
  }
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "file.section_bytes(\".nv.info\", data, size)");
    PV_WARN("failed to obtain the .nv.info section of cubin");
    return retval;
  }
  std::vector<std::pair<uint32_t, uint32_t>> regcounts;
  if (PV_CALL_FAILED(retval, pv_read_nv_info_regcounts(data, size, regcounts))) {
    PV_WARN("failed to read the .nv.info section of cubin");
    return retval;
  }
  kernels.reserve(kernels.size() + (filter.empty() ? regcounts.size() : 1));
  const std::vector<pv_cubin_elf_t::section_t>* table = nullptr;
  if (file.sections(table) != PV_SUCCESS) return PV_FAILED_INVALID_INPUT;
  const std::vector<pv_cubin_elf_t::section_t>& sections = *table;
  const std::vector<bool> overlaps = overlapping_sections(sections);
  section_names_t section_names;
  // A kernel that is in the file but cannot be read is named (by its symbol when its name is
  // what cannot be read), once, so that no caller takes the file for read in full.
  std::set<std::string> named;
  const auto unread = [&](const std::string& name) {
    if (unreadable != nullptr && (filter.empty() || filter == name) && named.insert(name).second) {
      unreadable->push_back(name);
    }
  };
  std::set<uint32_t> seen;
  // Names view the symbol string table, which libelf keeps until the handle ends.
  std::set<std::string_view> names;
  std::set<std::string_view> shared_names;
  for (const auto& [index, nb_reg] : regcounts) {
    if (!seen.insert(index).second) continue;
    const std::string symbol_label = "symbol " + std::to_string(index);
    if (index >= symbols.count) {
      PV_WARN("kernel_id out of bounds within \".nv.info\" section: given(%#x), max(%#zx)", index, symbols.count);
      unread(symbol_label);
      continue;
    }
    GElf_Sym symbol;
    if (gelf_getsym(symbols.data, static_cast<int>(index), &symbol) == nullptr) {
      PV_WARN("failed to obtain the symbol metadata of kernel: kernel_id(%u)", index);
      unread(symbol_label);
      continue;
    }
    const char* name = elf_strptr(file.elf(), symbols.header.sh_link, symbol.st_name);
    if (name == nullptr) {
      PV_WARN("strptr failed to obtain string of kernel: kernel_id(%u)", index);
      unread(symbol_label);
      continue;
    }
    if (!filter.empty() && filter != name) continue;
    // Device functions (-G, -rdc) carry a register count too, but cannot be launched.
    if ((symbol.st_other & kPvCudaSymbolEntry) == 0) continue;
    // Which of two kernels of one name the name means cannot be told: neither is read.
    if (!names.insert(name).second) {
      if (shared_names.insert(name).second) PV_WARN("two kernel symbols have one name: kernel_str(%s)", name);
      unread(name);
      continue;
    }
    pv_cubin_kernel_record kernel;
    kernel.name = name;
    kernel.symbol_index = index;
    kernel.nb_reg_per_thread = nb_reg;
    if (read_kernel(file, symbols, symbol, sections, overlaps, section_names, kernel)) {
      kernels.push_back(std::move(kernel));
    } else {
      unread(name);
    }
  }
  kernels.erase(std::remove_if(kernels.begin(), kernels.end(),
                               [&](const pv_cubin_kernel_record& kernel) {
                                 return shared_names.count(std::string_view(kernel.name)) != 0;
                               }),
                kernels.end());
  if (unreadable == nullptr) return PV_SUCCESS;
  // An entry function that ".nv.info" gives no register count was lost from it. The text
  // sections that entry functions claim are marked by the first section of their name.
  std::vector<bool> claimed(sections.size(), false);
  for (size_t index = 0; index < symbols.count; ++index) {
    GElf_Sym symbol;
    if (gelf_getsym(symbols.data, static_cast<int>(index), &symbol) == nullptr ||
        (symbol.st_other & kPvCudaSymbolEntry) == 0 || GELF_ST_TYPE(symbol.st_info) != STT_FUNC) {
      continue;
    }
    const char* name = elf_strptr(file.elf(), symbols.header.sh_link, symbol.st_name);
    if (name != nullptr && section_names.of(name)) {
      if (Elf_Scn* text = file.section_named(section_names.text_name); text != nullptr) claimed[elf_ndxscn(text)] = true;
    }
    if (seen.count(static_cast<uint32_t>(index)) != 0) continue;
    const std::string label = name != nullptr ? name : "symbol " + std::to_string(index);
    PV_WARN("kernel without a register count within \".nv.info\" section: kernel_str(%s)", label.c_str());
    unread(label);
  }
  // A kernel's code that no entry function claims (its entry flag cleared, its name taken by
  // another symbol) is named by its section, where a device function's is not.
  for (const pv_cubin_elf_t::section_t& section : sections) {
    if (section.type != SHT_PROGBITS || !section.name.starts_with(".text.")) continue;
    if (Elf_Scn* first = file.section_named(section.name); first != nullptr && claimed[elf_ndxscn(first)]) continue;
    const std::string function(section.name.substr(6));
    if (!holds_kernel_attributes(file, ".nv.info." + function)) continue;
    PV_WARN("the .text.[%s] section of cubin holds a kernel that no kernel symbol names: kernel_str(%s)",
            std::string(section.name).c_str(), function.c_str());
    unread(function);
  }
  return PV_SUCCESS;
}
