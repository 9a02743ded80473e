// Control-flow graphs and register liveness of SASS kernels: real nvcc kernels with loops and a
// device-function call, and small hand-built kernels for the access rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/kernel/register_access.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"
#include "instrumentation_sass/tasks/task_kit.h"
#include "sass_kernel_kit.h"
#include "support/sass_view.h"
#include "support/library_cubins.h"
#include "support/model_kit.h"

namespace {

using namespace sass_kernel_kit;

std::set<const PVBasicBlock*> reachable(const PVBasicBlock* start, bool forward) {
  std::set<const PVBasicBlock*> seen{start};
  std::deque<const PVBasicBlock*> queue{start};
  while (!queue.empty()) {
    const PVBasicBlock* block = queue.front();
    queue.pop_front();
    for (const auto& [next, pcs] : forward ? block->map_outgoing_edges : block->map_incoming_edges) {
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return seen;
}

const PVBasicBlock* block_at(const PVKernelDef_CUDA_SASS& def, uint64_t pc) {
  PVBasicBlock* block = nullptr;
  return def.get_basic_block_by_pc(pc, block) == PV_SUCCESS ? block : nullptr;
}

// text with the instruction at index replaced by a transfer of the class through register 4 of
// the named operand.
std::vector<uint8_t> with_word(std::vector<uint8_t> text, size_t index, const char* class_name, const char* target) {
  PVInstruction* transfer = nullptr;
  const PVInstructionSet::map_subop_unsigned_t operands = {
      {{target, "", ""}, 4}, {{"Pg", "", ""}, 7}, {{"Pp", "", ""}, 7}};
  EXPECT_EQ(sm90_kit::sm90_set()->create_instruction(class_name, operands, {}, {}, {}, {}, transfer), PV_SUCCESS);
  std::unique_ptr<PVInstruction> owned(transfer);
  std::vector<uint8_t> word;
  EXPECT_EQ(transfer != nullptr ? transfer->encode(word) : PV_FAILED, PV_SUCCESS);
  if (word.size() == 16 && text.size() >= (index + 1) * 16) {
    std::copy(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(index * 16));
  }
  return text;
}

// A CUDA source of the call fixtures (tests/fixtures/calls, which the comparison with the
// reference tools reads too).
std::string fixture(const char* name) {
  return pv_test::read_text(std::filesystem::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls" / name);
}

// Every kernel of a CUDA source compiled with options, with graph and liveness; empty after a
// test failure.
std::vector<std::unique_ptr<PVKernelDef_CUDA_SASS>> analysed_source(const std::string& source,
                                                                    std::vector<std::string> options) {
  options.insert(options.begin(), "-cubin");
  const std::vector<uint8_t> bytes = pv_test::read_file(pv_test::compile_cuda(source, options, ".cubin"));
  std::vector<std::unique_ptr<PVKernelDef_CUDA_SASS>> defs;
  for (const auto& section : sm90_kit::text_sections(bytes)) {
    auto def = decode(section.bytes, section.name);
    EXPECT_NE(def, nullptr) << section.name;
    if (def == nullptr) return {};
    EXPECT_EQ(def->parse_cfg(), PV_SUCCESS) << section.name;
    EXPECT_EQ(def->parse_register_liveness(), PV_SUCCESS) << section.name;
    defs.push_back(std::move(def));
  }
  return defs;
}

// The same for a call fixture.
std::vector<std::unique_ptr<PVKernelDef_CUDA_SASS>> analysed(const char* name, std::vector<std::string> options) {
  return analysed_source(fixture(name), std::move(options));
}

// The pcs of the blocks an edge leaves the block holding pc for.
std::set<uint64_t> successor_pcs(const PVKernelDef_CUDA_SASS& def, uint64_t pc) {
  std::set<uint64_t> pcs;
  PVBasicBlock* block = nullptr;
  if (def.get_basic_block_by_pc(pc, block) != PV_SUCCESS) return pcs;
  for (const auto& [next, edge] : block->map_outgoing_edges) pcs.insert(next->base_pc);
  return pcs;
}

// The graph's shape holds on every real kernel: the blocks tile the text, every edge enters at
// a block's start, every reachable block reaches the exit block.
TEST(SassKernelCfg, RealKernelsGiveWellFormedGraphs) {
  for (const auto& section : sm90_kit::text_sections(cubin())) {
    SCOPED_TRACE(section.name);
    auto def = decode(section.bytes, section.name);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
    const auto& blocks = def->cfg->list_basic_blocks;
    const PVBasicBlock* exit_block = def->cfg->exit_block;
    ASSERT_EQ(blocks.back(), exit_block);
    EXPECT_TRUE(exit_block->is_exit);
    EXPECT_EQ(exit_block->base_pc, (def->list_instructions.size() + 1) * 16);
    uint64_t next_pc = 0;
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b]->id, b);
      EXPECT_EQ(blocks[b]->base_pc, next_pc);
      EXPECT_EQ(blocks[b]->end_pc, blocks[b]->base_pc + (blocks[b]->list_instructions.size() - 1) * 16);
      EXPECT_EQ(blocks[b]->list_instructions.front(), def->map_pc_instruction.at(blocks[b]->base_pc));
      next_pc = blocks[b]->end_pc + 16;
      for (const auto& [to, pcs] : blocks[b]->map_outgoing_edges) EXPECT_EQ(pcs.second, to->base_pc);
    }
    EXPECT_EQ(next_pc, def->list_instructions.size() * 16);
    const auto to_exit = reachable(exit_block, false);
    for (const PVBasicBlock* block : reachable(blocks.front(), true)) EXPECT_TRUE(to_exit.count(block));
    EXPECT_EQ(def->parse_cfg(), PV_SUCCESS) << "built once";
  }
}

// CALL reaches the callee's entry; RET goes back to the instruction after the call, so the
// callee is part of the graph and the code after the call is reached through it.
TEST(SassKernelCfg, CallsAndReturnsAreEdges) {
  auto def = decode_kernel("k_wide");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  uint64_t call_pc = UINT64_MAX, ret_pc = UINT64_MAX, callee_pc = 0;
  for (size_t i = 0; i < def->list_instructions.size(); ++i) {
    const PVInstruction* instruction = def->list_instructions[i];
    const std::string& name = instruction->get_def()->name;
    if (name.rfind("call_rel", 0) == 0) {
      call_pc = i * 16;
      callee_pc = call_pc + 16 + instruction->map_operands.at("Sa")->value.u64;
    }
    if (name.rfind("ret_", 0) == 0) ret_pc = i * 16;
  }
  ASSERT_NE(call_pc, UINT64_MAX);
  ASSERT_NE(ret_pc, UINT64_MAX);
  const PVBasicBlock* call_block = block_at(*def, call_pc);
  const PVBasicBlock* callee = block_at(*def, callee_pc);
  const PVBasicBlock* ret_block = block_at(*def, ret_pc);
  const PVBasicBlock* return_site = block_at(*def, call_pc + 16);
  ASSERT_TRUE(call_block && callee && ret_block && return_site);
  EXPECT_EQ(call_block->end_pc, call_pc);
  EXPECT_EQ(callee->base_pc, callee_pc);
  EXPECT_EQ(return_site->base_pc, call_pc + 16);
  ASSERT_EQ(call_block->map_outgoing_edges.size(), 1u);
  EXPECT_EQ(call_block->map_outgoing_edges.begin()->first, callee);
  EXPECT_TRUE(ret_block->map_outgoing_edges.count(const_cast<PVBasicBlock*>(return_site)));
  EXPECT_TRUE(reachable(def->cfg->list_basic_blocks.front(), true).count(ret_block));
}

// A return goes back after the calls that enter its function only: in "direct", f1 is called by
// the kernel and by f2, f2 and f3 once each. In "through_table" a table of functions is called
// through a register, which may enter any function: every return may also go back after that
// call, and a return that no call the graph follows reaches (f1's, which only the table enters)
// goes back after every call. Each function here is straight-line code, so it returns by the
// first RET from its entry on.
TEST(SassKernelCfg, ReturnsGoBackToTheirOwnCallers) {
  const std::string source = R"(
__device__ __noinline__ int f1(int x) { return x * 3 + 1; }
__device__ __noinline__ int f2(int x) { return f1(x) ^ 5; }
__device__ __noinline__ int f3(int x) { return x - 7; }
__device__ int (*table[2])(int) = {f1, f3};
extern "C" __global__ void direct(int* p) {
  int v = p[threadIdx.x];
  p[threadIdx.x] = f2(v) + f1(v + 1) + f3(v);
}
extern "C" __global__ void through_table(int* p, int s) {
  int v = p[threadIdx.x];
  p[threadIdx.x] = table[s & 1](v) + f3(v);
}
)";
  const auto defs = analysed_source(source, {"-arch=sm_90", "-O3"});
  ASSERT_EQ(defs.size(), 2u);
  for (const auto& def : defs) {
    SCOPED_TRACE(def->mangled_prototype);
    const auto& list = def->list_instructions;
    const std::vector<pv_sass_transfer_t> kinds = pv_sass_transfers_of(list);
    std::map<uint64_t, std::set<uint64_t>> sites_by_target;
    std::set<uint64_t> every_site, unknown_sites, returns;
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t pc = i * 16;
      if (kinds[i] == pv_sass_transfer_t::ret) returns.insert(pc);
      if (kinds[i] != pv_sass_transfer_t::call && kinds[i] != pv_sass_transfer_t::call_unknown) continue;
      every_site.insert(pc + 16);
      uint64_t target = 0;
      if (kinds[i] == pv_sass_transfer_t::call_unknown) {
        unknown_sites.insert(pc + 16);
      } else if (pv_sass_branch_target(list[i], pc, 16, target)) {
        sites_by_target[target].insert(pc + 16);
      }
    }
    std::map<uint64_t, std::set<uint64_t>> expected;  // by return pc
    for (const auto& [target, sites] : sites_by_target) {
      auto ret = returns.lower_bound(target);
      ASSERT_NE(ret, returns.end());
      expected[*ret] = sites;
      expected[*ret].insert(unknown_sites.begin(), unknown_sites.end());
    }
    for (uint64_t ret : returns) {
      if (!expected.count(ret)) expected[ret] = every_site;
      EXPECT_EQ(successor_pcs(*def, ret), expected[ret]) << "RET at pc " << ret;
    }
    if (def->mangled_prototype.find("through_table") == std::string::npos) {
      EXPECT_EQ(sites_by_target.size(), 3u);
      EXPECT_EQ(every_site.size(), 4u);
      EXPECT_TRUE(unknown_sites.empty());
      EXPECT_EQ(returns.size(), 3u) << "each RET belongs to one function";
    } else {
      EXPECT_EQ(sites_by_target.size(), 1u) << "f3";
      EXPECT_EQ(unknown_sites.size(), 1u) << "the table's call";
      EXPECT_GE(returns.size(), 2u) << "f1, only the table enters it, and f3";
    }
  }
}

