/*
 * Compares a rewritten cubin with its input and returns every difference it does not accept as a
 * line of text. Both files are read through libelf into plain copies, then a map from old
 * instruction to new offset decides where each thing that points into the kernel's text must now
 * point. Segments, sections, relocations, symbols, jump tables, code words and attribute offsets
 * are checked against that map in turn, and line tables last if code moved. An unreadable file or
 * a missing text section ends the check early; other problems are collected and the check goes on.
 */
#include "support/cubin_checker.h"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <map>
#include <sstream>

#include "fenn/cuda_impl/binary/cubin_elf.h"

namespace pv_test {

namespace {

// A copy of one section, usable after libelf has closed the file. bytes stays empty for a section
// without file bytes and for one that runs past the file.
struct section_view_t {
  size_t index = 0;
  GElf_Shdr header{};
  std::vector<uint8_t> bytes;
};

struct symbol_view_t {
  std::string name;
  GElf_Sym symbol{};
};

// symbol is a position in file_view_t::symbols, and offset counts bytes within the section that
// the relocation patches.
struct relocation_view_t {
  uint64_t offset;
  uint64_t type;
  uint32_t symbol;
  int64_t addend;
};

// One file as the checker sees it.
struct file_view_t {
  GElf_Ehdr header{};
  uint32_t version_field = 0;
  // Keyed by name, because the two files are matched by name and not by section number.
  std::map<std::string, section_view_t> sections;
  std::vector<std::string> names_by_index;
  // Kept in symbol-table order with the null symbol at 0, so that the symbol numbers in
  // relocations index it directly.
  std::vector<symbol_view_t> symbols;
  std::vector<GElf_Phdr> segments;
  std::map<std::string, std::vector<relocation_view_t>> relocations;  // by relocation section name
};

// Fills view from the file's bytes and puts which in front of each problem. False means that
// nothing useful could be read; a section or segment that runs past the file is reported too, but
// the reading goes on and the result is still true.
bool read_view(const std::vector<uint8_t>& bytes, file_view_t& view, std::vector<std::string>& problems,
               const char* which) {
  // An ELF64 header is 64 bytes long, and the copy just below reads from it before libelf has
  // looked at the file.
  if (bytes.size() < 64) {
    problems.push_back(std::string(which) + ": too short for an ELF header");
    return false;
  }
  // The four bytes at offset 20 are e_version, after 16 bytes of e_ident and two 16-bit fields.
  // They are taken raw, apart from libelf's reading of the header.
  std::memcpy(&view.version_field, bytes.data() + 20, 4);
  // libelf requires this call before it opens anything.
  elf_version(EV_CURRENT);
  // libelf works on the caller's buffer here, which the cast only makes acceptable to its
  // signature; bytes must stay in place until elf_end.
  Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), bytes.size());
  if (elf == nullptr || gelf_getehdr(elf, &view.header) == nullptr) {
    problems.push_back(std::string(which) + ": libelf cannot read it");
    if (elf != nullptr) elf_end(elf);
    return false;
  }
  size_t names = 0;
  size_t count = 0;
  elf_getshdrstrndx(elf, &names);
  elf_getshdrnum(elf, &count);
  view.names_by_index.assign(count, "");
  // Section 0 is the reserved null entry, so its name stays empty and it does not enter the map.
  for (size_t i = 1; i < count; ++i) {
    section_view_t section;
    section.index = i;
    gelf_getshdr(elf_getscn(elf, i), &section.header);
    const char* name = elf_strptr(elf, names, section.header.sh_name);
    view.names_by_index[i] = name != nullptr ? name : "";
    // A NOBITS section has a size in memory but no bytes in the file, so its offset plus size says
    // nothing about the file's end.
    if (section.header.sh_type != SHT_NOBITS) {
      if (section.header.sh_offset + section.header.sh_size > bytes.size()) {
        problems.push_back(std::string(which) + ": section " + view.names_by_index[i] + " runs past the file");
      } else {
        section.bytes.assign(bytes.data() + section.header.sh_offset,
                             bytes.data() + section.header.sh_offset + section.header.sh_size);
      }
    }
    view.sections[view.names_by_index[i]] = section;
  }
  // A second pass, run once the sections are in the map. The entry-size tests keep the divisions
  // below from dividing by zero.
  for (const auto& [name, section] : view.sections) {
    if (section.header.sh_type == SHT_SYMTAB && section.header.sh_entsize != 0) {
      Elf_Data* data = elf_getdata(elf_getscn(elf, section.index), nullptr);
      for (size_t i = 0; i < section.header.sh_size / section.header.sh_entsize; ++i) {
        symbol_view_t symbol;
        gelf_getsym(data, static_cast<int>(i), &symbol.symbol);
        // sh_link of a symbol table is the number of the string section that holds its names.
        const char* symbol_name = elf_strptr(elf, section.header.sh_link, symbol.symbol.st_name);
        symbol.name = symbol_name != nullptr ? symbol_name : "";
        view.symbols.push_back(symbol);
      }
    }
    // An entry is filed under the name of the relocation section, for example ".rela.text.k", not
    // under the section it patches.
    if (section.header.sh_type == SHT_RELA && section.header.sh_entsize != 0) {
      Elf_Data* data = elf_getdata(elf_getscn(elf, section.index), nullptr);
      for (size_t i = 0; i < section.header.sh_size / section.header.sh_entsize; ++i) {
        GElf_Rela rela;
        gelf_getrela(data, static_cast<int>(i), &rela);
        view.relocations[name].push_back({rela.r_offset, GELF_R_TYPE(rela.r_info),
                                          static_cast<uint32_t>(GELF_R_SYM(rela.r_info)), rela.r_addend});
      }
    }
  }
  size_t nb_segments = 0;
  elf_getphdrnum(elf, &nb_segments);
  for (size_t i = 0; i < nb_segments; ++i) {
    GElf_Phdr segment;
    gelf_getphdr(elf, static_cast<int>(i), &segment);
    if (segment.p_offset + segment.p_filesz > bytes.size()) {
      problems.push_back(std::string(which) + ": segment " + std::to_string(i) + " runs past the file");
    }
    view.segments.push_back(segment);
  }
  elf_end(elf);
  return true;
}

