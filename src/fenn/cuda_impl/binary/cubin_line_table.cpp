#include "fenn/cuda_impl/binary/cubin_line_table.h"

#include <optional>
#include <unordered_map>
#include <string_view>

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

// A cursor over [position, end) that never reads past end; every read fails once it would, and
// the first failure says what could not be read.
struct byte_reader_t {
  const uint8_t* position;
  const uint8_t* end;
  const char* failure = nullptr;
  // Whether the failure is a number too large, not the end of the bytes.
  bool overflowed = false;

  bool fail(const char* what) {
    if (failure == nullptr) failure = what;
    return false;
  }
  bool u8(uint8_t& out) {
    if (position >= end) return fail("a byte past the end of its unit");
    out = *position++;
    return true;
  }
  bool u16(uint16_t& out) {
    if (end - position < 2) return fail("a 16-bit number past the end of its unit");
    out = pv_load_le16(position);
    position += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    if (end - position < 4) return fail("a 32-bit number past the end of its unit");
    out = pv_load_le32(position);
    position += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (end - position < 8) return fail("a 64-bit number past the end of its unit");
    out = pv_load_le64(position);
    position += 8;
    return true;
  }
  bool skip(uint64_t count) {
    if (static_cast<uint64_t>(end - position) < count) return fail("an operand that runs past the end of its unit");
    position += count;
    return true;
  }
  // A number with bits beyond 64 is refused, not cut: read short, it would leave the program
  // reading its operands as opcodes.
  bool uleb(uint64_t& out) {
    out = 0;
    for (unsigned shift = 0;; shift += 7) {
      uint8_t byte = 0;
      if (!u8(byte)) return fail("an unsigned LEB128 number past the end of its unit");
      const uint64_t bits = byte & 0x7f;
      if (shift >= 64 ? bits != 0 : (shift > 0 && bits >> (64 - shift) != 0)) {
        overflowed = true;
        return fail("an unsigned LEB128 number of more than 64 bits");
      }
      if (shift < 64) out |= bits << shift;
      if ((byte & 0x80) == 0) return true;
    }
  }
  // A number outside the 64-bit range is refused: from bit 63 on, every bit must repeat the sign.
  bool sleb(int64_t& out) {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      if (!u8(byte)) return fail("a signed LEB128 number past the end of its unit");
      const uint64_t bits = byte & 0x7f;
      const bool negative = (value >> 63) != 0;
      if (shift == 63 ? bits != 0 && bits != 0x7f : shift > 63 && bits != (negative ? 0x7fu : 0u)) {
        overflowed = true;
        return fail("a signed LEB128 number of more than 64 bits");
      }
      if (shift < 64) value |= bits << shift;
      shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
    out = static_cast<int64_t>(value);
    return true;
  }
  bool cstring(std::string_view& out) {
    const uint8_t* start = position;
    while (position < end && *position != 0) ++position;
    if (position >= end) return fail("a text that runs past its end");
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(position - start));
    ++position;
    return true;
  }
};

// The versions of the 32-bit DWARF line-program header this reader knows: 2 and 3 share one
// layout, 4 adds the maximum operations per instruction after the minimum instruction length.
// Version 5 describes its tables by forms and names strings of another section; it is not read.
constexpr uint16_t kFirstVersion = 2;
constexpr uint16_t kLastVersion = 4;

struct unit_header_t {
  uint16_t version = 0;
  uint8_t minimum_instruction_length = 0;
  bool default_is_stmt = false;
  int8_t line_base = 0;
  uint8_t line_range = 0;
  uint8_t opcode_base = 0;
  std::vector<uint8_t> standard_opcode_lengths;
  std::vector<std::string_view> directories;
  struct file_t {
    std::string_view name;
    uint64_t directory_index = 0;
  };
  std::vector<file_t> files;  // file entry n is files[n - 1]
  // The path of each file entry, made when a row first names it: a header may list thousands of
  // files under a long directory and name few of them.
  std::vector<std::optional<std::string>> paths;