// BRA.DIV branches only while the warp is diverged: unguarded, it still falls through to the
// warp-wide path after it, which must stay reachable and have its live registers.
TEST(SassKernelCfg, DivergenceBranchKeepsItsFallThrough) {
  size_t nb_unguarded = 0;
  for (const auto& def : analysed("shuffles.cu", {"-arch=sm_90", "-O3"})) {
    SCOPED_TRACE(def->mangled_prototype);
    ASSERT_EQ(def->parse_dominator(), PV_SUCCESS);
    const auto forward = reachable(def->cfg->list_basic_blocks.front(), true);
    for (size_t i = 0; i < def->list_instructions.size(); ++i) {
      const PVInstruction* instruction = def->list_instructions[i];
      if (instruction->get_def()->name.rfind("bra_div", 0) != 0 || pv_sass_guard_of(instruction) != pv_sass_guard_t::always) {
        continue;
      }
      ++nb_unguarded;
      const PVBasicBlock* block = block_at(*def, i * 16);
      const PVBasicBlock* next = block_at(*def, (i + 1) * 16);
      ASSERT_TRUE(block && next);
      EXPECT_EQ(block->map_outgoing_edges.size(), 2u);
      EXPECT_TRUE(block->map_outgoing_edges.count(const_cast<PVBasicBlock*>(next)));
      EXPECT_TRUE(forward.count(next));
      EXPECT_NE(next->idom, nullptr);
      EXPECT_FALSE(next->map_registers_in.at("general").empty());
    }
  }
  EXPECT_GT(nb_unguarded, 0u);
}

