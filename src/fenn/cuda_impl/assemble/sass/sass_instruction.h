#pragma once

// One SASS instruction: an instance of a PVInstructionDef_SASS holding one PVOperand_SASS per
// operand and modifier of its class, and its machine word once known.
//
// The byte cache (bytes) holds the decoded word, or the word of the last successful encode;
// encode returns a non-empty cache unchanged. The value setters never touch the cache: whoever
// changes a value of an instruction that holds a word empties the cache before encoding.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/memory/block_pool.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_combined_fields.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

class PVInstruction_SASS;
class PVInstructionFieldTable_SASS;
class pv_json_text_writer_t;
class pv_json_tree_writer_t;
struct pv_sass_node_plan_t;

// What the host sees of a SASS instruction.
class PV_EXPORT PVInstructionExt_SASS {
 public:
  virtual ~PVInstructionExt_SASS() = default;

  // A new instruction without operands, owned by the caller; without a definition when def is
  // null or no SASS definition.
  static PVInstructionExt_SASS* create(PVInstructionDefExt_SASS* def);
  // The interface of a SASS instruction; null for null and for other families.
  static PVInstructionExt_SASS* get_ext_ptr(PVInstruction* instruction);
  PVInstruction_SASS* get_base_ptr();
};

class PVInstruction_SASS : public PVInstruction, public PVInstructionExt_SASS {
 public:
  // The combined fields met while encoding, in the order met; they are written last, grouped
  // by table entry id.
  using list_combined_pairs_t = std::vector<pv_sass_combined_field_t>;

  explicit PVInstruction_SASS(PVInstructionDef_SASS* def);
  ~PVInstruction_SASS() override = default;

  // A new instruction of the same definition whose operands are deep copies; the byte cache and
  // the register sets are copied too. The caller owns it.
  PVInstruction_SASS* clone() const;
  // Made and released by the million, like their operands: they come from a pool through a
  // per-thread cache (block_pool.h).
  static void* operator new(size_t size) { return pv_cached_pooled_new<PVInstruction_SASS>(size); }
  static void operator delete(void* block, size_t size) noexcept {
    pv_cached_pooled_delete<PVInstruction_SASS>(block, size);
  }
  PVInstructionDef_SASS* get_def_sass() const { return static_cast<PVInstructionDef_SASS*>(_def); }

  // One-line or block form; the short form leaves out modifiers and constant fields.
  std::string str(bool one_line, bool short_form) override;
  // {"bytes", "exp", "list_modifiers", "list_operands", "map_register_set_IN",
  //  "map_register_set_OUT", "name", "readable_name"}.
  nlohmann::json serialize() override;
  // The JSON form into either writer of json_writer.h: its tree is serialize(); with pc, the
  // "pc" member that a kernel's listing adds. Text written this way equals the tree's text.
  // pc_at, when given to a text writer with a pc, is set to where the pc's digits lie in its
  // output, so that the text can be kept and given other pcs.
  template <class Writer>
  void write_json(Writer& writer, const uint64_t* pc, size_t* pc_at = nullptr);
  // The cached word when there is one; otherwise every field is written and the cache filled.
  pv_retval_t encode(std::vector<uint8_t>& bytes) override;

  // The operand itself (empty kind) or every element of the named sub-operand list whose
  // definition has subop_name. 5 when nothing matched, 9 for an unknown kind.
  pv_retval_t set_operand_unsigned(std::string operand_name, std::string suboperand_kind,
                                   std::string suboperand_name, uint64_t value) override;
  pv_retval_t set_operand_signed(std::string operand_name, std::string suboperand_kind,
                                 std::string suboperand_name, int64_t value) override;
  // The named constraint of the operand itself (empty kind), or the first constraint of that
  // name of every matching sub-operand.
  pv_retval_t set_constrain_unsigned(std::string operand_name, std::string suboperand_kind,
                                     std::string suboperand_name, std::string constrain_name,
                                     uint64_t value) override;
  pv_retval_t set_constrain_signed(std::string operand_name, std::string suboperand_kind,
                                   std::string suboperand_name, std::string constrain_name,
                                   int64_t value) override;
  pv_retval_t set_modifier(std::string modifier_name, uint64_t value) override;
  PVOperand* __clone_operand(const PVOperand* operand) const override;

 private:
  // The body of the four value setters: constrain_name null addresses the operand or its
  // sub-operands themselves, otherwise their constraint of that name.
  pv_retval_t __set_value(const std::string& operand_name, const std::string& suboperand_kind,
                          const std::string& suboperand_name, const std::string* constrain_name, uint64_t value,
                          bool is_signed);
  bool __refuse_without_def(const char* action);

  // Encoder steps (word being written, combined lookups collected on the way). The encoder
  // walks the definition's decode plan, the same digest of the class that the decoder reads.
  pv_retval_t __encode_fields(std::vector<uint8_t>& bytes);
  pv_retval_t __encode_operand_lists(const pv_sass_node_plan_t& node, PVOperand_SASS* operand,
                                     std::vector<uint8_t>& bytes, list_combined_pairs_t& combined);
  // node: the decode plan's entry of operand_def, or null when the operand is not the plan's.
  pv_retval_t __set_field_from_operand_value(const PVOperandDef_SASS* operand_def, const pv_sass_node_plan_t* node,
                                             PVOperand_SASS* operand, std::vector<uint8_t>& bytes,
                                             list_combined_pairs_t& combined);
  // The operand's own constraints (also those of a compound operand, after its brackets).
  pv_retval_t __set_constrain_fields(const PVOperandDef_SASS* operand_def, const pv_sass_node_plan_t* node,
                                     PVOperand_SASS* operand, std::vector<uint8_t>& bytes,
                                     list_combined_pairs_t& combined);
  pv_retval_t __set_combined_operand_value_to_field(const std::vector<PVOperand_SASS*>& list_combined_operand_sass,
                                                    const PVInstructionFieldTable_SASS* field_table_sass,
                                                    std::vector<uint8_t>& bytes);
};

// Appends an instruction's JSON form (its serialize()) with its "pc" added, as the library writes
// every JSON text (common/util/json_writer.h), for a value that stands `indent` blanks in: a SASS
// instruction is written straight from the instruction, any other through its tree. pc_at gets
// where the pc's digits begin in out; std::string::npos when that is not known (not SASS).
void pv_instruction_json_text(PVInstruction* instruction, uint64_t pc, unsigned indent_step, unsigned indent,
                              std::string& out, size_t& pc_at);

extern template void PVInstruction_SASS::write_json(pv_json_tree_writer_t&, const uint64_t*, size_t*);
extern template void PVInstruction_SASS::write_json(pv_json_text_writer_t&, const uint64_t*, size_t*);
