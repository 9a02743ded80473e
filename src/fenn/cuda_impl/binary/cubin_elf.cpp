/*
 * Wraps cubin bytes in a libelf handle and answers questions about architecture and sections from
 * it. open must succeed first, because it makes the handle and the header that the lookups read.
 * The first lookup through the section table builds it, and later ones reuse the result, success
 * or failure; the architecture text is cached the same way. The text-section reader walks the
 * handle directly instead. Pointers and names handed out view the caller's bytes or libelf's
 * memory, so they must not outlive either.
 */
#include "fenn/cuda_impl/binary/cubin_elf.h"

#include <cstring>

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "common/binary/elf_section_space.h"

pv_cubin_elf_t::~pv_cubin_elf_t() {
  // Still null when open never ran or stopped at the extent check.
  if (_elf != nullptr) elf_end(_elf);
}

pv_retval_t pv_cubin_elf_t::open(const uint8_t* bytes, size_t size) {
  // libelf reads a section whose extent lies past the buffer as empty, so a truncated file or a
  // damaged section table would lose code without a word: every table and every section with
  // file contents must lie within the bytes held.
  size_t extent = 0;
  if (PVBinaryImage::__estimate_elf_size(bytes, size, extent) != PV_SUCCESS) {
    PV_WARN("failed to open cubin, its headers or sections reach past its %zu bytes", size);
    return PV_FAILED_INVALID_INPUT;
  }
  // libelf needs its version agreed before any handle is made; without this call elf_memory fails.
  elf_version(EV_CURRENT);
  // libelf only reads through this handle (ELF_C_READ_MMAP semantics over memory).
  _elf = elf_memory(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes)), size);
  pv_retval_t retval = PV_SUCCESS;
  // On failure the handle stays in _elf, and the destructor ends it.
  if (PV_CALL_FAILED(retval, PVBinaryImage::__verify_elf(_elf))) return retval;
  if (gelf_getehdr(_elf, &_header) == nullptr) {
    PV_WARN("failed to obtain ELF header");
    return PV_FAILED_SDK;
  }
  return PV_SUCCESS;
}

void pv_arch_version_from_elf_flags(uint32_t flags, std::string& arch_version) {
  unsigned sm = 0;
  bool specific = false;
  // Two layouts, told apart by the top byte: 0x02005a0a has it set, so 0x5a gives 90 and 0x0a the
  // "a"; 0x00000d5a has it clear and also gives "90a". In the older layout 0x0d50 gives plain
  // "80", since the mark counts only from 90 on.
  if ((flags >> 24) != 0) {
    sm = (flags >> 8) & 0xff;
    specific = (flags & 0xff) == 0x0a;
  } else {
    sm = flags & 0xff;
    specific = sm >= 90 && ((flags >> 8) & 0xff) == 0x0d;
  }
  arch_version = std::to_string(sm) + (specific ? "a" : "");
}

const std::string& pv_cubin_elf_t::arch_version() const {
  // Empty can only mean not yet computed, because the text always holds at least one digit. The
  // call to back() below relies on the same fact.
  if (!_arch_version.empty()) return _arch_version;
  std::string arch;
  pv_arch_version_from_elf_flags(static_cast<uint32_t>(_header.e_flags), arch);
  // nvcc 13 writes the same flags for sm_90 and sm_90a; the variant is only in ".nv.compat".
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (arch.back() != 'a' && section_bytes(".nv.compat", data, size) == PV_SUCCESS &&
      pv_nv_compat_is_arch_specific(data, size)) {
    arch += "a";
  }
  _arch_version = std::move(arch);
  return _arch_version;
}

void pv_cubin_elf_t::__read_sections() const {
  // Set before any work so that an early return already records a failure, and later lookups do
  // not try again.
  _table_state = table_state_t::no_table;
  size_t count = 0;
  size_t names = 0;
  if (elf_getshdrnum(_elf, &count) != 0 || elf_getshdrstrndx(_elf, &names) != 0) return;
  // Filled as locals and swapped in only after every header was read, so a damaged file never
  // leaves a partial table behind.
  std::vector<section_t> sections(count);
  std::unordered_map<std::string_view, Elf_Scn*> index;
  index.reserve(count);
  for (size_t at = 0; at < count; ++at) {
    Elf_Scn* scn = elf_getscn(_elf, at);
    GElf_Shdr header;
    if (scn == nullptr || gelf_getshdr(scn, &header) == nullptr) {
      _table_state = table_state_t::no_header;
      return;
    }
    section_t& section = sections[at];
    const char* name = elf_strptr(_elf, names, header.sh_name);
    if (name != nullptr) section.name = name;
    // The null section has no extent: with extended numbering its size and link hold the
    // section count and the name table's index. Nor is it a section a name looks up.
    if (at == 0) continue;
    section.type = header.sh_type;
    section.offset = header.sh_offset;
    section.size = pv_elf_section_takes_no_file_space(_header.e_machine, header.sh_type) ? 0 : header.sh_size;
    // emplace keeps the entry already there, so of several sections with one name the first wins.
    if (name != nullptr) index.emplace(section.name, scn);
  }
  _sections.swap(sections);
  _map_section_by_name.swap(index);
  _table_state = table_state_t::read;
}

