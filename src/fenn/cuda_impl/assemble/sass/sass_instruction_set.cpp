/*
 * Fills an instruction set from description data, taken either as a list of named streams or as
 * the files of a folder. Both ways create a definition or table, enter it in the set's maps and
 * then parse it in place; a definition joins the opcode index only once it has parsed. Both end
 * with one pass over the definitions just loaded, which takes out of that index the classes whose
 * combined fields do not match the tables. The first failing member ends the reading with its
 * code, and what was entered before it stays. Nothing here locks the maps, so loading must be over
 * before other threads read the set.
 */
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/report.h"
#include "common/util/memory_stream.h"
#include "common/util/util_filesystem.h"
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "fenn/cuda_impl/assemble/sass/sass_enum_wire.h"
#include "instruction.pb.h"
#include "sreg.pb.h"

namespace {

// A member file of a description folder, read whole through the descriptor that found it a
// regular file: a name swapped for a FIFO after the folder was listed is refused, not waited on.
// Null when it does not read.
std::unique_ptr<std::istream> read_member(const std::filesystem::path& path) {
  auto bytes = std::make_shared<std::vector<char>>();
  if (PVUtilFileSystem::read_file_to_buffer(path.string(), *bytes) != PV_SUCCESS) return nullptr;
  // Taken before the move below, since the order in which arguments are evaluated is not fixed.
  // Moving the shared pointer leaves the vector's buffer where it is, so both values stay good for
  // as long as the stream holds it.
  const char* data = bytes->data();
  const size_t size = bytes->size();
  return std::make_unique<pv_memory_istream_t>(std::move(bytes), data, size);
}

enum class MemberKind { Ignored, Instruction, Table, SpecialRegisters, Enums, Latency };

// The text between prefix and suffix when name is prefix + text + suffix (text may be empty).
bool split_member_name(std::string_view name, std::string_view prefix, std::string_view suffix,
                       std::string& between) {
  // The length test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping. With "table_" and ".bin", "table_X.bin" has 11 characters and gives substr(6, 1),
  // "X". On a mismatch the output string is left untouched.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  between = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return true;
}

// Only the first three kinds set the part, and the list loader uses it as class or table name; for
// special registers it goes unused, so any text may stand there. The enum and latency names must
// match whole.
MemberKind classify_member(const std::string& name, std::string& part) {
  if (split_member_name(name, "instruction_", ".bin", part)) return MemberKind::Instruction;
  if (split_member_name(name, "table_", ".bin", part)) return MemberKind::Table;
  if (split_member_name(name, "special_register_", ".bin", part)) return MemberKind::SpecialRegisters;
  if (name == "enum_defs.bin") return MemberKind::Enums;
  if (name == "latency_scheduling_model.bin") return MemberKind::Latency;
  return MemberKind::Ignored;
}

}  // namespace

PVInstructionSet_SASS::PVInstructionSet_SASS(std::string arch, unsigned int instruction_size)
    : instruction_size(instruction_size), arch(std::move(arch)) {}

PVInstructionSet_SASS::~PVInstructionSet_SASS() {
  for (auto& [name, table] : map_field_tables) {
    // Each table has one slot in the map, and a replaced table was already deleted by
    // __add_field_table, so none is deleted twice.
    delete table;
  }
  delete scheduling_model;
}

PVInstructionDef_SASS* PVInstructionSet_SASS::__add_instruction_def(const std::string& class_name) {
  auto* def = new PVInstructionDef_SASS(arch, instruction_size);
  // Listed before the caller parses it, so a definition whose parse fails is still held by the set
  // and callers need no cleanup of their own.
  list_instruction_defs.push_back(def);
  // A later class of the same name takes the name; the earlier one stays owned and indexed.
  map_instruction_defs[class_name] = def;
  return def;
}

// Call this after from_proto has succeeded: the key is def->opcode as it stands now, and a later
// change to it would leave the entry under the old key.
void PVInstructionSet_SASS::__index_instruction_def(PVInstructionDef_SASS* def) {
  // A multimap inserts after the entries of an equal key, so candidates keep load order.
  map_opcode_instruction_defs.emplace(def->opcode, def);
}

