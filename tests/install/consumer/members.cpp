// A host that knows the library by its classes' member names and types alone: it walks a kernel
// with a loop, runs the graph and the register liveness, and reads and edits the members the way
// any program holding standard containers does. Exit status 0 when everything holds; otherwise
// each broken expectation is printed.

#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/binary/binary_image.h"
#include "common/kernel/basic_block.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/analysis/register_migration.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"

namespace {

int failures = 0;

void expect(bool holds, const char* what, unsigned long pc = 0) {
  if (holds) return;
  ++failures;
  fprintf(stderr, "members: %s (pc 0x%lx)\n", what, pc);
}

// Functions a host writes against the standard types.
size_t count_named(std::map<std::string, PVOperand*>& operands) { return operands.size(); }
bool same_registers(const std::set<uint64_t>& a, const std::set<uint64_t>& b) { return a == b; }
const std::set<uint64_t>& general_of(const std::map<std::string, std::set<uint64_t>>& sets) {
  static const std::set<uint64_t> none;
  auto found = sets.find("general");
  return found == sets.end() ? none : found->second;
}

// Every ordinary use of the members, on an instruction that the caller may change.
void edit_members(PVInstruction* instruction) {
  std::map<std::string, PVOperand*>& operands = instruction->map_operands;
  const size_t before = count_named(operands);
  std::map<std::string, PVOperand*> copy = operands;
  expect(copy == operands, "a copied operand map equals its source");
  if (!operands.empty()) {
    auto last = operands.rbegin();
    expect(operands.upper_bound(last->first) == operands.end(), "upper_bound past the last name");
    PVOperand* kept = last->second;
    operands.insert_or_assign(last->first, kept);
    operands[last->first] = kept;
  }
  copy.clear();
  expect(count_named(operands) == before, "the operands stay as they were");

  std::map<std::string, PVOperand*> modifiers = instruction->map_modifiers;
  modifiers.erase(modifiers.begin(), modifiers.end());
  expect(modifiers.empty() && instruction->map_modifiers.size() >= modifiers.size(), "erasing a copy of the modifiers");

  std::map<std::string, std::set<uint64_t>>& in = instruction->map_register_set_IN;
  std::set<uint64_t> saved = in["general"];
  in["general"].insert(5);
  expect(in["general"].count(5) == 1, "a register inserted into the live-in set");
  in["general"] = {1, 2, 3};
  expect(*in["general"].rbegin() == 3, "a live-in set from an initialiser list");
  in.insert_or_assign("general", saved);
  expect(same_registers(in.at("general"), saved), "a live-in set put back");

  for (auto& [name, operand] : instruction->map_operands) {
    PVOperandExt_SASS* ext = PVOperandExt_SASS::get_ext_ptr(operand);
    if (ext == nullptr) continue;
    PVOperand_SASS* sass = ext->get_base_ptr();
    std::map<std::string, PVOperand_SASS*> constrains = sass->map_constrains;
    expect(constrains.size() <= sass->list_constrains.size(), "constraints by name are constraints of the list");
    std::vector<PVOperand_SASS*>& sub = sass->c_first_operands;
    expect(sub.size() == ext->get_c_first_operands().size(), "a sub-operand list and its getter agree");
  }
}

}  // namespace

