#include "fenn/cuda_impl/binary/cubin_line_table.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

// A cursor over [position, end) that never reads past end; every read fails once it would.
struct byte_reader_t {
  const uint8_t* position;
  const uint8_t* end;

  bool u8(uint8_t& out) {
    if (position >= end) return false;
    out = *position++;
    return true;
  }
  bool u16(uint16_t& out) {
    if (end - position < 2) return false;
    out = pv_load_le16(position);
    position += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    if (end - position < 4) return false;
    out = pv_load_le32(position);
    position += 4;
    return true;
  }
  bool u64(uint64_t& out) {
    if (end - position < 8) return false;
    out = pv_load_le64(position);
    position += 8;
    return true;
  }
  bool skip(uint64_t count) {
    if (static_cast<uint64_t>(end - position) < count) return false;
    position += count;
    return true;
  }
  // Bits beyond 64 are dropped; the encoding must end inside the buffer.
  bool uleb(uint64_t& out) {
    out = 0;
    for (unsigned shift = 0;; shift += 7) {
      uint8_t byte = 0;
      if (!u8(byte)) return false;
      if (shift < 64) out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
  }
  bool sleb(int64_t& out) {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      if (!u8(byte)) return false;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
    out = static_cast<int64_t>(value);
    return true;
  }
  bool cstring(std::string& out) {
    const uint8_t* start = position;
    while (position < end && *position != 0) ++position;
    if (position >= end) return false;
    out.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(position - start));
    ++position;
    return true;
  }
};

struct unit_header_t {
  uint8_t minimum_instruction_length = 0;
  bool default_is_stmt = false;
  int8_t line_base = 0;
  uint8_t line_range = 0;
  uint8_t opcode_base = 0;
  std::vector<uint8_t> standard_opcode_lengths;
  std::vector<std::string> directories;
  std::vector<std::string> file_paths;  // file entry n is file_paths[n - 1]
};

