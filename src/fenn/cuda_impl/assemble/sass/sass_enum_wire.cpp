#include "fenn/cuda_impl/assemble/sass/sass_enum_wire.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_wire_cursor.h"

namespace {

using enum_entry_t = PVInstructionSet_SASS::EnumEntry;

// One EnumDefProto as the set files it.
struct enum_def_read_t {
  std::string_view name;
  std::vector<enum_entry_t> entries;
  std::map<int32_t, std::string> value2label;
};

bool read_entry(std::string_view bytes, enum_entry_t& entry) {
  return pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
    switch (number) {
      case 1: return pv_wire_text(cursor, wire_type, entry.label);
      case 2: {
        // An int32 travels as its 64-bit two's complement; its low half is the value.
        uint32_t value = 0;
        if (!pv_wire_u32(cursor, wire_type, value)) return false;
        entry.value = static_cast<int32_t>(value);
        return true;
      }
      case 3: return pv_wire_bool(cursor, wire_type, entry.has_value);
      default: return false;
    }
  });
}

bool read_enum(std::string_view bytes, enum_def_read_t& def) {
  return pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
    if (number == 1) return pv_wire_view(cursor, wire_type, def.name);
    std::string_view nested;
    if (number != 2 || !pv_wire_nested(cursor, wire_type, nested)) return false;
    enum_entry_t& entry = def.entries.emplace_back();
    if (!read_entry(nested, entry)) return false;
    // A later entry of a value takes its label. Values mostly come in ascending order: the
    // hint then files one without a search.
    if (entry.has_value) def.value2label.insert_or_assign(def.value2label.end(), entry.value, entry.label);
    return true;
  });
}

}  // namespace

bool pv_sass_read_enums_wire(std::string_view bytes, PVInstructionSet_SASS& set) {
  std::vector<enum_def_read_t> defs;
  if (!pv_wire_message(bytes, [&](pv_wire_cursor_t& cursor, uint32_t number, uint32_t wire_type) {
        std::string_view nested;
        return number == 1 && pv_wire_nested(cursor, wire_type, nested) && read_enum(nested, defs.emplace_back());
      })) {
    return false;
  }
  // A later enumeration of a name replaces the earlier one.
  for (enum_def_read_t& def : defs) {
    const std::string name(def.name);
    set.map_enum_value2label[name] = std::move(def.value2label);
    set.map_enum_entries[name] = std::move(def.entries);
  }
  return true;
}