PVInstructionFieldTable_SASS* PVInstructionSet_SASS::__add_field_table(const std::string& table_name) {
  auto* table = new PVInstructionFieldTable_SASS();
  // A reference into the map: a new name gets a null slot, for which the delete does nothing,
  // while a repeated name frees the earlier table. Pointers to that earlier table are dead from
  // then on.
  PVInstructionFieldTable_SASS*& slot = map_field_tables[table_name];
  delete slot;  // definitions refer to tables by name only
  slot = table;
  return table;
}

void PVInstructionSet_SASS::__merge_special_registers(const SpecialRegisterMapProto& proto) {
  for (const SpecialRegisterProto& reg : proto.registers()) {
    // Going through int64_t sign-extends a negative index, so -1 becomes 18446744073709551615
    // rather than a 32-bit value.
    uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(reg.index()));
    map_special_registers_name2id[reg.name()] = id;
    // When two names share an id, both stay in the name map but the id gives the name merged last.
    map_special_registers_id2name[id] = reg.name();
  }
}

void PVInstructionSet_SASS::__enter_enum_defs(const EnumDefsProto& proto) {
  for (const EnumDefProto& enum_def : proto.enums()) {
    std::vector<EnumEntry> entries;
    std::map<int32_t, std::string> value2label;
    entries.reserve(enum_def.entries_size());
    for (const EnumEntryProto& entry : enum_def.entries()) {
      // Every entry is kept in its order, with a flag for whether it carries a value. Only those
      // that do enter the value map; otherwise an unset value, read as 0, would claim the label of
      // 0. Of several labels with one value, the last wins.
      entries.push_back(EnumEntry{entry.label(), entry.value(), entry.has_value()});
      if (entry.has_value()) {
        value2label[entry.value()] = entry.label();
      }
    }
    // Assignment replaces an enumeration of the same name as a whole; entries of the two are not
    // mixed.
    map_enum_value2label[enum_def.name()] = std::move(value2label);
    map_enum_entries[enum_def.name()] = std::move(entries);
  }
}

pv_retval_t PVInstructionSet_SASS::__check_combined_fields(const list_loaded_defs_t& loaded_defs) {
  // Tables may come before or after the classes that use them, so combined fields are checked
  // once the whole load is read. A refused class leaves the opcode index: the decoder never
  // tries it.
  pv_retval_t result = PV_SUCCESS;
  for (const auto& [member, def] : loaded_defs) {
    for (const auto& [key, attr] : def->map_field_attrs) {
      // Both readers of a SASS class file only SASS fields: no cast needs checking.
      const auto* field = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
      if (!field->is_combined()) {
        continue;
      }
      auto table_it = map_field_tables.find(field->table_name);
      bool refused = false;
      if (table_it == map_field_tables.end()) {
        PV_WARN_M("refused instruction description, combined field names a missing table: member(%s), "
                  "class(%s), field(%s), table(%s)",
                  member.c_str(), def->name.c_str(), key.c_str(), field->table_name.c_str());
        refused = true;
      } else if (static_cast<int64_t>(field->table_param_id) >= table_it->second->nb_seperated_value) {
        PV_WARN_M("refused instruction description, combined field's key position is not in its table: "
                  "member(%s), class(%s), field(%s), table(%s), table_param_id(%u), nb_seperated_value(%ld)",
                  member.c_str(), def->name.c_str(), key.c_str(), field->table_name.c_str(),
                  field->table_param_id, table_it->second->nb_seperated_value);
        refused = true;
      }
      if (refused) {
        // Several classes can share an opcode, so the entry is found by pointer and the others
        // stay. Erasing invalidates the iterator, hence the break right after. The class remains
        // in the name map and the definition list.
        auto [first, last] = map_opcode_instruction_defs.equal_range(def->opcode);
        for (auto it = first; it != last; ++it) {
          if (it->second == def) {
            map_opcode_instruction_defs.erase(it);
            break;
          }
        }
        result = PV_FAILED_INVALID_INPUT;
        // One bad field is enough to refuse the class, so the rest of its fields are not looked
        // at. The outer loop goes on, so every loaded class is checked even though the result is
        // already a failure.
        break;
      }
    }
  }
  return result;
}