TEST(SassKernelCfg, BlockLookups) {
  auto def = decode_kernel("k_loop");
  ASSERT_NE(def, nullptr);
  PVBasicBlock* block = nullptr;
  std::vector<PVBasicBlock*> all;
  EXPECT_EQ(def->get_basic_block_by_pc(0, block), PV_FAILED_NOT_READY);
  EXPECT_EQ(def->get_all_basic_blocks(all), PV_FAILED_NOT_READY);
  EXPECT_TRUE(all.empty());
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  const uint64_t n = def->list_instructions.size();
  EXPECT_EQ(def->get_basic_block_by_pc((n + 1) * 16, block), PV_SUCCESS);
  EXPECT_EQ(block, def->cfg->exit_block);
  EXPECT_EQ(def->get_basic_block_by_pc(n * 16, block), PV_FAILED_NOT_EXIST);
  all.push_back(nullptr);
  EXPECT_EQ(def->get_all_basic_blocks(all), PV_SUCCESS);
  EXPECT_EQ(all.size(), def->cfg->list_basic_blocks.size() + 1) << "appended, not replaced";
}

// A word made from a real one: an indirect branch leaves the graph incomplete.
TEST(SassKernelCfg, IndirectBranchMakesTheGraphIncomplete) {
  auto def = decode(with_word(kernel_text("k_loop"), 2, "brx__R_R", "Ra"));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->parse_cfg(), PV_FAILED_MISMATCH);
  EXPECT_NE(def->cfg, nullptr) << "the graph is built without the unknown edges";
}

// Calls whose callee the graph cannot follow (printf, assert, malloc, tables of device-function
// pointers, virtual calls, and -G's calls of every device function by relocation): the call's
// block falls through to the next instruction, what the callee may read by nvcc's calling
// convention is live before it, and the call kills nothing. Every such call sets its return
// address R20:R21 (by MOV, IMAD.MOV, HFMA2.MMA or a 64-bit LEPC), so the convention bounds it:
// nothing but the callee's address becomes live before it, no uniform register at all. No zero
// register is ever live.
TEST(SassKernelCfg, UnknownCallsFallThroughAndKeepTheConventionLive) {
  const std::set<uint64_t> convention = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21};
  for (const char* source : {"calls.cu", "printf.cu", "malloc.cu", "virtual.cu", "tables.cu"}) {
    for (const char* arch : {"-arch=sm_90", "-arch=sm_90a"}) {
      for (const char* mode : {"-O3", "-G", "-lineinfo"}) {
        SCOPED_TRACE(std::string(source) + " " + arch + " " + mode);
        size_t nb_unknown = 0;
        for (const auto& def : analysed(source, {arch, mode})) {
          SCOPED_TRACE(def->mangled_prototype);
          for (const PVBasicBlock* block : def->cfg->list_basic_blocks) {
            EXPECT_FALSE(block->map_registers_in.at("general").count(255));
            EXPECT_FALSE(block->map_registers_out.at("uniform_general").count(63));
          }
          for (size_t i = 0; i < def->list_instructions.size(); ++i) {
            const PVInstruction* instruction = def->list_instructions[i];
            const auto in = live_registers(*def, instruction, "general");
            const auto out = live_registers(*def, instruction, "general", true);
            EXPECT_FALSE(in.count(255) || out.count(255)) << "pc " << i * 16;
            EXPECT_FALSE(live_registers(*def, instruction, "uniform_general").count(63)) << "pc " << i * 16;
            if (!pv_sass_is_unknown_call(instruction)) continue;
            ++nb_unknown;
            const PVBasicBlock* block = block_at(*def, i * 16);
            const PVBasicBlock* next = block_at(*def, (i + 1) * 16);
            ASSERT_TRUE(block && next);
            EXPECT_EQ(block->end_pc, i * 16);
            EXPECT_TRUE(block->map_outgoing_edges.count(const_cast<PVBasicBlock*>(next)));
            EXPECT_TRUE(std::includes(in.begin(), in.end(), convention.begin(), convention.end())) << "pc " << i * 16;
            EXPECT_TRUE(std::includes(in.begin(), in.end(), out.begin(), out.end())) << "pc " << i * 16;
            const auto own = registers_of(instruction, "general");  // the callee's address
            for (uint64_t id : in) {
              EXPECT_TRUE(convention.count(id) || out.count(id) || own.count(id)) << "pc " << i * 16 << " R" << id;
            }
            EXPECT_EQ(live_registers(*def, instruction, "uniform_general"),
                      live_registers(*def, instruction, "uniform_general", true))
                << "pc " << i * 16;
          }
        }
        EXPECT_GT(nb_unknown, 0u);
      }
    }
  }
}

// A call through a register whose block does not set the return address R20:R21 shows no sign
// of the convention: every register of the kernel is live before it.
TEST(SassKernelLiveness, CallWithoutTheConventionReadsEveryRegister) {
  auto def = decode(with_word(kernel_text("k_loop"), 2, "call_abs__U_U", "URa"));
  ASSERT_NE(def, nullptr);
  def->nb_reg_per_thread = 40;
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  const PVInstruction* call = def->list_instructions[2];
  const auto in = live_registers(*def, call, "general");
  for (uint64_t id = 0; id < 40; ++id) EXPECT_TRUE(in.count(id)) << "R" << id;
  for (uint64_t id : def->set_general_reg_idx) EXPECT_TRUE(id == 255 || in.count(id)) << "R" << id;
  EXPECT_EQ(live_registers(*def, call, "uniform_general").size(), 63u);
}

