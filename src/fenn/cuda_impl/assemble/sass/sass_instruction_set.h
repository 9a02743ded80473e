#pragma once

// The SASS instruction set of one architecture: its instruction definitions indexed by class
// name and opcode key, its field tables, enumerations, special-register names and latency model,
// all loaded from the members of the architecture's description.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/model/instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_table.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_scheduling_model.h"

class EnumDefsProto;
class SpecialRegisterMapProto;

class PV_EXPORT PVInstructionSet_SASS : public PVInstructionSet {
 public:
  // (member name, stream) pairs in archive order. The loader takes every stream: when it
  // returns, whatever its result, every stream pointer of the list is empty.
  using list_member_streams_t = std::vector<std::pair<std::string, std::unique_ptr<std::istream>>>;

  struct EnumEntry {
    std::string label;
    int32_t value = 0;
    bool has_value = false;
  };

  PVInstructionSet_SASS(std::string arch, unsigned int instruction_size);
  ~PVInstructionSet_SASS() override;
  PVInstructionSet_SASS(const PVInstructionSet_SASS&) = delete;
  PVInstructionSet_SASS& operator=(const PVInstructionSet_SASS&) = delete;

  // Loads the members in list order, each where it stands: "instruction_<class>.bin",
  // "table_<name>.bin", "special_register_<any>.bin", "enum_defs.bin" and
  // "latency_scheduling_model.bin"; other names are passed over. The first member that fails
  // ends the load with its code.
  pv_retval_t load_metadata_from_list_istreams(list_member_streams_t& list);
  // Loads plain description files of a folder: instruction files, table files and
  // "special_register_map.bin".
  pv_retval_t load_metadata_from_dir(std::string directory) override;
  // Decodes one word of instruction_size bytes: the candidates of its opcode key, the
  // non-alternative classes first, each pass in load order; the first that accepts wins.
  pv_retval_t disassemble(const uint8_t* word, PVInstruction*& out) override;

  // Bytes of one instruction word.
  uint32_t instruction_size;
  std::string arch;
  std::map<std::string, uint64_t> map_special_registers_name2id;
  std::map<uint64_t, std::string> map_special_registers_id2name;
  // Null until a latency member has been loaded; owned.
  PVSchedulingModel_SASS* scheduling_model = nullptr;
  // Owned.
  std::map<std::string, PVInstructionFieldTable_SASS*> map_field_tables;
  std::map<std::string, std::map<int32_t, std::string>> map_enum_value2label;
  std::map<std::string, std::vector<EnumEntry>> map_enum_entries;

 private:
  // A member's or file's definitions, kept to check their combined fields once every table of
  // the load is known.
  using list_loaded_defs_t = std::vector<std::pair<std::string, PVInstructionDef_SASS*>>;

  PVInstructionDef_SASS* __add_instruction_def(const std::string& class_name);
  void __index_instruction_def(PVInstructionDef_SASS* def);
  PVInstructionFieldTable_SASS* __add_field_table(const std::string& table_name);
  void __merge_special_registers(const SpecialRegisterMapProto& proto);
  void __enter_enum_defs(const EnumDefsProto& proto);
  pv_retval_t __check_combined_fields(const list_loaded_defs_t& loaded_defs);
  pv_retval_t __load_dir_entries(const std::string& directory, list_loaded_defs_t& loaded_defs);
};
