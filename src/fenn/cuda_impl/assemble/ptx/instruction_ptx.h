#pragma once

// One decoded PTX statement. Its "encoding" is text: the statement rendered from the
// instruction form's template with the decoded guard, opcode word and operand texts.

#include <cstdint>
#include <string>
#include <vector>

#include "common/memory/block_pool.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/ptx/ptx_ext.h"

class PVInstruction_PTX : public PVInstruction, public PVInstructionExt_PTX {
 public:
  explicit PVInstruction_PTX(PVInstructionDef_PTX* def);
  ~PVInstruction_PTX() override;

  // A copy with its own operand objects; the caller owns it.
  PVInstruction_PTX* clone() const;

  // A parsed module holds one per statement: they come from a pool through a per-thread cache
  // (block_pool.h).
  static void* operator new(size_t size) { return pv_cached_pooled_new<PVInstruction_PTX>(size); }
  static void operator delete(void* block, size_t size) noexcept { pv_cached_pooled_delete<PVInstruction_PTX>(block, size); }

  std::string str(bool verbose, bool with_details) override;
  nlohmann::json serialize() override;
  // The statement text, without a terminating zero.
  pv_retval_t encode(std::vector<uint8_t>& out) override;
  // Gives an operand a number: its value and its decimal text. 5 for an unknown operand.
  pv_retval_t set_operand_unsigned(std::string opname, std::string subop_type, std::string subop_name,
                                   uint64_t value) override;
  pv_retval_t set_operand_signed(std::string opname, std::string subop_type, std::string subop_name,
                                 int64_t value) override;
  pv_retval_t set_constrain_unsigned(std::string opname, std::string subop_type, std::string subop_name,
                                     std::string constrain, uint64_t value) override;
  pv_retval_t set_constrain_signed(std::string opname, std::string subop_type, std::string subop_name,
                                   std::string constrain, int64_t value) override;
  pv_retval_t set_modifier(std::string name, uint64_t value) override;
  PVOperand* __clone_operand(const PVOperand* operand) const override;

  pv_instruction_ptx_params* params() override { return &_params; }
  const pv_instruction_ptx_params* params() const override { return &_params; }

 private:
  std::string __render() const;
  pv_retval_t __set_operand_text(const std::string& opname, uint64_t bits, std::string text);

  pv_instruction_ptx_params _params;
};
