#pragma once

// Builds kernels for the graph analyses from short recipes.
//
// Graph recipe: blocks in layout order separated by ';', each "NAME[:COUNT][>SUCC,SUCC...]",
// COUNT instructions (default 1). "A:2>B,C; B>D; C>D; D" is a diamond. Every edge leaves from
// the source's last pc and enters at the target's base pc.
//
// Instruction recipe: space-separated tokens. "w1", "r1", "rw1": general register 1 written,
// read, or both; a leading 'u' ("uw1") makes it a uniform_general register; "@3": guard Pg = P3;
// "@!7": guard Pg = PT negated (never executes).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel/kernel_def.h"
#include "support/model_kit.h"

namespace pv_test {

class KitKernelDef : public PVKernelDef {
 public:
  PVKernelDef* clone() const override { return nullptr; }
};

class KernelKit {
 public:
  explicit KernelKit(uint32_t instruction_size = 16);

  KitKernelDef& kernel() { return *_kernel; }
  // Builds the recipe's graph into the kernel (replacing its graph): sorted, numbered, with
  // neighbour lists. Instructions are plain ones without operands.
  PVCFG* build(const std::string& recipe);
  PVBasicBlock* block(const std::string& name) const { return _blocks.at(name); }
  // The name of a block of the last built graph ("" for null or an unknown block).
  std::string name_of(const PVBasicBlock* block) const;

  // A new instruction from a recipe, owned by the kit. Its operands are allocated in the
  // order of the tokens, or in the reverse order when reversed is set.
  KitInstruction* instruction(const std::string& recipe, bool reversed = false);
  // Replaces the block's instructions with instructions made from the recipes.
  void fill(PVBasicBlock* block, const std::vector<std::string>& recipes, bool reversed = false);

  KitInstructionDef& def() { return _def; }

 private:
  uint32_t _instruction_size;
  KitInstructionDef _def;
  std::unique_ptr<KitKernelDef> _kernel;
  std::vector<std::unique_ptr<KitInstruction>> _instructions;
  std::map<std::string, PVBasicBlock*> _blocks;
};

}  // namespace pv_test