  const std::string& path(uint64_t file) {
    std::optional<std::string>& path = paths[file - 1];
    if (!path) {
      const file_t& entry = files[file - 1];
      if (entry.directory_index != 0 && entry.directory_index <= directories.size()) {
        const std::string_view directory = directories[entry.directory_index - 1];
        path.emplace();
        path->reserve(directory.size() + 1 + entry.name.size());
        path->append(directory).append("/").append(entry.name);
      } else {
        path.emplace(entry.name);
      }
    }
    return *path;
  }
};

// The header of a unit that in holds from just past its length; in then stands at the unit's
// program. false with in.failure set when the header does not fit or is of a version this
// reader does not know (unknown_version then set).
bool read_unit_header(byte_reader_t& in, unit_header_t& header, bool& unknown_version) {
  unknown_version = false;
  uint32_t header_length = 0;
  if (!in.u16(header.version)) return false;
  if (header.version < kFirstVersion || header.version > kLastVersion) {
    unknown_version = true;
    return in.fail("a header of a DWARF version other than 2, 3 or 4");
  }
  if (!in.u32(header_length)) return false;
  if (header_length > static_cast<uint64_t>(in.end - in.position)) {
    return in.fail("a header length that runs past the end of its unit");
  }
  // The program starts where the header length says, whatever the tables before it take.
  byte_reader_t tables{in.position, in.position + header_length};
  const uint8_t* program = tables.end;
  uint8_t is_stmt = 0;
  uint8_t line_base = 0;
  uint8_t maximum_operations = 1;
  if (!tables.u8(header.minimum_instruction_length) || (header.version >= 4 && !tables.u8(maximum_operations)) ||
      !tables.u8(is_stmt) || !tables.u8(line_base) || !tables.u8(header.line_range) ||
      !tables.u8(header.opcode_base)) {
    return in.fail("a header whose fixed fields run past its header length");
  }
  // Several operations per instruction (VLIW op_index) is not how a GPU's line program counts.
  if (maximum_operations != 1) return in.fail("a maximum of operations per instruction other than 1");
  header.default_is_stmt = is_stmt != 0;
  header.line_base = static_cast<int8_t>(line_base);
  for (unsigned opcode = 1; opcode < header.opcode_base; ++opcode) {
    uint8_t length = 0;
    if (!tables.u8(length)) return in.fail("standard opcode lengths that run past the header length");
    header.standard_opcode_lengths.push_back(length);
  }
  for (;;) {
    std::string_view directory;
    if (!tables.cstring(directory)) return in.fail("include directories that run past the header length");
    if (directory.empty()) break;
    header.directories.push_back(directory);
  }
  for (;;) {
    unit_header_t::file_t file;
    uint64_t ignored = 0;
    if (!tables.cstring(file.name) || (!file.name.empty() && (!tables.uleb(file.directory_index) ||
                                                                  !tables.uleb(ignored) || !tables.uleb(ignored)))) {
      return in.fail(tables.overflowed ? tables.failure : "a file table that runs past the header length");
    }
    if (file.name.empty()) break;
    header.files.push_back(file);
  }
  header.paths.resize(header.files.size());
  in.position = program;
  return true;
}

struct line_state_t {
  uint64_t address = 0;
  uint64_t file = 1;
  uint64_t line = 1;
  bool is_stmt = false;
  const std::string* kernel = nullptr;
};

class line_program_t {
 public:
  line_program_t(const uint8_t* section, const std::map<uint64_t, const pv_nv_rela_debugline_entry_t*>& relocations,
                 pv_line_table_kind kind, const pv_line_table_texts* texts,
                 std::map<std::string, pv_cubin_line_rows>& rows)
      : _section(section), _relocations(relocations), _kind(kind), _texts(texts), _rows(rows) {}