// The names of the sections with file bytes that a segment holds.
std::set<std::string> covered(const file_view_t& view, const GElf_Phdr& segment) {
  std::set<std::string> names;
  for (const auto& [name, section] : view.sections) {
    const GElf_Shdr& h = section.header;
    // Sections that are empty or have no file bytes could sit on a segment's border without
    // belonging to it, so they are left out.
    if (h.sh_type == SHT_NOBITS || h.sh_size == 0) continue;
    // The section must lie inside whole. For a segment at 0x100 with 0x80 file bytes, a section at
    // 0x140 of size 0x40 ends at 0x180 and counts; of size 0x48 it ends at 0x188 and does not.
    if (h.sh_offset >= segment.p_offset && h.sh_offset + h.sh_size <= segment.p_offset + segment.p_filesz) {
      names.insert(name);
    }
  }
  return names;
}

std::string hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// Put together byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// (attribute, offsets) of the instruction-offset lists of an attribute section.
std::vector<std::pair<uint8_t, std::vector<uint32_t>>> offset_lists(const std::vector<uint8_t>& info) {
  std::vector<std::pair<uint8_t, std::vector<uint32_t>>> lists;
  // Each record starts with four bytes: format, attribute and a 16-bit little-endian field. Only
  // in format 4 is that field the length of a payload that follows.
  for (size_t at = 0; at + 4 <= info.size();) {
    const uint8_t format = info[at];
    const uint8_t attribute = info[at + 1];
    const uint16_t size = static_cast<uint16_t>(info[at + 2] | (info[at + 3] << 8));
    // The "..._INSTR_OFFSETS" attributes, as the reference disassembler names them.
    const bool offsets = attribute == 0x1c || attribute == 0x1d || attribute == 0x25 || attribute == 0x27 ||
                         attribute == 0x28 || attribute == 0x2d || attribute == 0x31;
    if (format == 4 && offsets && at + 4 + size <= info.size()) {
      std::vector<uint32_t> offsets;
      // A payload of 8 bytes gives two offsets; a rest shorter than a word is ignored.
      for (size_t i = 0; i + 4 <= size; i += 4) offsets.push_back(le32(info.data() + at + 4 + i));
      lists.emplace_back(attribute, offsets);
    }
    // The step must skip the payload as well, or its bytes would be read as records. A format 4
    // record of size 8 moves on by 12, any other format by 4, so the loop always advances.
    at += format == 4 ? 4u + size : 4u;
  }
  return lists;
}

