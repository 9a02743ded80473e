// The control-flow graph of a SASS kernel and its block lookups.
//
// Blocks start at the kernel's first instruction, after every instruction that may transfer
// control (branch, exit, call, return) and at every target inside the text; they are cut in one
// pass over these leaders. Edges: a branch or call to its target, the fall-through of what may
// not transfer, a return to the instruction after each call that may have entered its function
// (sass_return_edges.h), and from every block that may leave the kernel (or that cannot reach an
// exit) to one synthetic exit block. A call whose callee the graph cannot know (an absolute
// address, or one held in a register) comes back to the next instruction: its block falls
// through, and the liveness accounts for the callee.
// A BRX goes through a jump table: an edge to each word of its table as the hardware lands it,
// or to each target its record lists where the table cannot be read (sass_jump_targets.h). Its
// table is found once every other leader is known, within the block the BRX ends. JMX, JMP and
// a BRX whose targets can be read from neither have targets the graph cannot know: it is built
// without them and parse_cfg says it is incomplete.

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"
#include "fenn/cuda_impl/kernel/sass_jump_targets.h"
#include "fenn/cuda_impl/kernel/sass_return_edges.h"

namespace {

struct pending_edge_t {
  uint64_t from_pc;
  uint64_t to_pc;
};

const char* unsupported_name(const std::string& name) {
  for (const char* kind : {"brx", "jmx", "jmp"}) {
    if (name.find(kind) != std::string::npos) return kind;
  }
  return "jmp";
}

}  // namespace