// Device functions that the graph enters from no edge (called through a table of pointers, a
// virtual call, or by relocation in -G and -rdc builds): every block but the kernel's first has
// live into it all it reads before writing, and a function's entry also what the convention lets
// its caller hand it. Under -rdc each function is a section of its own, decoded here as a kernel
// whose first block is the function's entry.
TEST(SassKernelLiveness, FunctionsEnteredFromNoEdgeHaveWhatTheyReadLive) {
  const std::vector<uint64_t> convention = pv_sass_convention_reads("general");
  struct build_t {
    std::vector<std::string> flags;
    bool enters_from_no_edge;  // whether functions lie inside the kernels' own sections
  };
  const build_t builds[] = {
      {{"-arch=sm_90", "-O3"}, true},
      {{"-arch=sm_90", "-G"}, true},
      {{"-arch=sm_90", "-O3", "-rdc=true"}, false},
      {{"-arch=sm_90a", "-G", "-rdc=true"}, false},
  };
  for (const char* source : {"tables.cu", "virtual.cu", "calls.cu"}) {
    for (const build_t& build : builds) {
      SCOPED_TRACE(std::string(source) + " " + testing::PrintToString(build.flags));
      size_t nb_entered = 0;
      for (const auto& def : analysed(source, build.flags)) {
        SCOPED_TRACE(def->mangled_prototype);
        const bool calls_out = !pv_sass_unknown_calls(*def).empty();
        const auto& blocks = def->cfg->list_basic_blocks;
        for (size_t b = 1; b < blocks.size(); ++b) {
          PVBasicBlock* block = blocks[b];
          if (block->list_instructions.empty()) continue;
          for (const std::string reg_class : {"general", "uniform_general"}) {
            std::set<uint64_t> use;
            ASSERT_EQ(block->get_registers_use_set(reg_class, block->base_pc, use), PV_SUCCESS);
            const auto& in = block->map_registers_in.at(reg_class);
            for (uint64_t id : use) {
              EXPECT_TRUE(in.count(id)) << "block at 0x" << std::hex << block->base_pc << " " << reg_class << " "
                                        << std::dec << id;
            }
          }
          if (!block->map_incoming_edges.empty() || !calls_out) continue;
          ++nb_entered;
          const auto& in = block->map_registers_in.at("general");
          for (uint64_t id : convention) {
            EXPECT_TRUE(in.count(id)) << "block at 0x" << std::hex << block->base_pc << std::dec << " R" << id;
          }
          EXPECT_TRUE(block->map_registers_in.at("uniform_general") ==
                      live_registers(*def, block->list_instructions.front(), "uniform_general"))
              << "no uniform register comes from a caller";
        }
      }
      if (build.enters_from_no_edge) {
        EXPECT_GT(nb_entered, 0u);
      }
    }
  }
}

// Nothing writes a uniform register before a kernel (or a function of its own section) starts,
// so none is live into its first instruction. The FP64 division's slow path holds words of key
// 0x0446, whose register fields are general registers.
TEST(SassKernelLiveness, NoUniformRegisterIsLiveIntoAKernel) {
  size_t nb_0446 = 0;
  for (const char* source : {"calls.cu", "slow_paths.cu"}) {
    for (const char* mode : {"-O3", "-G"}) {
      SCOPED_TRACE(std::string(source) + " " + mode);
      for (const auto& def : analysed(source, {"-arch=sm_90", mode})) {
        SCOPED_TRACE(def->mangled_prototype);
        EXPECT_EQ(live_registers(*def, def->list_instructions.front(), "uniform_general"), std::set<uint64_t>());
        for (const PVInstruction* instruction : def->list_instructions) {
          nb_0446 += instruction->get_def()->name == "unknown_0446__raw0446";
        }
      }
    }
  }
  EXPECT_GT(nb_0446, 0u);
}

// The keys that the reference reads without a syntax hold general registers in bytes 16-23
// (written), 24-31, 32-39 and 64-71 (read), and a uniform one in bits 32-37, as the code around
// their words in the CUDA libraries shows (tools/sass90/data/draft_registers.json). nvcc writes
// three of them for unsigned min/max and the FP64 division: in its code, what such a word reads
// is live into it, and what it writes is read after it and was dead before it (unless it also
// reads it or is predicated).
TEST(SassKernelLiveness, WordsWithoutASyntaxReadAndWriteTheRegistersTheirBytesName) {
  const char* source = R"(
__global__ void k(unsigned* y, const unsigned* x, const double* a, double* b, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    y[i] = max(x[i], x[i + n]) + min(x[i], 7u);
    b[i] = a[i] / a[i + n];
  }
})";
  const std::set<std::string> classes = {
      "unknown_1c46__raw1c46", "unknown_1e46__raw1e46", "unknown_0246__raw0246", "unknown_1c48__raw1c48",
      "unknown_0248__raw0248", "unknown_0446__raw0446", "unknown_0846__raw0846", "unknown_0848__raw0848",
      "unknown_020f__raw020f", "unknown_1c0f__raw1c0f"};
  std::set<std::string> seen;
  for (const char* mode : {"-O3", "-G"}) {
    SCOPED_TRACE(mode);
    const std::vector<uint8_t> cubin =
        pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90", mode}, ".cubin"));
    for (const auto& section : sm90_kit::text_sections(cubin)) {
      SCOPED_TRACE(section.name);
      auto def = decode(section.bytes, section.name);
      ASSERT_NE(def, nullptr);
      ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
      ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
      for (const PVInstruction* instruction : def->list_instructions) {
        const std::string& name = instruction->get_def()->name;
        if (classes.count(name) == 0) continue;
        seen.insert(name);
        SCOPED_TRACE(name);
        const auto in = live_registers(*def, instruction, "general");
        const auto out = live_registers(*def, instruction, "general", true);
        std::set<uint64_t> reads;
        std::vector<uint64_t> writes;
        for (const PVOperand* operand : instruction->map_register_operands.at("general")) {
          const uint64_t reg = operand->value.u64;
          if (reg == 255) continue;
          if (operand->get_def()->optype == "w") {
            writes.push_back(reg);
          } else {
            reads.insert(reg);
          }
        }
        ASSERT_EQ(writes.size(), 1u);
        for (uint64_t reg : reads) EXPECT_TRUE(in.count(reg)) << "R" << reg << " read";
        EXPECT_TRUE(out.count(writes[0])) << "R" << writes[0] << " written";
        const bool predicated = instruction->map_operands.at("Pg")->value.u64 != 7;
        if (!predicated && reads.count(writes[0]) == 0) {
          EXPECT_FALSE(in.count(writes[0])) << "R" << writes[0];
        }
      }
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"unknown_0248__raw0248", "unknown_0446__raw0446", "unknown_0848__raw0848"}));
}