// The indirect-branch records (attribute 0x34) of an attribute section: (pc, targets) each.
std::vector<std::pair<uint32_t, std::vector<uint32_t>>> branch_records(const std::vector<uint8_t>& info) {
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> records;
  for (size_t at = 0; at + 4 <= info.size();) {
    const uint8_t format = info[at];
    const uint16_t size = static_cast<uint16_t>(info[at + 2] | (info[at + 3] << 8));
    if (format == 4 && info[at + 1] == 0x34 && at + 4 + size <= info.size()) {
      // One payload can hold several entries back to back. An entry has the pc at +0, the target
      // count at +8 and the targets from +12, so one with two targets takes 20 bytes.
      for (size_t i = 0; i + 12 <= size;) {
        const uint32_t pc = le32(info.data() + at + 4 + i);
        const uint32_t count = le32(info.data() + at + 4 + i + 8);
        i += 12;
        std::vector<uint32_t> targets;
        // The second condition stops at the end of the payload when count claims more targets than
        // it holds.
        for (uint32_t k = 0; k < count && i + 4 <= size; ++k, i += 4) targets.push_back(le32(info.data() + at + 4 + i));
        records.emplace_back(pc, targets);
      }
    }
    at += format == 4 ? 4u + size : 4u;
  }
  return records;
}

// rfind with position 0 matches at the start alone, so this is a prefix test. Names such as
// ".rela.debug_line" do not pass; callers cut the five characters of ".rela" off first.
bool is_debug(const std::string& name) { return name.rfind(".debug_", 0) == 0 || name.rfind(".nv_debug_", 0) == 0; }

bool is_line_table(const std::string& name) {
  return name == ".debug_line" || name == ".nv_debug_line_sass" || name == ".nv_debug_ptx_line";
}

// The line tables of a moved kernel: the other kernels' rows as they were, none of the kernel's.
// The rows are read by the library's reader, which the rewrite does not use.
void check_line_rows(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output, const std::string& kernel,
                     std::vector<std::string>& problems) {
  using rows_t = std::map<std::string, pv_cubin_line_rows>;
  // The first index is the file (0 input, 1 output), the second the table (0 SASS, 1 PTX).
  rows_t rows[2][2];
  const std::vector<uint8_t>* files[2] = {&input, &output};
  for (int i = 0; i < 2; ++i) {
    pv_cubin_elf_t file;
    if (file.open(files[i]->data(), files[i]->size()) != PV_SUCCESS ||
        pv_read_cubin_line_tables(file, rows[i][0], rows[i][1]) != PV_SUCCESS) {
      problems.push_back(std::string("line tables of the ") + (i == 0 ? "input" : "output") + " do not read");
      return;
    }
  }
  for (int table = 0; table < 2; ++table) {
    const char* name = table == 0 ? "SASS" : "PTX";
    if (rows[1][table].count(kernel) != 0) problems.push_back(std::string(name) + " rows of the moved kernel kept");
    // Goes by the input's kernels: one whose rows are missing from the output counts as changed,
    // just like one with other lines or other statement flags.
    for (const auto& [other, before] : rows[0][table]) {
      if (other == kernel) continue;
      auto after = rows[1][table].find(other);
      if (after == rows[1][table].end() || after->second.map_address_to_line() != before.map_address_to_line() ||
          after->second.map_line_is_stmt() != before.map_line_is_stmt()) {
        problems.push_back(std::string(name) + " rows of kernel " + other + " changed");
      }
    }
  }
}

}  // namespace