int main(int argc, char** argv) {
  PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
  if (argc != 3 || cubin->get_base_ptr()->fill(std::string(argv[1])) != PV_SUCCESS) return 2;
  std::map<std::string, PVKernelDef*> kernels = cubin->get_map_kernel_def();
  auto found = kernels.find(argv[2]);
  if (found == kernels.end()) return 2;
  PVKernelDef* def = found->second;
  if (def->parse_cfg() != PV_SUCCESS || def->parse_dominator() != PV_SUCCESS ||
      def->parse_register_liveness() != PV_SUCCESS) {
    return 2;
  }
  const uint64_t size = def->cfg->instruction_size;

  // Each instruction's own sets: at a block's start its block's live-in; within the block what is
  // live after one instruction is live before the next; after the last, the block's live-out.
  size_t live_somewhere = 0;
  for (PVBasicBlock* block : def->list_basic_blocks()) {
    const std::set<PVBasicBlock*>& dominators = block->set_dominators;
    expect(block->list_instructions.empty() || dominators.count(block) == 1, "a block dominates itself",
           block->base_pc);
    for (size_t i = 0; i < block->list_instructions.size(); ++i) {
      PVInstruction* instruction = block->list_instructions[i];
      const uint64_t pc = block->base_pc + i * size;
      for (const char* reg_class : {"general", "uniform_general"}) {
        expect(instruction->map_register_set_IN.count(reg_class) == 1, "a live-in set per class", pc);
        expect(instruction->map_register_set_OUT.count(reg_class) == 1, "a live-out set per class", pc);
      }
      const std::set<uint64_t>& in = general_of(instruction->map_register_set_IN);
      const std::set<uint64_t>& out = general_of(instruction->map_register_set_OUT);
      if (!in.empty()) ++live_somewhere;
      if (i == 0 && !block->map_incoming_edges.empty()) {
        expect(same_registers(in, block->map_registers_in["general"]), "live-in of a block's start", pc);
      }
      if (i + 1 < block->list_instructions.size()) {
        expect(same_registers(out, general_of(block->list_instructions[i + 1]->map_register_set_IN)),
               "live-out is the next instruction's live-in", pc);
      } else {
        expect(same_registers(out, block->map_registers_out["general"]), "live-out of a block's end", pc);
      }

      // The JSON form lists the same sets.
      nlohmann::json json = instruction->serialize();
      expect(json["map_register_set_IN"]["general"] == nlohmann::json(std::vector<uint64_t>(in.begin(), in.end())),
             "serialize() lists the live-in set", pc);
      expect(json["map_register_set_OUT"]["general"] == nlohmann::json(std::vector<uint64_t>(out.begin(), out.end())),
             "serialize() lists the live-out set", pc);

      // The planner's search: the highest register of 2 .. 254 not live there, the count not consulted.
      std::set<uint64_t> allocated;
      for (uint64_t reg = 0; reg < 256; ++reg) allocated.insert(reg);
      uint64_t expected = 0;
      for (uint64_t reg = 254; reg >= 2 && expected == 0; --reg) {
        if (in.count(reg) == 0) expected = reg;
      }
      PVRegisterMigrationPlanner planner;
      uint64_t dead = 0;
      const bool any = planner._find_dead_reg(block, i, "general", 0, {}, allocated, dead);
      expect(any == (expected != 0) && dead == expected, "_find_dead_reg takes the highest dead register", pc);
    }
  }
  expect(live_somewhere > 0, "registers are live somewhere in a kernel with a loop");

  // A clone carries the sets with its instructions.
  PVKernelDef* copy = def->clone();
  expect(copy->list_instructions.size() == def->list_instructions.size(), "the clone has every instruction");
  for (size_t i = 0; i < copy->list_instructions.size() && i < def->list_instructions.size(); ++i) {
    expect(copy->list_instructions[i]->map_register_set_IN == def->list_instructions[i]->map_register_set_IN,
           "the clone's live-in sets", i * size);
    expect(copy->list_instructions[i]->map_register_set_OUT == def->list_instructions[i]->map_register_set_OUT,
           "the clone's live-out sets", i * size);
  }
  // Edits on the clone leave the source as it was.
  for (PVInstruction* instruction : copy->list_instructions) edit_members(instruction);
  for (size_t i = 0; i < copy->list_instructions.size() && i < def->list_instructions.size(); ++i) {
    expect(copy->list_instructions[i]->map_register_set_IN == def->list_instructions[i]->map_register_set_IN,
           "the clone's sets after edits", i * size);
  }
  delete copy;

  for (auto& [name, kernel] : kernels) delete kernel;
  delete cubin;
  if (failures == 0) printf("members hold\n");
  return failures == 0 ? 0 : 1;
}