// A warpgroup matrix word (wgmma.mma_async: HGMMA, IGMMA, BGMMA, and QGMMA of the fp8 types)
// reads more registers than its fields name: its descriptor field URx the quad URx..URx+3 (A's
// descriptor, then B's), its A fragment in registers four registers from Ra, its accumulators as
// many from Rc as the shape holds (N/2 of 32 bits, N/4 of 16; none when scale-d is 0 and Rc is
// RZ), a sparse form's metadata register; it writes the accumulators from Rd. Where ptxas puts
// each operand is read by tools/sass90/wgmma_registers.py. In nvcc's kernels of every type, all
// of them are live into the word, what it writes is live after it (the kernel stores it), and no
// trace task's inserted code writes one of them where the kernel still needs it.
struct matrix_case_t {
  const char* kernel;
  const char* instruction;  // up to its operands
  int nb_accumulators;
  bool a_in_registers;
  bool sparse;
  bool scale_zero;           // scale-d 0: the accumulators are written, not read
  const char* tail;          // the operands after scale-d
};

const matrix_case_t kMatrixCases[] = {
    {"wg01", "wgmma.mma_async.sync.aligned.m64n8k16.f32.f16.f16", 4, false, false, false, ", 1, 1, 0, 0"},
    {"wg02", "wgmma.mma_async.sync.aligned.m64n64k16.f16.f16.f16", 16, true, false, false, ", 1, 1, 0"},
    {"wg03", "wgmma.mma_async.sync.aligned.m64n16k16.f32.bf16.bf16", 8, false, false, false, ", -1, -1, 1, 1"},
    {"wg04", "wgmma.mma_async.sync.aligned.m64n8k8.f32.tf32.tf32", 4, true, false, false, ", 1, 1"},
    {"wg05", "wgmma.mma_async.sync.aligned.m64n8k32.f32.e4m3.e4m3", 4, false, false, false, ", 1, 1"},
    {"wg06", "wgmma.mma_async.sync.aligned.m64n8k32.f32.e4m3.e4m3", 4, true, false, false, ", 1, 1"},
    {"wg07", "wgmma.mma_async.sync.aligned.m64n256k32.f32.e4m3.e5m2", 128, false, false, false, ", -1, 1"},
    {"wg08", "wgmma.mma_async.sync.aligned.m64n24k32.f16.e5m2.e4m3", 6, true, false, false, ", 1, 1"},
    {"wg09", "wgmma.mma_async.sync.aligned.m64n16k32.f32.e5m2.e5m2", 8, false, false, true, ", 1, 1"},
    {"wg10", "wgmma.mma_async.sync.aligned.m64n48k32.satfinite.s32.s8.u8", 24, false, false, false, ""},
    {"wg11", "wgmma.mma_async.sync.aligned.m64n16k32.s32.u8.s8", 8, true, false, false, ""},
    {"wg12", "wgmma.mma_async.sync.aligned.m64n8k256.s32.b1.b1.and.popc", 4, false, false, false, ""},
    {"wg13", "wgmma.mma_async.sync.aligned.m64n32k256.s32.b1.b1.and.popc", 16, true, false, false, ""},
    {"wg14", "wgmma.mma_async.sp.sync.aligned.m64n16k32.f32.f16.f16", 8, false, true, false, ", 1, 1, 0, 0"},
    {"wg15", "wgmma.mma_async.sp.sync.aligned.m64n8k64.f32.e4m3.e4m3", 4, true, true, false, ", 1, 1"},
    {"wg16", "wgmma.mma_async.sp.sync.aligned.m64n16k64.s32.s8.s8", 8, true, true, false, ""},
};