// An empty result means that no problem was found. request.list_pc_map[k] is the new byte offset
// of old instruction k, and an empty map says that nothing moved. request.instruction_size must
// not be zero, as offsets are divided by it and the default map is stepped by it.
std::vector<std::string> check_rewritten_cubin(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output,
                                               const cubin_check_request& request) {
  std::vector<std::string> problems;
  file_view_t in;
  file_view_t out;
  // If the input cannot be read, the output is not tried.
  if (!read_view(input, in, problems, "input") || !read_view(output, out, problems, "output")) return problems;
  const std::string text_name = ".text." + request.kernel;
  if (in.sections.count(text_name) == 0 || out.sections.count(text_name) == 0) {
    problems.push_back("no section " + text_name);
    return problems;
  }
  const std::vector<uint8_t>& old_text = in.sections.at(text_name).bytes;
  const std::vector<uint8_t>& new_text = out.sections.at(text_name).bytes;
  const uint64_t size = request.instruction_size;
  std::vector<uint64_t> map = request.list_pc_map;
  if (map.empty()) {
    for (uint64_t pc = 0; pc < old_text.size(); pc += size) map.push_back(pc);
  }
  // Equal sizes do not prove that the code stayed, so the map must also be the identity. The
  // looser rules for debug sections and addends below apply only when this is true.
  const bool moved = new_text.size() != old_text.size() || [&] {
    for (size_t i = 0; i < map.size(); ++i) {
      if (map[i] != i * size) return true;
    }
    return false;
  }();
  // Where control that reached an old instruction arrives: after the previous one's new place.
  auto landing = [&](uint64_t old_offset, uint64_t& new_offset) {
    // Offset 0 stays 0, so code inserted before the first instruction is run by whoever enters
    // there.
    if (old_offset == 0) {
      new_offset = 0;
      return true;
    }
    // The end of the text maps to the new end, which also takes in anything added after the last
    // instruction.
    if (old_offset == old_text.size()) {
      new_offset = new_text.size();
      return true;
    }
    if (old_offset % size != 0 || old_offset / size > map.size()) return false;
    // With 16-byte instructions and the map {0, 48, 64}, 32 bytes were inserted before instruction
    // 1. Old offset 16 then lands at 0 + 16 = 16, at the start of the inserted code, while old
    // offset 32 lands at 48 + 16 = 64.
    new_offset = map[old_offset / size - 1] + size;
    return true;
  };
  // Where the old instruction itself went, past any code inserted before it: with the map {0, 48,
  // 64}, offset 16 gives 48. The place inside the instruction is kept, so 20 gives 52. Things that
  // belong to an instruction use this one, things that control jumps to use landing.
  auto mapped = [&](uint64_t old_offset, uint64_t& new_offset) {
    if (old_offset == old_text.size()) {
      new_offset = new_text.size();
      return true;
    }
    if (old_offset / size >= map.size()) return false;
    new_offset = map[old_offset / size] + old_offset % size;
    return true;
  };

  // The file as a whole.
  if (out.version_field != in.version_field) {
    problems.push_back("version field " + hex(out.version_field) + ", input " + hex(in.version_field));
  }
  if (out.segments.size() != in.segments.size()) {
    problems.push_back("segment count changed");
  } else {
    for (size_t i = 0; i < in.segments.size(); ++i) {
      // Looks at the output alone: the program-header table may have moved, and its own segment
      // must follow it in offset and size.
      if (out.segments[i].p_type == PT_PHDR &&
          (out.segments[i].p_offset != out.header.e_phoff ||
           out.segments[i].p_filesz != out.header.e_phnum * static_cast<uint64_t>(out.header.e_phentsize))) {
        problems.push_back("PT_PHDR does not cover the program-header table");
      }
      // Compared by section names and not by offsets, because sections shift in the file when the
      // text grows.
      if (out.segments[i].p_type != in.segments[i].p_type || covered(out, out.segments[i]) != covered(in, in.segments[i])) {
        problems.push_back("segment " + std::to_string(i) + " covers other sections than before");
      }
    }
  }

  // Sections the rewrite has no business with.
  const std::string info_name = ".nv.info." + request.kernel;
  for (const auto& [name, section] : in.sections) {
    auto found = out.sections.find(name);
    if (found == out.sections.end()) {
      problems.push_back("section " + name + " is gone");
      continue;
    }
    // These sections are skipped here because they may change: the text, attributes, symbols, text
    // relocations and the kernel's bank 2 table have their own checks below, and the caller names
    // further ones in set_other_changes.
    if (name == text_name || name == info_name || name == ".symtab" || name == ".rela" + text_name ||
        name.rfind(".nv.constant", 0) == 0 || request.set_other_changes.count(name) != 0) {
      continue;
    }
    if (is_debug(name) || (name.rfind(".rela.debug_", 0) == 0 || name.rfind(".rela.nv_debug_", 0) == 0)) {
      // A line table of moved code loses the kernel's sequences: its rows are checked below.
      const bool line_table = is_line_table(name) || is_line_table(name.substr(std::min<size_t>(5, name.size())));
      // Unmoved code must keep its debug sections byte for byte. Once code has moved, a section
      // may be emptied whole, and a line table may be rewritten.
      if (found->second.bytes != section.bytes && !(moved && (found->second.bytes.empty() || line_table))) {
        problems.push_back("debug section " + name + " changed without being dropped");
      }
      continue;
    }
    if (found->second.bytes != section.bytes) {
      // A relocation section of another section may differ only by addends into the text.
      if (section.header.sh_type == SHT_RELA && moved) continue;
      problems.push_back("section " + name + " changed");
    }
  }
  const size_t text_index_in = in.sections.at(text_name).index;
  const size_t text_index_out = out.sections.at(text_name).index;
  for (const auto& [name, relocations] : in.relocations) {
    if (name == ".rela" + text_name || out.relocations.count(name) == 0) continue;
    const auto& after = out.relocations.at(name);
    if (after.empty() && is_debug(name.substr(5))) continue;
    // These entries can go together with the rows of the moved kernel, so they cannot be compared
    // one by one.
    if (moved && is_line_table(name.substr(5))) continue;
    if (after.size() != relocations.size()) {
      problems.push_back("relocation count of " + name + " changed");
      continue;
    }
    for (size_t i = 0; i < relocations.size(); ++i) {
      const relocation_view_t& r = relocations[i];
      int64_t expected = r.addend;
      // A relocation names the place st_value + addend. If its symbol lies in the moved text, that
      // place can move by another distance than the symbol does, so the addend has to change;
      // otherwise it must stay.
      if (r.symbol < in.symbols.size() && in.symbols[r.symbol].symbol.st_shndx == text_index_in) {
        uint64_t place = 0;
        uint64_t symbol_place = 0;
        if (!landing(in.symbols[r.symbol].symbol.st_value + r.addend, place) ||
            !landing(in.symbols[r.symbol].symbol.st_value, symbol_place)) {
          problems.push_back("relocation of " + name + " names a place outside the text");
          continue;
        }
        // The symbol carries its own shift, so only the distance between the two new places
        // belongs in the addend. With the map {0, 48, 64}, a symbol at 0 and the addend 32, the
        // place lands at 64 and the addend must be 64.
        expected = static_cast<int64_t>(place - symbol_place);
      }
      // The order of the entries and the offset they patch must stay as they were; only the addend
      // may differ.
      if (after[i].offset != r.offset || after[i].type != r.type || after[i].symbol != r.symbol ||
          after[i].addend != expected) {
        problems.push_back("relocation " + std::to_string(i) + " of " + name + " does not name its place");
      }
    }
  }

  // Symbols.
  if (out.symbols.size() != in.symbols.size()) {
    problems.push_back("symbol count changed");
  } else {
    // Symbols are compared by position, since relocations refer to them by number. The section
    // number must match as well, so the rewrite may not renumber sections.
    for (size_t i = 0; i < in.symbols.size(); ++i) {
      const GElf_Sym& a = in.symbols[i].symbol;
      const GElf_Sym& b = out.symbols[i].symbol;
      if (in.symbols[i].name != out.symbols[i].name || a.st_info != b.st_info || a.st_other != b.st_other ||
          a.st_shndx != b.st_shndx) {
        problems.push_back("symbol " + in.symbols[i].name + " changed its kind");
        continue;
      }
      uint64_t value = a.st_value;
      uint64_t symbol_size = a.st_size;
      // Symbols of other sections must keep value and size. One in the text must begin and end on
      // an instruction border, or landing refuses it.
      if (a.st_shndx == text_index_in) {
        uint64_t end = 0;
        if (!landing(a.st_value, value) || !landing(a.st_value + a.st_size, end)) {
          problems.push_back("symbol " + in.symbols[i].name + " is not on an instruction");
          continue;
        }
        // The size is measured between the two landings, so inserted code counts. With the map {0,
        // 48, 64}, a function at 16 of size 16 starts at 16 and ends at 64, which makes 48. A size
        // of zero stays zero.
        symbol_size = a.st_size == 0 ? 0 : end - value;
        // The kernel's own symbol must span the whole new text, whatever its old size covered.
        if (in.symbols[i].name == request.kernel) symbol_size = new_text.size();
      }
      if (b.st_value != value || b.st_size != symbol_size) {
        problems.push_back("symbol " + in.symbols[i].name + ": value " + hex(b.st_value) + " size " + hex(b.st_size) +
                           ", expected " + hex(value) + " size " + hex(symbol_size));
      }
    }
  }
  (void)text_index_out;

  // The jump tables: each BRX's record moved with it, each of its targets now where control
  // arrives for it (the instruction itself or code inserted right before it), and its words
  // (32-bit words of constant bank 2 that held its targets in order) likewise.
  const std::string table_name = ".nv.constant2." + request.kernel;
  const auto records_in = branch_records(in.sections.at(info_name).bytes);
  const auto records_out = branch_records(out.sections.at(info_name).bytes);
  std::set<uint64_t> jump_words;  // byte offsets in the table section
  if (records_in.size() != records_out.size()) problems.push_back("indirect-branch records changed in number");
  // Records are paired by position, so with unequal counts none is compared.
  for (size_t i = 0; i < records_in.size() && records_in.size() == records_out.size(); ++i) {
    const auto& [pc, targets] = records_in[i];
    uint64_t new_pc = 0;
    // The record must name the branch instruction itself, so its pc follows mapped and not
    // landing.
    if (!mapped(pc, new_pc) || records_out[i].first != new_pc || records_out[i].second.size() != targets.size()) {
      problems.push_back("indirect-branch record of " + hex(pc) + " did not move with its BRX");
      continue;
    }
    for (size_t k = 0; k < targets.size(); ++k) {
      const uint64_t t = targets[k];
      const uint64_t to = records_out[i].second[k];
      // The lowest accepted address is the one landing would give, the highest is the
      // instruction's own new place. With the map {0, 48, 64}, target 16 may go anywhere from 16
      // to 48, while target 32 must go to 64.
      const uint64_t floor = t == 0 || t / size > map.size() ? 0 : map[t / size - 1] + size;
      if (t % size != 0 || t / size >= map.size() || to < floor || to > map[t / size]) {
        problems.push_back("indirect-branch target " + hex(t) + " of " + hex(pc) + " lands at " + hex(to));
      }
    }
    if (in.sections.count(table_name) == 0 || out.sections.count(table_name) == 0) continue;
    const std::vector<uint8_t>& before = in.sections.at(table_name).bytes;
    const std::vector<uint8_t>& after = out.sections.at(table_name).bytes;
    bool found = false;
    // The record does not say where its table lies, so the section is searched word by word for
    // the first place that held all old targets in order and now holds the new ones at the same
    // offsets.
    for (size_t at = 0; !found && at + 4 * targets.size() <= before.size() && after.size() == before.size(); at += 4) {
      found = true;
      for (size_t k = 0; k < targets.size() && found; ++k) {
        found = le32(before.data() + at + 4 * k) == targets[k] && le32(after.data() + at + 4 * k) == records_out[i].second[k];
      }
      // Remembered for the entry check further down, which would otherwise expect these words to
      // be unchanged.
      for (size_t k = 0; found && k < targets.size(); ++k) jump_words.insert(at + 4 * k);
    }
    if (!found) problems.push_back("no words of " + table_name + " hold the table of the BRX at " + hex(pc));
  }

  // The kernel's table of its own functions in constant bank 2: an entry that held a function's
  // start holds where control now arrives for it; every other entry (the jump tables' words
  // aside) is unchanged.
  if (in.sections.count(table_name) != 0 && out.sections.count(table_name) != 0) {
    std::set<uint64_t> starts;
    for (const auto& entry : in.symbols) {
      // The kernel itself and functions at 0 are left out, so a zero entry is simply expected to
      // stay zero.
      if (entry.symbol.st_shndx == text_index_in && GELF_ST_TYPE(entry.symbol.st_info) == STT_FUNC &&
          entry.name != request.kernel && entry.symbol.st_value != 0) {
        starts.insert(entry.symbol.st_value);
      }
    }
    const std::vector<uint8_t>& before = in.sections.at(table_name).bytes;
    const std::vector<uint8_t>& after = out.sections.at(table_name).bytes;
    if (after.size() != before.size()) problems.push_back(table_name + " changed its size");
    for (size_t at = 0; at + 8 <= before.size() && after.size() == before.size(); at += 8) {
      uint64_t old_value = 0;
      uint64_t new_value = 0;
      std::memcpy(&old_value, before.data() + at, 8);
      std::memcpy(&new_value, after.data() + at, 8);
      uint64_t expected = old_value;
      // A start that is not on an instruction has no new place; UINT64_MAX then serves as the
      // expected value, so that the entry is reported.
      if (starts.count(old_value) != 0 && !landing(old_value, expected)) expected = UINT64_MAX;
      // An 8-byte entry can contain words of a jump table, which were compared above. Those halves
      // take the new value and so always agree: for half 4 the mask is shifted by 32 bits and
      // covers the upper word.
      for (size_t half = 0; half < 8; half += 4) {
        if (jump_words.count(at + half) == 0) continue;
        const uint64_t mask = uint64_t{0xffffffff} << (8 * half);
        expected = (expected & ~mask) | (new_value & mask);
      }
      if (new_value != expected) {
        problems.push_back(table_name + " entry at " + hex(at) + ": " + hex(new_value) + ", expected " +
                           hex(expected));
      }
    }
  }

  // The text: every old word at its place.
  for (size_t k = 0; k < map.size(); ++k) {
    // The set holds instruction numbers, not byte offsets; the caller lists the old instructions
    // that may differ.
    if (request.set_changed_words.count(k) != 0) continue;
    // The range is tested first, so memcmp does not read past the new text.
    if (map[k] + size > new_text.size() ||
        std::memcmp(new_text.data() + map[k], old_text.data() + k * size, size) != 0) {
      problems.push_back("instruction " + std::to_string(k) + " is not at " + hex(map[k]) + " unchanged");
    }
  }

  // Relocations of the text.
  const std::string rela_name = ".rela" + text_name;
  if (in.relocations.count(rela_name) != 0) {
    const auto& before = in.relocations.at(rela_name);
    // A missing relocation section counts as an empty list and is reported as a changed count.
    const auto& after = out.relocations.count(rela_name) != 0 ? out.relocations.at(rela_name)
                                                              : std::vector<relocation_view_t>{};
    if (after.size() != before.size()) {
      problems.push_back("relocation count of the text changed");
    } else {
      for (size_t i = 0; i < before.size(); ++i) {
        uint64_t offset = 0;
        // A relocation patches bytes inside an instruction and must follow it: offset 20 becomes
        // 52 with 16-byte instructions and the map {0, 48, 64}.
        if (!mapped(before[i].offset, offset) || after[i].offset != offset || after[i].type != before[i].type ||
            after[i].symbol != before[i].symbol) {
          problems.push_back("text relocation " + std::to_string(i) + " at " + hex(after[i].offset) + ", expected " +
                             hex(offset));
          continue;
        }
        // Rounded down to the start of the instruction: 20 gives 16 in the old text, and 52 gives
        // 48 in the new one.
        const uint64_t old_word = before[i].offset / size * size;
        const uint64_t new_word = after[i].offset / size * size;
        // The relocated instruction must be the old one byte for byte; set_changed_words is not
        // consulted here.
        if (new_word + size > new_text.size() ||
            std::memcmp(new_text.data() + new_word, old_text.data() + old_word, size) != 0) {
          problems.push_back("text relocation " + std::to_string(i) + " is not on its instruction");
        }
      }
    }
  }

  // Instruction-offset attributes.
  const auto lists_in = offset_lists(in.sections.at(info_name).bytes);
  const auto lists_out = offset_lists(out.sections.at(info_name).bytes);
  if (lists_in.size() != lists_out.size()) {
    problems.push_back("instruction-offset attributes changed in number");
  } else {
    for (size_t i = 0; i < lists_in.size(); ++i) {
      std::vector<uint32_t> expected;
      for (uint32_t offset : lists_in[i].second) {
        uint64_t to = 0;
        // Offsets must keep their order and their number. One without a place in the map becomes
        // UINT32_MAX, so that the list is reported as not matching.
        expected.push_back(mapped(offset, to) ? static_cast<uint32_t>(to) : UINT32_MAX);
      }
      if (lists_out[i].first != lists_in[i].first || lists_out[i].second != expected) {
        problems.push_back("instruction offsets of attribute " + hex(lists_in[i].first) + " are not the mapped ones");
      }
      // Attribute 0x1c lists the EXIT instructions. The further test of the code itself runs only
      // if the request brings an is_exit function.
      if (lists_out[i].first != 0x1c || !request.is_exit) continue;
      for (uint32_t offset : lists_out[i].second) {
        // Alignment and range come first, because is_exit is handed a pointer to the instruction.
        if (offset % size != 0 || offset + size > new_text.size() || !request.is_exit(new_text.data() + offset)) {
          problems.push_back("EXIT offset " + hex(offset) + " does not point at an EXIT");
        }
      }
    }
  }
  // Without a move the section check above already demanded identical line tables, unless the
  // caller had excepted them.
  if (moved) check_line_rows(input, output, request.kernel, problems);
  return problems;
}

}  // namespace pv_test
