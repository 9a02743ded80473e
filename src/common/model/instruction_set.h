#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/model/instruction.h"
#include "common/model/instruction_def.h"

// The instruction set of one architecture: it owns its definitions, indexes them by class name
// and by opcode key, keeps the set's metadata and builds instructions by class name.
class PV_EXPORT PVInstructionSet {
 public:
  // (operand name, sub-operand kind, sub-operand name); an empty kind and name address the
  // operand itself.
  using subop_key_t = std::tuple<std::string, std::string, std::string>;
  // (operand name, sub-operand kind, sub-operand name, constraint name).
  using constrain_key_t = std::tuple<std::string, std::string, std::string, std::string>;
  using map_subop_unsigned_t = std::map<subop_key_t, uint64_t>;
  using map_subop_signed_t = std::map<subop_key_t, int64_t>;
  using map_constrain_unsigned_t = std::map<constrain_key_t, uint64_t>;
  using map_constrain_signed_t = std::map<constrain_key_t, int64_t>;
  using map_modifier_t = std::map<std::string, uint64_t>;

  PVInstructionSet();
  // Destroys every definition of list_instruction_defs.
  virtual ~PVInstructionSet();

  PVInstructionSet(const PVInstructionSet&) = delete;
  PVInstructionSet& operator=(const PVInstructionSet&) = delete;

  // Base: 8, nothing changed.
  virtual pv_retval_t load_metadata_from_dir(std::string dir);
  // Base: 8, out untouched.
  virtual pv_retval_t disassemble(const uint8_t* word, PVInstruction*& out);

  // An empty instruction of the named class; 9 after a warning for an unknown name.
  pv_retval_t create_instruction_shell_by_instruction_name(std::string instr_name,
                                                           PVInstruction*& out);
  // An instruction of the named class with the given values, applied group by group in key
  // order: unsigned and signed sub-operand values, unsigned and signed constraint values, then
  // modifiers. The first failure ends the building and its code is returned; out then holds
  // whatever was made so far, owned by the caller. An unknown name leaves out untouched.
  pv_retval_t create_instruction(std::string instr_name,
                                 const map_subop_unsigned_t& subop_values_unsigned,
                                 const map_subop_signed_t& subop_values_signed,
                                 const map_constrain_unsigned_t& constrain_values_unsigned,
                                 const map_constrain_signed_t& constrain_values_signed,
                                 const map_modifier_t& modifier_values, PVInstruction*& out);

  // The "metadata" object of the set's meta.json entry ("instruction_size",
  // "max_general_reg_per_thread", ...).
  std::map<std::string, nlohmann::json> arch_metadata;
  // Every definition, in load order; owned.
  std::vector<PVInstructionDef*> list_instruction_defs;
  // The same objects by class name and by opcode key (insertion order kept within one key).
  std::map<std::string, PVInstructionDef*> map_instruction_defs;
  std::multimap<uint16_t, PVInstructionDef*> map_opcode_instruction_defs;
  // The directory last given to load_metadata_from_dir.
  std::string dir_metadatas;
};