// One kernel a case: the accumulators loaded from out and stored back, A from ain or from the
// descriptor parameter, B from its descriptor, scale-d from a predicate on scale.
std::string matrix_source() {
  std::string source = "#include <cstdint>\n";
  for (const matrix_case_t& c : kMatrixCases) {
    const bool floats = std::string(c.instruction).find(".f32.") != std::string::npos;
    const std::string n = std::to_string(c.nb_accumulators);
    std::string d, outs;
    for (int i = 0; i < c.nb_accumulators; ++i) {
      d += (i ? ",%" : "%") + std::to_string(i);
      outs += (i ? ", \"+" : "\"+") + std::string(floats ? "f" : "r") + "\"(d[" + std::to_string(i) + "])";
    }
    int next = c.nb_accumulators;
    auto slot = [&] { return "%" + std::to_string(next++); };
    std::string a = c.a_in_registers ? "{" + slot() + "," + slot() + "," + slot() + "," + slot() + "}" : slot();
    std::string operands = "{" + d + "}, " + a + ", " + slot();
    std::string ins = c.a_in_registers ? "\"r\"(ain[0]), \"r\"(ain[1]), \"r\"(ain[2]), \"r\"(ain[3])" : "\"l\"(adesc)";
    ins += ", \"l\"(bdesc)";
    if (c.sparse) {
      operands += ", " + slot() + ", 0";
      ins += ", \"r\"(meta)";
    }
    std::string setp;
    if (c.scale_zero) {
      operands += ", 0";
    } else {
      setp = "setp.ne.b32 p, " + slot() + ", 0; ";
      operands += ", p";
      ins += ", \"r\"(scale)";
    }
    const std::string type = floats ? "float" : "unsigned";
    source += "extern \"C\" __global__ void " + std::string(c.kernel) + "(" + type +
              "* out, uint64_t adesc, uint64_t bdesc, int scale, const unsigned* ain, unsigned meta) {\n"
              "  " + type + " d[" + n + "];\n"
              "  for (int k = 0; k < " + n + "; ++k) d[k] = out[threadIdx.x + 128 * k];\n"
              "  ain += threadIdx.x * 4;\n"
              "  asm volatile(\"wgmma.fence.sync.aligned;\");\n"
              "  asm volatile(\"{ .reg .pred p; " + setp + c.instruction + " " + operands + c.tail + "; }\" : " +
              outs + " : " + ins + ");\n"
              "  asm volatile(\"wgmma.commit_group.sync.aligned;\");\n"
              "  asm volatile(\"wgmma.wait_group.sync.aligned 0;\");\n"
              "  for (int k = 0; k < " + n + "; ++k) out[threadIdx.x + 128 * k] = d[k];\n"
              "}\n";
  }
  return source;
}

TEST(SassKernelLiveness, WarpgroupMatrixWordsHoldEveryRegisterTheyRead) {
  using reg_set = std::set<pv_test::sass_reg_t>;
  ASSERT_NE(task_kit::sm90(), nullptr);
  task_kit::Cubin cubin(matrix_source(), {"-cubin", "-arch=sm_90a", "-O3"});
  pv_test::CudaStandIn cuda;
  for (const matrix_case_t& c : kMatrixCases) {
    SCOPED_TRACE(std::string(c.kernel) + " " + c.instruction);
    PVKernelDef_CUDA_SASS* def = cubin.kernel(c.kernel);
    ASSERT_NE(def, nullptr);
    size_t word = def->list_instructions.size();
    for (size_t i = 0; i < def->list_instructions.size(); ++i) {
      if (pv_test::class_of(def->list_instructions[i]).find("gmma") != std::string::npos) {
        ASSERT_EQ(word, def->list_instructions.size()) << "one matrix word";
        word = i;
      }
    }
    ASSERT_LT(word, def->list_instructions.size());
    const PVInstruction* matrix = def->list_instructions[word];
    SCOPED_TRACE(pv_test::class_of(matrix));

    // What the word reads and writes, from its fields and the shape of the case.
    reg_set reads, writes;
    const char* descriptor = c.a_in_registers ? "Sb" : "Sa";
    const auto quad = pv_test::member_of(matrix, descriptor, "gmma", c.a_in_registers ? "URb" : "URa");
    ASSERT_TRUE(quad.has_value());
    for (int i = 0; i < 4; ++i) reads.insert({"uniform_general", static_cast<uint64_t>(*quad + i)});
    if (c.a_in_registers) {
      for (int i = 0; i < 4; ++i) reads.insert({"general", *pv_test::value_of(matrix, "Ra") + i});
    }
    const uint64_t rc = *pv_test::value_of(matrix, "Rc");
    EXPECT_EQ(rc == 255, c.scale_zero) << "R" << rc;
    const uint64_t rd = *pv_test::value_of(matrix, "Rd");
    for (int i = 0; i < c.nb_accumulators; ++i) {
      if (rc != 255) reads.insert({"general", rc + i});
      writes.insert({"general", rd + i});
    }
    if (c.sparse) reads.insert({"general", *pv_test::value_of(matrix, "Re")});

    for (const char* reg_class : {"general", "uniform_general"}) {
      // The decoded word names these registers and no others.
      std::set<uint64_t> named, expected;
      for (uint64_t id : registers_of(matrix, reg_class)) {
        if (id != kPvSassRegisterClasses[pv_sass_register_class_index(reg_class)].valueless) named.insert(id);
      }
      for (const reg_set* regs : {&reads, &writes}) {
        for (const auto& reg : *regs) {
          if (reg.cls == reg_class) expected.insert(reg.id);
        }
      }
      EXPECT_EQ(named, expected) << reg_class;
      const auto in = live_registers(*def, matrix, reg_class);
      const auto out = live_registers(*def, matrix, reg_class, true);
      for (const auto& reg : reads) {
        if (reg.cls == reg_class) {
          EXPECT_TRUE(in.count(reg.id)) << pv_test::reg_text(reg) << " read";
        }
      }
      for (const auto& reg : writes) {
        if (reg.cls == reg_class) {
          EXPECT_TRUE(out.count(reg.id)) << pv_test::reg_text(reg) << " written";
        }
      }
    }

    // Whether the kernel still needs reg at index: read (by the word, as above) before anything
    // from index on writes it. The kernels run straight through.
    auto needed = [&](size_t index, const pv_test::sass_reg_t& reg) {
      for (size_t i = index; i < def->list_instructions.size(); ++i) {
        if (i == word) {
          if (reads.count(reg)) return true;
          if (writes.count(reg)) return false;
          continue;
        }
        std::vector<uint64_t> use, define;
        pv_register_use_define(*def->list_instructions[i], reg.cls, use, define);
        if (std::count(use.begin(), use.end(), reg.id)) return true;
        if (std::count(define.begin(), define.end(), reg.id)) return false;
      }
      return false;
    };
    for (const char* task : {"trace_dmem_cycle", "count_control_flow", "trace_control_flow"}) {
      SCOPED_TRACE(task);
      task_kit::Launch launch(def, task);
      ASSERT_NE(launch.cxt, nullptr);
      ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
      const auto snippets = task_kit::snippets(*launch.cxt);
      // The kernels run straight through: trace_control_flow finds no branch to trace.
      EXPECT_EQ(snippets.empty(), std::string(task) == "trace_control_flow");
      for (const auto& [origin, inserted] : snippets) {
        for (const PVInstruction* instruction : inserted) {
          for (const pv_test::sass_reg_t& reg : pv_test::footprint_of(instruction).writes) {
            if (reads.count(reg) || writes.count(reg)) {
              EXPECT_FALSE(needed(origin, reg)) << pv_test::reg_text(reg) << " taken before index " << origin;
            }
          }
        }
      }
      pv_trace_buffer_discard(*launch.cxt);
    }
  }
}