  // Runs one unit's program; false with in.failure set at the first thing it cannot read.
  bool run(byte_reader_t& in, unit_header_t& header, pv_line_unit* unit) {
    line_state_t state;
    state.is_stmt = header.default_is_stmt;
    _unit = unit;
    _sequence = pv_line_sequence{};
    _sequence.begin = offset_of(in);
    while (in.position < in.end) {
      uint8_t opcode = 0;
      in.u8(opcode);
      if (opcode == 0) {
        if (!extended(in, header, state)) return false;
      } else if (opcode < header.opcode_base) {
        if (!standard(opcode, in, header, state)) return false;
      } else {
        if (header.line_range == 0) return in.fail("a special opcode with a line range of 0");
        unsigned adjusted = static_cast<unsigned>(opcode - header.opcode_base) & 0xff;
        if (!advance_line(in, state, header.line_base + static_cast<int>(adjusted % header.line_range))) return false;
        state.address += (adjusted / header.line_range) * uint64_t{header.minimum_instruction_length};
        emit(header, state);
      }
    }
    // Bytes after the last end_sequence form a sequence of their own.
    if (_unit != nullptr && offset_of(in) > _sequence.begin) close_sequence(in);
    return true;
  }

  // Per kernel, the rows left out for lying outside its text: how many, and the first address.
  struct outside_t {
    uint64_t count;
    uint64_t first;
  };
  std::map<std::string, outside_t> outside;

 private:
  // A line number never goes below 0 or past 64 bits: it would wrap to a line no file has.
  static bool advance_line(byte_reader_t& in, line_state_t& state, int64_t delta) {
    const uint64_t line = state.line + static_cast<uint64_t>(delta);
    if (delta < 0 ? line > state.line : line < state.line) {
      return in.fail(delta < 0 ? "a line advance below line 0" : "a line advance past 64 bits");
    }
    state.line = line;
    return true;
  }

  bool extended(byte_reader_t& in, const unit_header_t& header, line_state_t& state) {
    uint64_t length = 0;
    uint8_t sub_opcode = 0;
    bool ended = false;
    if (!in.uleb(length)) return false;
    const uint8_t* start = in.position;
    if (length == 0) return true;
    if (!in.u8(sub_opcode)) return false;
    switch (sub_opcode) {
      case 1:  // end_sequence
        state = line_state_t{};
        state.is_stmt = header.default_is_stmt;
        ended = true;
        break;
      case 2: {  // set_address
        const uint64_t operand_offset = offset_of(in);
        if (_unit != nullptr) _sequence.list_address_operands.push_back(operand_offset);
        uint64_t address = 0;
        if (!in.u64(address)) return in.fail("a set_address operand past the end of its unit");
        auto found = _relocations.find(operand_offset);
        if (found != _relocations.end()) {
          state.kernel = &found->second->kernel_name;
          address += found->second->addend;
        }
        state.address = address;
        break;
      }
      default:
        break;
    }
    // The declared length wins over what the sub-opcode read, as long as it stays in bounds.
    in.position = start;
    if (!in.skip(length)) return in.fail("an extended opcode whose length runs past the end of its unit");
    if (ended && _unit != nullptr) close_sequence(in);
    return true;
  }

  uint64_t offset_of(const byte_reader_t& in) const { return static_cast<uint64_t>(in.position - _section); }
  // The sequence read so far ends where in stands; the next begins there.
  void close_sequence(const byte_reader_t& in) {
    _sequence.end = offset_of(in);
    _unit->list_sequences.push_back(std::move(_sequence));
    _sequence = pv_line_sequence{};
    _sequence.begin = offset_of(in);
  }

  bool standard(uint8_t opcode, byte_reader_t& in, unit_header_t& header, line_state_t& state) {
    uint64_t operand = 0;
    int64_t signed_operand = 0;
    switch (opcode) {
      case 1:
        emit(header, state);
        return true;
      case 2:
        if (!in.uleb(operand)) return false;
        state.address += operand * header.minimum_instruction_length;
        return true;
      case 3:
        return in.sleb(signed_operand) && advance_line(in, state, signed_operand);
      case 4:
        if (!in.uleb(operand)) return false;
        state.file = operand;
        return true;
      case 5:
        return in.uleb(operand);
      case 6:
        state.is_stmt = !state.is_stmt;
        return true;
      case 7:
        return true;
      case 8:
        if (header.line_range == 0) return in.fail("const_add_pc with a line range of 0");
        state.address += ((255u - header.opcode_base) / header.line_range) * uint64_t{header.minimum_instruction_length};
        return true;
      case 9: {
        uint16_t advance = 0;
        if (!in.u16(advance)) return false;
        state.address += advance;
        return true;
      }
      default:
        // Opcodes this reader does not know are skipped by the operand counts the header
        // declares for them.
        for (uint8_t i = 0; i < header.standard_opcode_lengths[opcode - 1]; ++i) {
          if (!in.uleb(operand)) return false;
        }
        return true;
    }
  }