pv_retval_t PVKernelDef_CUDA_SASS::parse_cfg() {
  return pv_guarded_call(this, "building the control-flow graph", [&]() -> pv_retval_t {
    if (list_instructions.empty()) {
      PV_WARN_M("failed to parse CFG, instructions haven't parsed");
      return PV_FAILED_NOT_READY;
    }
    if (cfg != nullptr && !cfg->list_basic_blocks.empty()) return PV_SUCCESS;
    const PVInstructionSet_SASS* set = instruction_set();
    if (set == nullptr) {
      PV_WARN_M("failed to parse CFG, no SASS instruction set for the architecture: arch(%s)",
                _params.arch_version.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    delete cfg;
    cfg = nullptr;
    // A new graph leaves the liveness of the old one behind.
    is_register_liveness_parsed = false;

    const uint64_t size = set->instruction_size;
    const uint64_t count = list_instructions.size();
    const uint64_t text_end = count * size;
    auto inside = [&](uint64_t pc) { return pc < text_end && pc % size == 0; };

    // Kinds, guards and the pending edges, in instruction order.
    const std::vector<pv_sass_transfer_t> kinds = pv_sass_transfers_of(list_instructions);
    std::vector<pv_sass_guard_t> guards(count, pv_sass_guard_t::always);
    std::vector<pending_edge_t> pending;
    std::vector<pv_sass_call_t> calls;
    std::vector<uint64_t> returns;
    std::vector<uint8_t> leader(count + 1, 0);
    leader[0] = 1;
    bool incomplete = false;
    auto unsupported = [&](uint64_t i) {
      const std::string& name = list_instructions[i]->get_def()->name;
      std::string upper = unsupported_name(name);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      PV_WARN_M("detected %s instruction yet current not supported, this may indicate missed blocks or edges: "
                "instruction(%s), pc(0x%lx)",
                upper.c_str(), name.c_str(), i * size);
      incomplete = true;
    };
    auto dangling = [&](uint64_t pc, uint64_t target) {
      PV_WARN_M("dangling branch target \u2014 no basic block contains to_pc: kernel(%s), from_pc(0x%lx), "
                "to_pc(0x%lx)",
                mangled_prototype.c_str(), pc, target);
    };
    // The BRX instructions with a record, resolved once the other leaders are known.
    std::vector<uint64_t> table_jumps;
    for (uint64_t i = 0; i < count; ++i) {
      const PVInstruction* instruction = list_instructions[i];
      const uint64_t pc = i * size;
      const pv_sass_transfer_t kind = kinds[i];
      // Only the guards of transfers are read.
      if (kind == pv_sass_transfer_t::none) continue;
      guards[i] = pv_sass_taken_of(instruction);
      const pv_sass_guard_t guard = guards[i];
      const std::string& name = instruction->get_def()->name;
      if (kind == pv_sass_transfer_t::indirect && pv_sass_is_table_jump(instruction) &&
          map_indirect_branch_targets.count(pc) != 0) {
        table_jumps.push_back(i);
        continue;
      }
      if (kind == pv_sass_transfer_t::indirect) {
        unsupported(i);
        continue;
      }
      if (!pv_sass_may_leave(kind, guard)) {
        // Never transfers, or comes back from a callee the graph does not hold: it only ends its
        // block, and execution goes on.
        leader[i + 1] = 1;
        if (i + 1 < count) pending.push_back({pc, pc + size});
        if (guard != pv_sass_guard_t::never) calls.push_back({pc, kPvSassUnseenCallee});
        continue;
      }
      leader[i + 1] = 1;
      if (kind == pv_sass_transfer_t::branch || kind == pv_sass_transfer_t::call) {
        uint64_t target = 0;
        uint64_t seen_target = kPvSassUnseenCallee;
        if (!pv_sass_branch_target(instruction, pc, size, target)) {
          PV_WARN_M("failed to connect basic block, %s instruction without signed imm: instruction(%s), current_pc(%lx)",
                    kind == pv_sass_transfer_t::branch ? "bra" : "call", name.c_str(), pc);
        } else if (!inside(target)) {
          dangling(pc, target);
        } else {
          leader[target / size] = 1;
          pending.push_back({pc, target});
          seen_target = target;
        }
        if (kind == pv_sass_transfer_t::call) calls.push_back({pc, seen_target});
      } else if (kind == pv_sass_transfer_t::ret) {
        returns.push_back(pc);
      }
      if (pv_sass_may_fall_through(kind, guard) && i + 1 < count) pending.push_back({pc, pc + size});
    }

    // Each BRX goes where its table or record says, and nowhere else: it ends its block like a
    // branch. Its LDC lies in the block it ends, which starts after the nearest leader or
    // transfer before it.
    std::vector<std::pair<uint64_t, uint64_t>> table_loads;  // (LDC, BRX) of each table read
    for (uint64_t i : table_jumps) {
      uint64_t first = i;
      while (first > 0 && leader[first] == 0 && kinds[first - 1] == pv_sass_transfer_t::none) --first;
      std::vector<uint64_t> targets;
      uint64_t load = i;
      if (!pv_sass_jump_targets(*this, first, i, size, targets, load)) {
        unsupported(i);
        continue;
      }
      if (load != i) table_loads.emplace_back(load, i);
      const uint64_t pc = i * size;
      const pv_sass_guard_t guard = guards[i];
      leader[i + 1] = 1;
      if (pv_sass_may_leave(pv_sass_transfer_t::indirect, guard)) {
        for (uint64_t target : targets) {
          if (!inside(target)) {
            dangling(pc, target);
            incomplete = true;
            continue;
          }
          leader[target / size] = 1;
          pending.push_back({pc, target});
        }
      }
      if (pv_sass_may_fall_through(pv_sass_transfer_t::indirect, guard) && i + 1 < count) {
        pending.push_back({pc, pc + size});
      }
    }
    // A table's own targets may start a block between its LDC and its BRX: the word the BRX
    // adds then depends on the way it was reached.
    for (const auto& [load, branch] : table_loads) {
      for (uint64_t j = load + 1; j <= branch; ++j) {
        if (leader[j] == 0) continue;
        PV_WARN_M("the BRX at 0x%lx is reached at 0x%lx after the LDC at 0x%lx that loads its word: its targets "
                  "cannot be told for every way in",
                  branch * size, j * size, load * size);
        incomplete = true;
        break;
      }
    }

    // Cut at the leaders.
    cfg = new PVCFG(size);
    std::vector<PVBasicBlock*> block_of(count, nullptr);
    PVBasicBlock* current = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
      if (leader[i] || current == nullptr) {
        current = cfg->add_bb_node();
        current->base_pc = i * size;
        uint64_t next = i + 1;
        while (next < count && !leader[next]) ++next;
        current->list_instructions.reserve(next - i);
      }
      current->list_instructions.push_back(list_instructions[i]);
      current->end_pc = i * size;
      block_of[i] = current;
    }

    for (const pending_edge_t& edge : pending) {
      cfg->add_bb_edge(block_of[edge.from_pc / size], block_of[edge.to_pc / size], edge.from_pc, edge.to_pc);
    }

    // Blocks without successors fall through, unless they end by leaving the kernel.
    const std::vector<PVBasicBlock*>& blocks = cfg->list_basic_blocks;
    auto last_index = [&](const PVBasicBlock* block) { return block->end_pc / size; };
    auto leaves_kernel = [&](const PVBasicBlock* block) {
      const uint64_t last = last_index(block);
      return guards[last] != pv_sass_guard_t::never &&
             (kinds[last] == pv_sass_transfer_t::exit || kinds[last] == pv_sass_transfer_t::ret);
    };
    for (size_t b = 0; b + 1 < blocks.size(); ++b) {
      PVBasicBlock* block = blocks[b];
      if (!block->map_outgoing_edges.empty()) continue;
      const uint64_t last = last_index(block);
      if (guards[last] == pv_sass_guard_t::always && leaves_kernel(block)) continue;
      cfg->add_bb_edge(block, blocks[b + 1], block->end_pc, blocks[b + 1]->base_pc);
    }
    // Each call ends its block, so its return site starts one.
    pv_sass_add_return_edges(*cfg, block_of, size, calls, returns);

    // The exit block, after the last instruction.
    const size_t nb_code_blocks = blocks.size();
    PVBasicBlock* exit_block = cfg->add_bb_node();
    exit_block->is_exit = true;
    exit_block->base_pc = exit_block->end_pc = text_end + size;
    cfg->exit_block = exit_block;
    for (size_t b = 0; b < nb_code_blocks; ++b) {
      PVBasicBlock* block = blocks[b];
      const uint64_t last = last_index(block);
      // A return with no call site leaves the kernel like an exit.
      const bool leaves = kinds[last] == pv_sass_transfer_t::exit ||
                          (kinds[last] == pv_sass_transfer_t::ret && calls.empty());
      if (leaves && guards[last] != pv_sass_guard_t::never) {
        cfg->add_bb_edge(block, exit_block, block->end_pc, exit_block->base_pc);
      }
    }

    // Reachable blocks that cannot reach the exit (closed loops) get an edge to it.
    std::set<PVBasicBlock*> forward;
    std::set<PVBasicBlock*> backward;
    auto walk = [](PVBasicBlock* start, std::set<PVBasicBlock*>& seen, bool outgoing) {
      std::deque<PVBasicBlock*> queue{start};
      seen.insert(start);
      while (!queue.empty()) {
        PVBasicBlock* block = queue.front();
        queue.pop_front();
        for (const auto& [next, pcs] : outgoing ? block->map_outgoing_edges : block->map_incoming_edges) {
          if (seen.insert(next).second) queue.push_back(next);
        }
      }
    };
    walk(blocks.front(), forward, true);
    walk(exit_block, backward, false);
    for (size_t b = 0; b < nb_code_blocks; ++b) {
      PVBasicBlock* block = blocks[b];
      if (forward.count(block) != 0 && backward.count(block) == 0) {
        cfg->add_bb_edge(block, exit_block, block->end_pc, exit_block->base_pc);
      }
    }

    cfg->assign_ids();
    cfg->__sort_bb_edges();
    pv_retval_t result = incomplete ? PV_FAILED_MISMATCH : PV_SUCCESS;
    for (const PVBasicBlock* block : cfg->list_basic_blocks) {
      for (const auto& [from, pcs] : block->map_incoming_edges) {
        if (pcs.second == block->base_pc) continue;
        PV_WARN_M("invalid jump pc, please check: kernel(%s), current_bb_id(%lu), target_bb_id(%lu), base_pc(0x%lx), "
                  "jump_pc(0x%lx)",
                  mangled_prototype.c_str(), block->id, from->id, block->base_pc, pcs.second);
        result = PV_FAILED;
      }
    }
    return result;
  });
}

pv_retval_t PVKernelDef_CUDA_SASS::get_basic_block_by_pc(uint64_t pc, PVBasicBlock*& out) const {
  if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
    PV_WARN_M("failed to get basic block by PC, CFG not parsed");
    return PV_FAILED_NOT_READY;
  }
  for (PVBasicBlock* block : cfg->list_basic_blocks) {
    if (block->base_pc <= pc && pc <= block->end_pc) {
      out = block;
      return PV_SUCCESS;
    }
  }
  return PV_FAILED_NOT_EXIST;
}

pv_retval_t PVKernelDef_CUDA_SASS::get_all_basic_blocks(std::vector<PVBasicBlock*>& out) const {
  if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
    PV_WARN_M("failed to get basic blocks, CFG not parsed");
    return PV_FAILED_NOT_READY;
  }
  out.insert(out.end(), cfg->list_basic_blocks.begin(), cfg->list_basic_blocks.end());
  return PV_SUCCESS;
}