TEST(SassKernelLiveness, WideValuesStayLiveWhole) {
  auto def = decode_kernel("k_wide");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->parse_register_liveness(), PV_FAILED_NOT_READY);
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  size_t checked = 0;
  for (const PVInstruction* instruction : def->list_instructions) {
    if (instruction->get_def()->readable_name != "DFMA") continue;
    const auto in = live_registers(*def, instruction, "general");
    for (const char* source : {"Ra", "Rc"}) {
      const uint64_t reg = instruction->map_operands.at(source)->value.u64;
      EXPECT_TRUE(in.count(reg) && in.count(reg + 1)) << source << " R" << reg;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  std::vector<uint64_t> ids;
  EXPECT_FALSE(pv_instruction_live_registers(def->list_instructions.front(), "predicate", false, ids));
  EXPECT_TRUE(def->cfg->list_basic_blocks.front()->map_registers_in.at("general").empty())
      << "the entry block has no incoming edge";
  EXPECT_TRUE(def->cfg->exit_block->map_registers_in.at("general").empty());

  // A rebuilt graph needs its liveness again.
  delete def->cfg;
  def->cfg = new PVCFG(16);
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  EXPECT_FALSE(def->is_register_liveness_parsed);
  ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  EXPECT_TRUE(pv_instruction_live_registers(def->cfg->list_basic_blocks.front()->list_instructions.front(), "general",
                                            true, ids));
}

// Liveness over real kernels (the kit's, one that keeps about a hundred registers live around a
// loop, and those of a cuBLAS cubin), against
// a plain fixed point over the blocks' define/use records of a second decoding (records the
// liveness itself has not written): the blocks' live sets, and each block's first and middle
// instruction by IN(p) = USE(p..end) | (OUT(block) - DEF(p..end)); within a block the live-out
// of an instruction is the live-in of the next.
TEST(SassKernelLiveness, AgreesWithAPlainFixedPointOnLibraryKernels) {
  using reg_set = std::set<uint64_t>;
  constexpr size_t kLargest = 3000;  // instructions, to keep the plain fixed point quick
  size_t checked = 0;
  size_t widest = 0;
  auto check_cubin = [&](const std::vector<uint8_t>& bytes) {
    for (const auto& section : sm90_kit::text_sections(bytes)) {
      if (section.bytes.size() / 16 > kLargest) continue;
      SCOPED_TRACE(section.name);
      auto def = decode(section.bytes, section.name);
      auto plain = decode(section.bytes, section.name);
      ASSERT_TRUE(def && plain);
      const pv_retval_t built = def->parse_cfg();
      ASSERT_TRUE(built == PV_SUCCESS || built == PV_FAILED_MISMATCH);
      ASSERT_EQ(plain->parse_cfg(), built);
      ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
      const bool calls_out = !pv_sass_unknown_calls(*def).empty();
      const auto& blocks = def->cfg->list_basic_blocks;
      const auto& plain_blocks = plain->cfg->list_basic_blocks;
      ASSERT_EQ(blocks.size(), plain_blocks.size());
      for (const std::string reg_class : {"general", "uniform_general"}) {
        SCOPED_TRACE(reg_class);
        auto record = [&](PVBasicBlock* block, uint64_t pc, bool define) {
          reg_set out;
          EXPECT_EQ(define ? block->get_registers_define_set(reg_class, pc, out)
                           : block->get_registers_use_set(reg_class, pc, out),
                    PV_SUCCESS);
          return out;
        };
        auto transfer = [&](PVBasicBlock* block, uint64_t pc, const reg_set& out) {
          reg_set in = record(block, pc, false);
          const reg_set define = record(block, pc, true);
          for (uint64_t reg : out) {
            if (!define.count(reg)) in.insert(reg);
          }
          return in;
        };
        std::map<const PVBasicBlock*, reg_set> in, out;
        for (bool changed = true; changed;) {
          changed = false;
          for (auto it = plain_blocks.rbegin(); it != plain_blocks.rend(); ++it) {
            reg_set next_out;
            for (const auto& [to, pcs] : (*it)->map_outgoing_edges) next_out.insert(in[to].begin(), in[to].end());
            reg_set next_in = transfer(*it, (*it)->base_pc, next_out);
            changed |= next_in != in[*it] || next_out != out[*it];
            in[*it] = std::move(next_in);
            out[*it] = std::move(next_out);
          }
        }
        for (size_t b = 0; b < blocks.size(); ++b) {
          PVBasicBlock* block = blocks[b];
          PVBasicBlock* expected = plain_blocks[b];
          const reg_set& expected_out = out[expected];
          widest = std::max(widest, expected_out.size());
          const PVBasicBlock::register_set_t& live_out = block->map_registers_out.at(reg_class);
          const PVBasicBlock::register_set_t& live_in = block->map_registers_in.at(reg_class);
          EXPECT_EQ(reg_set(live_out.begin(), live_out.end()), expected_out) << "block " << b;
          // The kernel's entry has nothing live into it unless an edge enters it; other code that
          // no edge enters is a device function a call out of the graph may reach.
          reg_set expected_in = b == 0 && block->map_incoming_edges.empty() ? reg_set() : in[expected];
          if (b > 0 && block->map_incoming_edges.empty() && !block->list_instructions.empty() && calls_out) {
            for (uint64_t id : pv_sass_convention_reads(reg_class)) expected_in.insert(id);
          }
          EXPECT_EQ(reg_set(live_in.begin(), live_in.end()), expected_in) << "block " << b;
          const auto& list = block->list_instructions;
          for (size_t k : {size_t{0}, list.size() / 2}) {
            if (k >= list.size()) continue;
            EXPECT_EQ(live_registers(*def, list[k], reg_class),
                      transfer(expected, expected->base_pc + k * 16, expected_out))
                << "block " << b << ", instruction " << k;
          }
          for (size_t k = 0; k < list.size(); ++k) {
            const reg_set next =
                k + 1 < list.size() ? live_registers(*def, list[k + 1], reg_class) : expected_out;
            ASSERT_EQ(live_registers(*def, list[k], reg_class, true), next) << "block " << b << ", instruction " << k;
          }
        }
      }
      ++checked;
    }
  };
  ASSERT_NO_FATAL_FAILURE(check_cubin(cubin()));
  ASSERT_NO_FATAL_FAILURE(
      pv_test::visit_library_cubins({"libcublas.so."}, 1, [&](pv_test::library_cubin_t& c) { check_cubin(c.bytes); }));
  EXPECT_GT(checked, 0u);
  EXPECT_GT(widest, 64u) << "a live set wider than one word of bits";
}

// Hand-built kernels for the access rules: "w"/"r"/"rw" operands of general registers, guards.
class AccessRules : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(sm90_kit::sm90_set(), nullptr); }

  // Appends an instruction with operands "w5 r2 rw7 @3" (written R5, read R2, read-written R7,
  // guard P3; "@!7" never runs); the definition owns it.
  PVInstruction* add(const std::string& recipe, const std::string& class_name = "iadd") {
    auto* instruction = new pv_test::KitInstruction(class_def(class_name));
    std::istringstream in(recipe);
    int index = 0;
    for (std::string token; in >> token; ++index) {
      const std::string name = "R" + std::to_string(index);
      if (token[0] == '@') {
        const bool negated = token[1] == '!';
        instruction->add_operand(&_pred, std::stoul(token.substr(negated ? 2 : 1)), "predicate", "Pg");
        instruction->add_operand(&_flag, negated ? 1 : 0, "", "Pg@not");
        continue;
      }
      const size_t digits = token.find_first_of("0123456789");
      const std::string access = token.substr(0, digits);
      const PVOperandDef* def = access == "w" ? &_w : access == "r" ? &_r : &_rw;
      instruction->add_operand(def, std::stoul(token.substr(digits)), "general", name);
    }
    _def.list_instructions.push_back(instruction);
    _def.map_pc_instruction[(_def.list_instructions.size() - 1) * 16] = instruction;
    return instruction;
  }

  pv_test::KitInstructionDef* class_def(const std::string& name) {
    auto& slot = _class_defs[name];
    if (!slot) slot = std::make_unique<pv_test::KitInstructionDef>(name);
    return slot.get();
  }

  std::set<uint64_t> in(size_t index) {
    return live_registers(_def, _def.list_instructions.at(index), "general");
  }

  void analyse() {
    _def.params()->arch_version = "90";
    ASSERT_EQ(_def.parse_cfg(), PV_SUCCESS);
    ASSERT_EQ(_def.parse_register_liveness(), PV_SUCCESS);
  }

  pv_test::KitOperandDef _w{"Register", "Rd", "w"};
  pv_test::KitOperandDef _r{"Register", "Ra", "r"};
  pv_test::KitOperandDef _rw{"Register", "Rc", "rw"};
  pv_test::KitOperandDef _pred{"Predicate", "Pg", "r"};
  pv_test::KitOperandDef _flag{"Flag", "Pg@not", "r"};
  std::map<std::string, std::unique_ptr<pv_test::KitInstructionDef>> _class_defs;
  PVKernelDef_CUDA_SASS _def;
};

