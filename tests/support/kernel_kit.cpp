/*
 * Builds small control-flow graphs and instructions from short text recipes. build() lays out the
 * named blocks at consecutive pcs, fills them with instructions that have no operands and then
 * joins them with edges; fill() can afterwards give a block instructions with registers. Both
 * create them through instruction(), which keeps ownership in _instructions and uses the operand
 * definitions the constructor registers. Each build() deletes the graph of the one before, so a
 * PVCFG pointer it returned must no longer be used.
 */
#include "support/kernel_kit.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace pv_test {

namespace {

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// Blank parts are dropped, so repeated spaces or a trailing separator add nothing.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) {
    part = trim(part);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

KernelKit::KernelKit(uint32_t instruction_size)
    : _instruction_size(instruction_size),
      _def("op", instruction_size),
      _kernel(std::make_unique<KitKernelDef>()) {
  // instruction() looks these names up with the letters of a recipe token, so a new kind of token
  // needs its definition here.
  _def.add_operand_def("Pg", "Predicate", "r");
  _def.add_operand_def("Pg@not", "Modifier", "r");
  _def.add_operand_def("r", "Register", "r");
  _def.add_operand_def("w", "Register", "w");
  _def.add_operand_def("rw", "Register", "rw");
}

PVCFG* KernelKit::build(const std::string& recipe) {
  struct parsed_t {
    std::string name;
    uint64_t count = 1;
    std::vector<std::string> successors;
  };
  std::vector<parsed_t> parsed;
  for (const std::string& entry : split(recipe, ';')) {
    parsed_t block;
    std::string head = entry;
    size_t arrow = entry.find('>');
    // "a:2>b,c" splits into the head "a:2" and the successors b and c; the head then gives the
    // name a and the count 2. Without a colon, substr() takes the whole head and the count stays
    // 1.
    if (arrow != std::string::npos) {
      head = trim(entry.substr(0, arrow));
      block.successors = split(entry.substr(arrow + 1), ',');
    }
    size_t colon = head.find(':');
    block.name = trim(head.substr(0, colon));
    if (colon != std::string::npos) block.count = std::stoull(head.substr(colon + 1));
    parsed.push_back(block);
  }

  delete _kernel->cfg;
  _kernel->cfg = new PVCFG(_instruction_size);
  _kernel->list_instructions.clear();
  _kernel->map_pc_instruction.clear();
  _blocks.clear();
  uint64_t pc = 0;
  for (const parsed_t& entry : parsed) {
    PVBasicBlock* block = _kernel->cfg->add_bb_node();
    block->base_pc = pc;
    for (uint64_t i = 0; i < entry.count; ++i) {
      KitInstruction* instruction = this->instruction("");
      block->list_instructions.push_back(instruction);
      _kernel->list_instructions.push_back(instruction);
      _kernel->map_pc_instruction[pc] = instruction;
      pc += _instruction_size;
    }
    // end_pc is the pc of the last instruction, not the one after it. With 16-byte instructions, a
    // first block of two has base 0 and end 16, and the next block starts at 32. An empty block
    // ends at its base, as subtracting would point before it.
    block->end_pc = entry.count != 0 ? pc - _instruction_size : block->base_pc;
    if (!_blocks.emplace(entry.name, block).second) {
      throw std::invalid_argument("block named twice: " + entry.name);
    }
  }
  // Edges wait until all blocks exist, so a recipe may name a successor that is defined later. A
  // name that is no block makes at() throw.
  for (const parsed_t& entry : parsed) {
    PVBasicBlock* from = _blocks.at(entry.name);
    for (const std::string& name : entry.successors) {
      PVBasicBlock* to = _blocks.at(name);
      _kernel->cfg->add_bb_edge(from, to, from->end_pc, to->base_pc);
    }
  }
  _kernel->cfg->assign_ids();
  _kernel->cfg->__sort_bb_edges();
  return _kernel->cfg;
}

std::string KernelKit::name_of(const PVBasicBlock* block) const {
  for (const auto& [name, candidate] : _blocks) {
    if (candidate == block && block != nullptr) return name;
  }
  return "";
}

// The recipe "@!0 w1 ur2" adds predicate 0 negated, a write of general register 1 and a read of
// uniform general register 2. With reversed set, the tokens are added from last to first.
KitInstruction* KernelKit::instruction(const std::string& recipe, bool reversed) {
  auto owned = std::make_unique<KitInstruction>(&_def);
  KitInstruction* instruction = owned.get();
  _instructions.push_back(std::move(owned));

  std::vector<std::string> tokens = split(recipe, ' ');
  if (reversed) std::reverse(tokens.begin(), tokens.end());
  // Numbers the register operands in the order they are added: "w1 r2" gives the names w0 and r1,
  // and reversed it gives r0 and w1. Predicate tokens do not advance it.
  size_t index = 0;
  for (const std::string& token : tokens) {
    if (token[0] == '@') {
      bool negated = token.size() > 1 && token[1] == '!';
      uint64_t predicate = std::stoull(token.substr(negated ? 2 : 1));
      instruction->add_operand(_def.list_operands.at("Pg"), predicate, "predicate");
      instruction->add_operand(_def.list_operands.at("Pg@not"), negated ? 1 : 0);
      continue;
    }
    bool uniform = token[0] == 'u';
    std::string rest = uniform ? token.substr(1) : token;
    size_t digits = rest.find_first_of("0123456789");
    // The letters before the digits must name a registered definition; other letters, or a token
    // without digits, throw std::out_of_range.
    std::string access = rest.substr(0, digits);
    uint64_t reg = std::stoull(rest.substr(digits));
    instruction->add_operand(_def.list_operands.at(access), reg,
                             uniform ? "uniform_general" : "general",
                             access + std::to_string(index++));
  }
  return instruction;
}

void KernelKit::fill(PVBasicBlock* block, const std::vector<std::string>& recipes, bool reversed) {
  // Only the block's own list changes; its pcs and the kernel's instruction list and pc map stay
  // as build() left them.
  block->list_instructions.clear();
  for (const std::string& recipe : recipes) {
    block->list_instructions.push_back(instruction(recipe, reversed));
  }
}

}  // namespace pv_test
