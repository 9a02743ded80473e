#pragma once

// One operand of a decoded PTX statement: its text as written, its numeric value when it is
// a number, and, for a memory address with a register base, that register as a sub-operand.

#include <string>
#include <vector>

#include "common/memory/block_pool.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/assemble/ptx/ptx_ext.h"

class PVOperand_PTX : public PVOperand, public PVOperandExt_PTX {
 public:
  explicit PVOperand_PTX(const PVOperandDef_PTX* def);
  // Copies the sub-operands too, to any depth.
  PVOperand_PTX(const PVOperand_PTX& other);
  PVOperand_PTX& operator=(const PVOperand_PTX&) = delete;
  // Frees the sub-operands, which the operand owns.
  ~PVOperand_PTX() override;

  PVOperand_PTX* clone() const;

  // A parsed module holds millions of operands: they come from a pool through a per-thread
  // cache (block_pool.h).
  static void* operator new(size_t size) { return pv_cached_pooled_new<PVOperand_PTX>(size); }
  static void operator delete(void* block, size_t size) noexcept { pv_cached_pooled_delete<PVOperand_PTX>(block, size); }

  // The statement text of an instruction comes from the instruction, not from here.
  std::string str(bool verbose) override;
  nlohmann::json serialize() override;
  std::vector<PVOperandExt_PTX*> get_addr_operands() const override;

  // The sub-operands of a memory address operand; owned.
  std::vector<PVOperand_PTX*> list_addr_operands;
};