TEST_F(AccessRules, StraightLine) {
  add("w1 r2 r3");
  add("w4 r1");
  add("", "exit_");
  analyse();
  EXPECT_EQ(in(0), (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(in(1), (std::set<uint64_t>{1}));
  EXPECT_TRUE(in(2).empty());
  EXPECT_TRUE(live_registers(_def, _def.list_instructions.at(2), "general", true).empty());
  // Sets an instruction holds itself answer for their class in place of the analysis.
  _def.list_instructions.at(1)->map_register_set_IN["general"] = {9};
  EXPECT_EQ(in(1), (std::set<uint64_t>{9}));
  EXPECT_EQ(live_registers(_def, _def.list_instructions.at(0), "general", true), (std::set<uint64_t>{1}));
}

TEST_F(AccessRules, GuardsAndReadWrites) {
  add("w7 @3");   // guarded: the old R7 survives
  add("w8");      // unguarded: kills R8
  add("w9 @!7");  // never runs
  add("rw5");     // read and written: live before
  add("r7 r8 r9");
  add("", "exit_");
  analyse();
  EXPECT_EQ(in(4), (std::set<uint64_t>{7, 8, 9}));
  EXPECT_EQ(in(3), (std::set<uint64_t>{5, 7, 8, 9}));
  EXPECT_EQ(in(2), (std::set<uint64_t>{5, 7, 8, 9})) << "a write that never runs kills nothing";
  EXPECT_EQ(in(1), (std::set<uint64_t>{5, 7, 9}));
  EXPECT_EQ(in(0), (std::set<uint64_t>{5, 7, 9}));
}

// The zero register (and what a wide operand of it covers) holds no value: never live.
TEST_F(AccessRules, ZeroRegistersAreNeverLive) {
  add("w3 r255 r256 r254");
  add("r3 r255 w255");
  add("", "exit_");
  analyse();
  EXPECT_EQ(in(0), (std::set<uint64_t>{254}));
  EXPECT_EQ(in(1), (std::set<uint64_t>{3}));
  EXPECT_EQ(live_registers(_def, _def.list_instructions.at(0), "general", true), (std::set<uint64_t>{3}));
}

}  // namespace