pv_retval_t PVInstructionSet_SASS::load_metadata_from_list_istreams(list_member_streams_t& list) {
  pv_verify_description_runtime();
  list_loaded_defs_t loaded_defs;
  pv_retval_t retval = PV_SUCCESS;
  for (auto& [member_name, member_stream] : list) {
    // The stream is released when this pass ends, whatever happens to the member.
    std::unique_ptr<std::istream> file_stream = std::move(member_stream);
    // After a failure the loop runs on only to take over and release the remaining streams; their
    // members are not read.
    if (retval != PV_SUCCESS) {
      continue;
    }
    std::string part;
    MemberKind kind = classify_member(member_name, part);
    // Tested before the stream, so a member of unknown name may come without one and not fail the
    // load.
    if (kind == MemberKind::Ignored) {
      continue;
    }
    if (file_stream == nullptr) {
      PV_WARN_M("failed to load member without a stream: filename(%s)", member_name.c_str());
      retval = PV_FAILED_INVALID_INPUT;
      continue;
    }
    switch (kind) {
      case MemberKind::Instruction: {
        PVInstructionDef_SASS* new_instruction_def_sass = __add_instruction_def(part);
        // The failure code lands in retval, and the break leaves only the switch; the test at the
        // top of the loop then stops further reading.
        if (PV_CALL_FAILED(retval, new_instruction_def_sass->from_proto(*file_stream))) {
          PV_WARN_M("failed to load instruction metadata: filename(%s)", member_name.c_str());
          break;
        }
        __index_instruction_def(new_instruction_def_sass);
        loaded_defs.emplace_back(member_name, new_instruction_def_sass);
        break;
      }
      case MemberKind::Table: {
        PVInstructionFieldTable_SASS* new_instruction_field_table_sass = __add_field_table(part);
        if (PV_CALL_FAILED(retval, new_instruction_field_table_sass->from_proto(*file_stream))) {
          PV_WARN_M("failed to load field table metadata: filepath(%s)", member_name.c_str());
        }
        break;
      }
      case MemberKind::SpecialRegisters: {
        SpecialRegisterMapProto proto;
        if (!pv_parse_description_member(proto, *file_stream)) {
          PV_WARN_M("failed to parse special register metadata from proto string");
          retval = PV_FAILED;
          break;
        }
        __merge_special_registers(proto);
        break;
      }
      case MemberKind::Enums: {
        std::string_view bytes;
        // The enumerations are read straight from the member's bytes when possible. If the bytes
        // cannot be had or the reader returns false, the member is parsed as a protobuf message
        // instead.
        if (pv_description_member_bytes(*file_stream, bytes) && pv_sass_read_enums_wire(bytes, *this)) {
          pv_finish_description_member(*file_stream);
          break;
        }
        // The message lives in the arena, so the arena must stay in scope until __enter_enum_defs
        // has copied the labels and values out.
        pv_description_arena_t arena;
        EnumDefsProto& proto = *arena.make<EnumDefsProto>();
        if (!pv_parse_description_member(proto, *file_stream)) {
          PV_WARN_M("failed to parse enum defs from proto stream");
          retval = PV_FAILED;
          break;
        }
        __enter_enum_defs(proto);
        break;
      }
      case MemberKind::Latency: {
        // A later latency member replaces the earlier model. The new one is stored before it is
        // parsed, so the destructor frees it even when the parse fails.
        delete scheduling_model;
        scheduling_model = new PVSchedulingModel_SASS(arch);
        if (PV_CALL_FAILED(retval, this->scheduling_model->from_proto(*file_stream))) {
          PV_WARN_M("failed to load scheduling model metadata: filename(%s)", member_name.c_str());
        }
        break;
      }
      case MemberKind::Ignored:
        break;
    }
  }
  // After a failure, tables further down the list were not read, so the check could refuse classes
  // merely because their tables had not been reached.
  if (retval != PV_SUCCESS) {
    return retval;
  }
  return __check_combined_fields(loaded_defs);
}