bool read_unit_header(byte_reader_t& in, unit_header_t& header) {
  uint8_t is_stmt = 0;
  uint8_t line_base = 0;
  // version (u16) and header length (u32) are not needed: the tables follow the fixed fields.
  if (!in.skip(6) || !in.u8(header.minimum_instruction_length) || !in.u8(is_stmt) || !in.u8(line_base) ||
      !in.u8(header.line_range) || !in.u8(header.opcode_base)) {
    return false;
  }
  header.default_is_stmt = is_stmt != 0;
  header.line_base = static_cast<int8_t>(line_base);
  for (unsigned opcode = 1; opcode < header.opcode_base; ++opcode) {
    uint8_t length = 0;
    if (!in.u8(length)) return false;
    header.standard_opcode_lengths.push_back(length);
  }
  for (;;) {
    std::string directory;
    if (!in.cstring(directory)) return false;
    if (directory.empty()) break;
    header.directories.push_back(std::move(directory));
  }
  for (;;) {
    pv_nv_debugline_file_entry_t file;
    if (!in.cstring(file.name)) return false;
    if (file.name.empty()) break;
    if (!in.uleb(file.directory_index) || !in.uleb(file.modification_time) || !in.uleb(file.length)) return false;
    if (file.directory_index != 0 && file.directory_index <= header.directories.size()) {
      header.file_paths.push_back(header.directories[file.directory_index - 1] + "/" + file.name);
    } else {
      header.file_paths.push_back(file.name);
    }
  }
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
                 pv_line_table_kind kind, std::map<std::string, pv_cubin_line_rows>& rows)
      : _section(section), _relocations(relocations), _kind(kind), _rows(rows) {}

  // Runs one unit's program; false when it runs past the unit end.
  bool run(byte_reader_t in, const unit_header_t& header) {
    line_state_t state;
    state.is_stmt = header.default_is_stmt;
    while (in.position < in.end) {
      uint8_t opcode = 0;
      in.u8(opcode);
      if (opcode == 0) {
        if (!extended(in, header, state)) return false;
      } else if (opcode < header.opcode_base) {
        if (!standard(opcode, in, header, state)) return false;
      } else {
        if (header.line_range == 0) return false;
        unsigned adjusted = static_cast<unsigned>(opcode - header.opcode_base) & 0xff;
        state.line += static_cast<uint64_t>(header.line_base + static_cast<int>(adjusted % header.line_range));
        state.address += (adjusted / header.line_range) * uint64_t{header.minimum_instruction_length};
        emit(header, state);
      }
    }
    return true;
  }

 private:
  bool extended(byte_reader_t& in, const unit_header_t& header, line_state_t& state) {
    uint64_t length = 0;
    uint8_t sub_opcode = 0;
    if (!in.uleb(length)) return false;
    const uint8_t* start = in.position;
    if (length == 0) return true;
    if (!in.u8(sub_opcode)) return false;
    switch (sub_opcode) {
      case 1:  // end_sequence
        state = line_state_t{};
        state.is_stmt = header.default_is_stmt;
        break;
      case 2: {  // set_address
        const uint64_t operand_offset = static_cast<uint64_t>(in.position - _section);
        uint64_t address = 0;
        if (!in.u64(address)) return false;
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
    return in.skip(length);
  }

  bool standard(uint8_t opcode, byte_reader_t& in, const unit_header_t& header, line_state_t& state) {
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
        if (!in.sleb(signed_operand)) return false;
        state.line += static_cast<uint64_t>(signed_operand);
        return true;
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
        if (header.line_range == 0) return false;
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

  void emit(const unit_header_t& header, const line_state_t& state) {
    if (state.kernel == nullptr) return;
    const bool known_file = state.file != 0 && state.file <= header.file_paths.size();
    std::string path;
    if (known_file) {
      path = header.file_paths[state.file - 1];
    } else if (_kind == pv_line_table_kind::ptx) {
      path = "ptx";
    } else {
      return;
    }
    pv_cubin_line_rows& rows = _rows[*state.kernel];
    PVKernelDef::line_key_t key(std::move(path), state.line);
    rows.map_address_to_line[state.address] = key;
    rows.map_line_is_stmt[key] = state.is_stmt;
  }

  const uint8_t* _section;
  const std::map<uint64_t, const pv_nv_rela_debugline_entry_t*>& _relocations;
  pv_line_table_kind _kind;
  std::map<std::string, pv_cubin_line_rows>& _rows;
};

}  // namespace

pv_retval_t pv_read_line_table(const uint8_t* data, size_t size, const std::vector<pv_nv_rela_debugline_entry_t>& relocations,
                               pv_line_table_kind kind, std::map<std::string, pv_cubin_line_rows>& rows) {
  const char* section = kind == pv_line_table_kind::sass ? ".debug_line" : ".nv_debug_ptx_line";
  // The first relocation at an offset wins, as the section lists them.
  std::map<uint64_t, const pv_nv_rela_debugline_entry_t*> by_offset;
  for (const pv_nv_rela_debugline_entry_t& relocation : relocations) by_offset.emplace(relocation.offset, &relocation);
  line_program_t program(data, by_offset, kind, rows);
  size_t unit_start = 0;
  while (unit_start < size) {
    byte_reader_t in{data + unit_start, data + size};
    uint32_t unit_length = 0;
    if (!in.u32(unit_length)) {
      PV_WARN("truncated line-program unit in %s section of cubin: offset(%#zx)", section, unit_start);
      return PV_FAILED_INVALID_INPUT;
    }
    if (unit_length == 0) break;
    if (unit_length > size - unit_start - 4) {
      PV_WARN("line-program unit runs past the end of %s section of cubin: offset(%#zx), length(%#x), size(%#zx)",
              section, unit_start, unit_length, size);
      return PV_FAILED_INVALID_INPUT;
    }
    const size_t unit_end = unit_start + 4 + unit_length;
    in.end = data + unit_end;
    unit_header_t header;
    if (!read_unit_header(in, header)) {
      PV_WARN("line-program unit header does not fit its unit in %s section of cubin: offset(%#zx)", section,
              unit_start);
      return PV_FAILED_INVALID_INPUT;
    }
    if (!program.run(in, header)) {
      PV_WARN("line program runs past the end of its unit in %s section of cubin: offset(%#zx)", section, unit_start);
      return PV_FAILED_INVALID_INPUT;
    }
    unit_start = unit_end;
  }
  return PV_SUCCESS;
}