  void emit(unit_header_t& header, const line_state_t& state) {
    if (state.kernel == nullptr) return;
    const bool known_file = state.file != 0 && state.file <= header.files.size();
    if (!known_file && _kind != pv_line_table_kind::ptx) return;
    if (_texts != nullptr) {
      auto text = _texts->find(*state.kernel);
      if (text == _texts->end()) return;
      if (state.address >= text->second) {
        outside_t& left_out = outside.try_emplace(*state.kernel, outside_t{0, state.address}).first->second;
        ++left_out.count;
        return;
      }
    }
    static const std::string kPtx = "ptx";
    pv_cubin_line_rows& rows = _rows[*state.kernel];
    const pv_cubin_line_rows::row_t row(intern(rows, known_file ? header.path(state.file) : kPtx), state.line);
    rows.map_row_is_stmt[row] = state.is_stmt;
    rows.map_address_to_row[state.address] = row;
  }

  // The index of path in the kernel's list of paths, added when it is new.
  uint32_t intern(pv_cubin_line_rows& rows, const std::string& path) {
    std::unordered_map<std::string, uint32_t>& indexes = _path_indexes[&rows];
    if (indexes.size() != rows.list_paths.size()) {
      for (const std::string& known : rows.list_paths) indexes.emplace(known, static_cast<uint32_t>(indexes.size()));
    }
    auto found = indexes.find(path);
    if (found != indexes.end()) return found->second;
    const auto index = static_cast<uint32_t>(rows.list_paths.size());
    rows.list_paths.push_back(path);
    indexes.emplace(path, index);
    return index;
  }

  const uint8_t* _section;
  const std::map<uint64_t, const pv_nv_rela_debugline_entry_t*>& _relocations;
  pv_line_table_kind _kind;
  const pv_line_table_texts* _texts;
  std::map<std::string, pv_cubin_line_rows>& _rows;
  // Per kernel's rows, the index of each of its paths. The keys are copies, one per distinct path,
  // since the texts of list_paths move as it grows.
  std::map<const pv_cubin_line_rows*, std::unordered_map<std::string, uint32_t>> _path_indexes;
  // While a unit is split into its sequences: the unit, and its sequence being read.
  pv_line_unit* _unit = nullptr;
  pv_line_sequence _sequence;
};