pv_retval_t PVInstructionSet_SASS::load_metadata_from_dir(std::string directory) {
  pv_verify_description_runtime();
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(directory, error);
  // Tested before the error code, which may also be set for a missing path; the other order could
  // report a missing folder as PV_FAILED instead of PV_FAILED_NOT_EXIST.
  if (status.type() == std::filesystem::file_type::not_found) {
    PV_WARN_M("failed to load instruction metadatas, directory not exist: dir_metadatas(%s)", directory.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  if (error) {
    PV_WARN_M("failed to read instruction metadata directory: dir_metadatas(%s), error(%s)", directory.c_str(),
              error.message().c_str());
    return PV_FAILED;
  }
  dir_metadatas = directory;

  list_loaded_defs_t loaded_defs;
  pv_retval_t retval = __load_dir_entries(directory, loaded_defs);
  if (retval != PV_SUCCESS) {
    return retval;
  }
  return __check_combined_fields(loaded_defs);
}

// Walks the folder three times, for instructions, tables and then special registers, so these
// kinds load in that order however the files are listed. A failed walk keeps the later ones from
// running.
pv_retval_t PVInstructionSet_SASS::__load_dir_entries(const std::string& directory,
                                                      list_loaded_defs_t& loaded_defs) {
  namespace fs = std::filesystem;
  // Visits the regular files of the folder (links followed, sub-folders not entered) in the
  // order the file system lists them; the first failure of visit ends the walk.
  auto walk = [&](const std::function<pv_retval_t(const fs::path&)>& visit) -> pv_retval_t {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      // Kept apart from the walk's own error: an entry whose type cannot be read, such as a
      // dangling link, is skipped and does not end the listing.
      std::error_code type_error;
      if (!it->is_regular_file(type_error)) {
        continue;
      }
      pv_retval_t retval = visit(it->path());
      if (retval != PV_SUCCESS) {
        return retval;
      }
    }
    // Reached when opening the folder or stepping to the next entry failed; the loop stops on
    // either, and without this test a partial listing would pass as complete.
    if (error) {
      PV_WARN_M("failed to list instruction metadata directory: dir_metadatas(%s), error(%s)", directory.c_str(),
                error.message().c_str());
      return PV_FAILED;
    }
    return PV_SUCCESS;
  };

  pv_retval_t retval = walk([&](const fs::path& path) {
    std::string file_name = path.filename().string();
    if (path.extension() != ".bin" || file_name.size() <= 11 || !file_name.starts_with("instruction_")) {
      return PV_SUCCESS;
    }
    // The stem drops only the last extension: "instruction_ABC.bin" gives "instruction_ABC", and
    // cutting the 12-character prefix leaves "ABC".
    std::string class_name = path.stem().string().substr(std::string_view("instruction_").size());
    PVInstructionDef_SASS* new_instruction_def_sass = __add_instruction_def(class_name);
    std::unique_ptr<std::istream> file = read_member(path);
    if (file == nullptr) {
      PV_WARN_M("failed to open instruction metadata file: filepath(%s)", path.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    pv_retval_t result;
    if (PV_CALL_FAILED(result, new_instruction_def_sass->from_proto(*file))) {
      PV_WARN_M("failed to load instruction metadata: filepath(%s)", path.c_str());
      return result;
    }
    __index_instruction_def(new_instruction_def_sass);
    // The file name is kept only so that a warning of the combined-field check can say where the
    // class came from.
    loaded_defs.emplace_back(file_name, new_instruction_def_sass);
    return PV_SUCCESS;
  });
  if (retval != PV_SUCCESS) {
    return retval;
  }

  retval = walk([&](const fs::path& path) {
    std::string file_name = path.filename().string();
    if (path.extension() != ".bin" || !file_name.starts_with("table_")) {
      return PV_SUCCESS;
    }
    std::string table_name = path.stem().string().substr(std::string_view("table_").size());
    PVInstructionFieldTable_SASS* new_instruction_field_table_sass = __add_field_table(table_name);
    std::unique_ptr<std::istream> file = read_member(path);
    if (file == nullptr) {
      PV_WARN_M("failed to open field table file: filepath(%s)", path.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    pv_retval_t result;
    if (PV_CALL_FAILED(result, new_instruction_field_table_sass->from_proto(*file))) {
      PV_WARN_M("failed to load field table metadata: filepath(%s)", path.c_str());
      return result;
    }
    return PV_SUCCESS;
  });
  if (retval != PV_SUCCESS) {
    return retval;
  }

  return walk([&](const fs::path& path) {
    // Only this exact name is read here, while the list loader takes any "special_register_"
    // member. A folder without the file still loads, since the walk then ends in success.
    if (path.filename() != "special_register_map.bin") {
      return PV_SUCCESS;
    }
    std::unique_ptr<std::istream> file = read_member(path);
    if (file == nullptr) {
      PV_WARN_M("failed to open special register file: filepath(%s)", path.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    SpecialRegisterMapProto proto;
    if (!pv_parse_description_member(proto, *file)) {
      PV_WARN_M("failed to parse special register metadata from proto string");
      return PV_FAILED;
    }
    __merge_special_registers(proto);
    return PV_SUCCESS;
  });
}
