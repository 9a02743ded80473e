// Control-flow graph, dominators and register define/use sets over a synthetic kernel: 5
// instructions per block, 20,000 blocks at the largest size. Prints the time of all three
// together and the bytes the graph holds afterwards per instruction, which stays flat as the
// kernel grows. Target: under 200 ms on one core for 100,000 instructions in 20,000 blocks.
//
// Shape: an entry block dispatching to regions of 20 blocks (a loop around a diamond, followed
// by three diamonds in a row) that all end in one exit block. Each block's dominator set holds
// its whole chain of dominators, so its memory is the sum of the dominator-tree depths: bounded
// here by the region's depth, quadratic for a kernel that is one long chain of regions.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"

namespace {

constexpr uint32_t kInstructionSize = 16;
constexpr uint64_t kInstructionsPerBlock = 5;
constexpr uint64_t kRegionBlocks = 20;

struct OperandDef : PVOperandDef {
  OperandDef(const char* type_text, const char* optype_text) {
    type = type_text;
    optype = optype_text;
  }
  PVOperandDef* clone() const override { return new OperandDef(*this); }
};

struct InstructionDef : PVInstructionDef {
  InstructionDef() : PVInstructionDef(kInstructionSize) {}
  PVInstructionDef* clone() const override { return nullptr; }
};

struct KernelDef : PVKernelDef {
  PVKernelDef* clone() const override { return nullptr; }
};

// Successors of block i of a region starting at block `base`, as offsets within the region;
// -1 stands for the exit block.
const std::vector<std::vector<int>> kRegion = {
    {1}, {2}, {3, 4}, {5}, {5}, {6}, {1, 7},            // loop around a diamond
    {8, 9}, {10}, {10}, {11, 12}, {13}, {13}, {14},     // two diamonds
    {15, 16}, {17}, {17}, {18}, {19}, {-1},             // a third diamond, then out
};

struct Layout {
  std::vector<std::vector<uint64_t>> successors;  // by block index
  std::vector<PVInstruction*> instructions;
};

class SyntheticKernel {
 public:
  explicit SyntheticKernel(uint64_t nb_blocks) {
    pg_ = new OperandDef("Predicate", "r");
    r_ = new OperandDef("Register", "r");
    w_ = new OperandDef("Register", "w");
    rw_ = new OperandDef("Register", "rw");
    def_.list_operands = {{"Pg", pg_}, {"Ra", r_}, {"Rd", w_}, {"Rx", rw_}};

    const uint64_t regions = (nb_blocks - 2) / kRegionBlocks;
    const uint64_t exit = 1 + regions * kRegionBlocks;
    layout_.successors.resize(exit + 1);
    for (uint64_t r = 0; r < regions; ++r) {
      const uint64_t base = 1 + r * kRegionBlocks;
      layout_.successors[0].push_back(base);
      for (uint64_t i = 0; i < kRegionBlocks; ++i) {
        for (int next : kRegion[i]) {
          layout_.successors[base + i].push_back(next < 0 ? exit : base + next);
        }
      }
    }
    std::mt19937_64 random(42);
    for (uint64_t i = 0; i < layout_.successors.size() * kInstructionsPerBlock; ++i) {
      layout_.instructions.push_back(make_instruction(random));
    }
  }

  ~SyntheticKernel() {
    for (PVInstruction* instruction : layout_.instructions) delete instruction;
  }

  uint64_t nb_instructions() const { return layout_.instructions.size(); }

  // Builds the graph the way a builder does, then runs dominators and every define/use query
  // that liveness makes (each entry pc, general and uniform registers).
  void analyse(KernelDef& kernel) const {
    kernel.cfg = new PVCFG(kInstructionSize);
    std::vector<PVBasicBlock*> blocks;
    blocks.reserve(layout_.successors.size());
    for (uint64_t b = 0; b < layout_.successors.size(); ++b) {
      PVBasicBlock* block = kernel.cfg->add_bb_node();
      block->base_pc = b * kInstructionsPerBlock * kInstructionSize;
      block->end_pc = block->base_pc + (kInstructionsPerBlock - 1) * kInstructionSize;
      block->list_instructions.assign(
          layout_.instructions.begin() + b * kInstructionsPerBlock,
          layout_.instructions.begin() + (b + 1) * kInstructionsPerBlock);
      blocks.push_back(block);
    }
    for (uint64_t b = 0; b < blocks.size(); ++b) {
      for (uint64_t next : layout_.successors[b]) {
        kernel.cfg->add_bb_edge(blocks[b], blocks[next], blocks[b]->end_pc, blocks[next]->base_pc);
      }
    }
    kernel.cfg->assign_ids();
    kernel.cfg->__sort_bb_edges();

    if (kernel.parse_dominator() != PV_SUCCESS) std::abort();

    std::set<uint64_t> out;
    for (PVBasicBlock* block : kernel.cfg->list_basic_blocks) {
      for (const char* reg_class : {"general", "uniform_general"}) {
        block->get_registers_use_set(reg_class, block->base_pc, out);
        block->get_registers_define_set(reg_class, block->base_pc, out);
        for (const auto& [source, pcs] : block->map_incoming_edges) {
          block->get_registers_use_set(reg_class, pcs.second, out);
        }
      }
    }
  }

 private:
  PVInstruction* make_instruction(std::mt19937_64& random) {
    auto* instruction = new PVInstruction(&def_);
    auto add = [&](const char* name, const PVOperandDef* def, uint64_t value, const char* cls) {
      auto* operand = new PVOperand(def);
      operand->name = name;
      operand->value.u64 = value;
      operand->has_value = 1;
      instruction->map_operands[name] = operand;
      if (cls != nullptr) instruction->map_register_operands[cls].insert(operand);
    };
    const char* cls = random() % 4 == 0 ? "uniform_general" : "general";
    add("Pg", pg_, random() % 8 == 0 ? random() % 7 : 7, "predicate");
    add("Ra", r_, random() % 64, cls);
    add("Rd", w_, random() % 64, cls);
    if (random() % 3 == 0) add("Rx", rw_, random() % 64, cls);
    return instruction;
  }

  InstructionDef def_;
  OperandDef *pg_, *r_, *w_, *rw_;
  Layout layout_;
};

void BM_GraphDominatorsDefineUse(benchmark::State& state) {
  const SyntheticKernel synthetic(static_cast<uint64_t>(state.range(0)));
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto kernel = std::make_unique<KernelDef>();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    synthetic.analyse(*kernel);
    state.PauseTiming();
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    kernel.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(state.range(0));
  state.counters["instructions"] = static_cast<double>(synthetic.nb_instructions());
  state.counters["graph_bytes_per_instruction"] = bytes / synthetic.nb_instructions();
}
BENCHMARK(BM_GraphDominatorsDefineUse)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