// Walks the units of the section through program; with units, each unit is also split into its
// sequences there, and a unit of an unknown version cannot be (9).
pv_retval_t walk_units(const uint8_t* data, size_t size, const char* section, line_program_t& program,
                       std::vector<pv_line_unit>* units) {
  pv_retval_t retval = PV_SUCCESS;
  size_t unit_start = 0;
  while (unit_start < size) {
    byte_reader_t in{data + unit_start, data + size};
    uint32_t unit_length = 0;
    if (!in.u32(unit_length)) {
      PV_WARN("truncated line-program unit in %s section of cubin: offset(%#zx)", section, unit_start);
      retval = PV_FAILED_INVALID_INPUT;
      break;
    }
    if (unit_length == 0) break;
    if (unit_length >= 0xfffffff0u) {
      PV_WARN("line-program unit at offset %#zx of %s section of cubin is in the 64-bit DWARF form (length %#x), "
              "which this reader does not read",
              unit_start, section, unit_length);
      retval = PV_FAILED_INVALID_INPUT;
      break;
    }
    if (unit_length > size - unit_start - 4) {
      PV_WARN("line-program unit runs past the end of %s section of cubin: offset(%#zx), length(%#x), size(%#zx)",
              section, unit_start, unit_length, size);
      retval = PV_FAILED_INVALID_INPUT;
      break;
    }
    const size_t unit_end = unit_start + 4 + unit_length;
    in.end = data + unit_end;
    unit_header_t header;
    bool unknown_version = false;
    if (!read_unit_header(in, header, unknown_version)) {
      if (unknown_version && units == nullptr) {
        // The unit's length is known, so the units after it can still be read.
        PV_WARN("line-program unit at offset %#zx of %s section of cubin is of DWARF version %u, which this reader "
                "does not read; its rows are left out",
                unit_start, section, header.version);
        unit_start = unit_end;
        continue;
      }
      PV_WARN("line-program unit at offset %#zx of %s section of cubin cannot be read: %s at offset %#zx", unit_start,
              section, in.failure, static_cast<size_t>(in.position - data));
      retval = PV_FAILED_INVALID_INPUT;
      break;
    }
    pv_line_unit* unit = nullptr;
    if (units != nullptr) {
      unit = &units->emplace_back();
      unit->offset = unit_start;
      unit->program = static_cast<uint64_t>(in.position - data);
      unit->end = unit_end;
    }
    if (!program.run(in, header, unit)) {
      PV_WARN("line program of the unit at offset %#zx of %s section of cubin cannot be read: %s at offset %#zx",
              unit_start, section, in.failure, static_cast<size_t>(in.position - data));
      retval = PV_FAILED_INVALID_INPUT;
      break;
    }
    unit_start = unit_end;
  }
  return retval;
}

}  // namespace

std::map<uint64_t, PVKernelDef::line_key_t> pv_cubin_line_rows::map_address_to_line() const {
  std::map<uint64_t, PVKernelDef::line_key_t> out;
  for (const auto& [address, row] : map_address_to_row) {
    out.emplace_hint(out.end(), address, PVKernelDef::line_key_t(list_paths[row.first], row.second));
  }
  return out;
}

std::map<PVKernelDef::line_key_t, bool> pv_cubin_line_rows::map_line_is_stmt() const {
  std::map<PVKernelDef::line_key_t, bool> out;
  for (const auto& [row, is_stmt] : map_row_is_stmt) {
    out.emplace(PVKernelDef::line_key_t(list_paths[row.first], row.second), is_stmt);
  }
  return out;
}

pv_retval_t pv_read_line_table(const uint8_t* data, size_t size, const std::vector<pv_nv_rela_debugline_entry_t>& relocations,
                               pv_line_table_kind kind, std::map<std::string, pv_cubin_line_rows>& rows,
                               const pv_line_table_texts* texts) {
  const char* section = kind == pv_line_table_kind::sass ? ".debug_line" : ".nv_debug_ptx_line";
  // The first relocation at an offset wins, as the section lists them.
  std::map<uint64_t, const pv_nv_rela_debugline_entry_t*> by_offset;
  for (const pv_nv_rela_debugline_entry_t& relocation : relocations) by_offset.emplace(relocation.offset, &relocation);
  line_program_t program(data, by_offset, kind, texts, rows);
  const pv_retval_t retval = walk_units(data, size, section, program, nullptr);
  for (const auto& [kernel, outside] : program.outside) {
    PV_WARN("%s section of cubin gives kernel %s %lu rows outside its text, from address %#lx on; they are left out",
            section, kernel.c_str(), static_cast<unsigned long>(outside.count),
            static_cast<unsigned long>(outside.first));
  }
  return retval;
}

pv_retval_t pv_split_line_table(const uint8_t* data, size_t size, const char* section,
                                std::vector<pv_line_unit>& units) {
  const std::map<uint64_t, const pv_nv_rela_debugline_entry_t*> none;
  std::map<std::string, pv_cubin_line_rows> rows;
  line_program_t program(data, none, pv_line_table_kind::ptx, nullptr, rows);
  return walk_units(data, size, section, program, &units);
}