pv_retval_t pv_cubin_elf_t::sections(const std::vector<section_t>*& table) const {
  if (_table_state == table_state_t::unread) __read_sections();
  switch (_table_state) {
    case table_state_t::read:
      // Points into this object; on the failure paths table is left as the caller had it.
      table = &_sections;
      return PV_SUCCESS;
    case table_state_t::no_header:
      PV_WARN("failed to obtain the section header");
      return PV_FAILED_INVALID_INPUT;
    default:
      PV_WARN("failed to obtain the section header table of cubin");
      return PV_FAILED_INVALID_INPUT;
  }
}

Elf_Scn* pv_cubin_elf_t::section_named(std::string_view name) const {
  if (_table_state == table_state_t::unread) __read_sections();
  // After a failed read the map is empty, so this gives null without a report.
  const auto at = _map_section_by_name.find(name);
  return at != _map_section_by_name.end() ? at->second : nullptr;
}

pv_retval_t pv_cubin_elf_t::section_bytes(std::string_view name, const uint8_t*& data, size_t& size,
                                          Elf_Scn** section) const {
  if (_table_state == table_state_t::unread) __read_sections();
  Elf_Scn* found = nullptr;
  // Without a complete table the name is searched section by section, which can still find one
  // that lies before the damage.
  if (_table_state == table_state_t::read) {
    const auto at = _map_section_by_name.find(name);
    if (at == _map_section_by_name.end()) return PV_FAILED_NOT_EXIST;
    found = at->second;
  } else if (pv_retval_t retval = PVBinaryImage::__get_elf_section_by_name(_elf, std::string(name).c_str(), &found);
             retval != PV_SUCCESS) {
    return retval;
  }
  if (section != nullptr) *section = found;
  Elf_Data* elf_data = elf_getdata(found, nullptr);
  // Cleared first so that a section with a size but no buffer yields null and 0, not a null
  // pointer with a length. An error return above leaves both untouched.
  data = nullptr;
  size = 0;
  if (elf_data != nullptr && elf_data->d_buf != nullptr) {
    data = static_cast<const uint8_t*>(elf_data->d_buf);
    size = elf_data->d_size;
  }
  return PV_SUCCESS;
}

pv_retval_t pv_cubin_kernel_subname(std::string_view mangled_prototype, std::string& subname) {
  if (mangled_prototype.empty()) return PV_FAILED_INVALID_INPUT;
  if (mangled_prototype[0] != '$') {
    subname.assign(mangled_prototype);
    return PV_SUCCESS;
  }
  // The search starts past the leading '$'. For "$foo$bar" it finds index 4, and the three
  // characters from index 1 give "foo"; "$foo" has no second '$' and fails.
  size_t second = mangled_prototype.find('$', 1);
  if (second == std::string_view::npos) return PV_FAILED_INVALID_INPUT;
  subname.assign(mangled_prototype.substr(1, second - 1));
  return PV_SUCCESS;
}

pv_retval_t pv_read_cubin_text_sections(const pv_cubin_elf_t& file, std::vector<pv_cubin_text_section>& sections) {
  size_t names = 0;
  if (elf_getshdrstrndx(file.elf(), &names) != 0) {
    PV_WARN("failed to obtain the section index of the section header string table");
    return PV_FAILED_INVALID_INPUT;
  }
  // Starting from null, elf_nextscn begins at section 1, so the null section is never seen.
  // Results are appended: what the vector held stays, as do sections added before a failure.
  for (Elf_Scn* scn = elf_nextscn(file.elf(), nullptr); scn != nullptr; scn = elf_nextscn(file.elf(), scn)) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr) {
      PV_WARN("failed to obtain the section header");
      return PV_FAILED_INVALID_INPUT;
    }
    const char* name = elf_strptr(file.elf(), names, header.sh_name);
    // The six characters compared include the second dot, so a plain ".text" is passed over.
    if (name == nullptr || header.sh_type != SHT_PROGBITS || std::strncmp(name, ".text.", 6) != 0) continue;
    pv_cubin_text_section section;
    section.name = name;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // A section without data is still listed, with null bytes and size 0.
    if (data != nullptr && data->d_buf != nullptr) {
      section.bytes = static_cast<const uint8_t*>(data->d_buf);
      section.size = data->d_size;
    }
    sections.push_back(std::move(section));
  }
  return PV_SUCCESS;
}
