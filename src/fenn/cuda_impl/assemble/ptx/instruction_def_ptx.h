#pragma once

// One PTX instruction form of a form table (its assembly template and the matchers
// compiled from it) and one template variable (operand definition).

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/memory/block_pool.h"
#include "common/model/instruction_def.h"
#include "common/model/operand_def.h"
#include "common/util/regex.h"
#include "fenn/cuda_impl/assemble/ptx/ptx_ext.h"
#include "fenn/cuda_impl/assemble/ptx/render_plan.h"

class PVOperandDef_PTX : public PVOperandDef, public PVOperandDefExt_PTX {
 public:
  explicit PVOperandDef_PTX(std::string version);
  ~PVOperandDef_PTX() override;

  // A loaded table holds thousands of definitions: they come from a pool.
  static void* operator new(size_t size) { return pv_pooled_new<PVOperandDef_PTX>(size); }
  static void operator delete(void* block, size_t size) noexcept { pv_pooled_delete<PVOperandDef_PTX>(block, size); }

  PVOperandDef* clone() const override;
  // PTX operand definitions come only from the form table.
  pv_retval_t from_proto(std::istream& stream) override;

  pv_operand_def_ptx_params* params() override { return &_params; }
  const pv_operand_def_ptx_params* params() const override { return &_params; }

 private:
  pv_operand_def_ptx_params _params;
};

class PVInstructionDef_PTX : public PVInstructionDef, public PVInstructionDefExt_PTX {
 public:
  // One piece of the opcode word: literal text, or an opcode variable.
  struct _opcode_matcher_t {
    bool is_static = false;
    std::string static_text;
    PVUtilRegex regex;
    std::string pattern;
    std::string var_name;
    // A variable of a modifier type: its text may be absent from a statement.
    bool is_optional = false;
  };

  // One operand (or the guard): the structural expression with one capture group per
  // variable, and the expression each captured text must match.
  struct _operand_matcher_t {
    std::string pattern;
    PVUtilRegex regex;
    std::vector<std::string> list_sub_var_names;
    std::vector<PVUtilRegex> list_sub_regexes;
    std::vector<std::string> list_sub_patterns;

    void reset();
  };

  PVInstructionDef_PTX(std::string version, unsigned int size);
  ~PVInstructionDef_PTX() override;

  // A copy with its own operand definitions (sharing between the maps kept) and without
  // compiled matchers.
  PVInstructionDef* clone() const override;
  pv_retval_t from_proto(std::istream& stream) override;
  // PTX is decoded by the instruction set; a definition decodes nothing.
  pv_retval_t disassemble(const uint8_t* text, PVInstruction*& instruction) override;
  pv_retval_t create_instruction_shell(PVInstruction*& instruction) override;

  pv_instruction_def_ptx_params* params() override { return &_params; }
  const pv_instruction_def_ptx_params* params() const override { return &_params; }

  // Makes an operand definition that this definition owns for its whole life.
  PVOperandDef_PTX* make_operand_def(const std::string& version);

  std::string asm_template;
  std::string mnemonic;
  std::vector<_opcode_matcher_t> list_opcode_matchers;
  std::vector<_operand_matcher_t> list_operand_matchers;
  bool has_predicate = false;
  _operand_matcher_t predicate_matcher;
  std::map<std::string, PVOperandDef*> map_var_to_operand_def;
  // How a decoded statement of this form is written; made with the matchers.
  pv_ptx_render_plan_t render_plan;

 private:
  pv_instruction_def_ptx_params _params;
  // Every operand definition this definition made or copied. The base deletes those its
  // operand maps hold; the rest (named only in map_var_to_operand_def, or replaced there by
  // a later operand of the same name) are deleted here.
  std::vector<PVOperandDef*> _list_owned_operand_defs;
};
