#pragma once

// The register migration planner.
//
// An instrumentation that keeps values of its own in registers of a SASS kernel (a counter, a
// timestamp, a buffer address) must find each value at every trace point, although the
// kernel's instructions may overwrite the register that holds it. plan() walks the kernel's
// control-flow graph and decides which register moves carry each value out of the way of such
// writes, and which register holds which value at every trace pc.
//
// A planned move {bb_idx, insert_idx} runs before the instruction insert_idx of the block at
// position bb_idx of the graph's block list, and a branch to that instruction runs it too.
// A move at insert_idx equal to the block's instruction count belongs to the end of the block:
// it runs when the block falls through, and a branch to the next block skips it. Moves at one
// point run in the order of the list.
//
// Every move writes a register that holds nothing the kernel reads afterwards, no other value of
// the plan, and nothing a warpgroup matrix word has in flight (matrix_in_flight.h); a call
// counts as writing every register its callee may write (by the calling convention, or by the
// callee's own code when the graph holds it), so no value sits there across it. A move at a
// block's end goes before a last instruction that may leave for somewhere other than the next
// one (by the rule the graph gives its edges by), so that it runs on every path out of the
// block. A value whose registers cannot be kept consistent on every path (loops included) is
// given up and reported, never left where the plan would be wrong.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVBasicBlock;
class PVInstruction;
class PVKernelDef;

// Warp role of a block of a warp-specialised kernel.
enum PVWarpRole : uint32_t {
  PV_WARP_ROLE_COMMON = 0,
  PV_WARP_ROLE_CONSUMER = 1,
  PV_WARP_ROLE_PRODUCER = 2,
};

// "common", "consumer" or "producer".
PV_EXPORT const char* pv_warp_role_str(PVWarpRole role);

// What the kernel's register-budget switches (SETMAXNREG) say; all empty when it has fewer
// than two.
struct PVWarpSpecInfo {
  bool detected = false;
  uint64_t nb_consumer_reg = 0;  // the larger budget
  uint64_t nb_producer_reg = 0;  // the smaller budget
  uint64_t nb_min_reg = 0;
  std::set<uint64_t> set_consumer_reg_idx;  // general registers the consumer blocks use
  std::set<uint64_t> set_producer_reg_idx;  // general registers the producer blocks use
  std::set<uint64_t> set_common_reg_idx;    // 0 .. the kernel's register count - 1
  std::map<uint64_t, PVWarpRole> map_bb_role;  // by block id
};

struct PVMigrationMOV {
  uint64_t bb_idx = 0;      // position of the block in the graph's block list
  uint64_t insert_idx = 0;  // before this instruction of the block; its count for the end
  std::string reg_type;
  uint64_t src_reg = 0;
  uint64_t dst_reg = 0;
  uint64_t value_id = 0;
};

// Why a value was given up.
enum PVMigrationFailureMode : uint32_t {
  PV_MIGRATION_CHAIN_STEP = 0,    // overwritten where no register can take it
  PV_MIGRATION_RENDEZVOUS = 1,    // paths into a block deliver it where no register joins them
  PV_MIGRATION_WARP_CONFLICT = 2,  // delivered outside the registers of the block's warp role
};

// "chain_step", "rendezvous" or "warp_conflict".
PV_EXPORT const char* pv_migration_mode_str(uint32_t mode);

struct PVMigrationFailure {
  uint64_t value_id = 0;
  std::string value_name;
  uint64_t bb_id = 0;
  uint64_t insn_idx = UINT64_MAX;  // the overwriting instruction in the block; all ones at the block's start
  uint32_t mode = PV_MIGRATION_CHAIN_STEP;
  std::string role;
  uint64_t nb_live_reg = 0;   // chain step: registers of the class live at the instruction
  uint64_t nb_alloc_reg = 0;  // size of the register set searched
  std::string reason;
};

struct PVMigrationResult {
  // One (empty) entry per value kept through the whole kernel; the moves are in list_movs.
  std::map<uint64_t, std::vector<PVMigrationMOV>> map_value_movs;
  std::vector<PVMigrationFailure> list_failures;  // in the order they occurred
  // Trace pc -> value id -> register holding the value when the instruction at pc starts.
  // A value given up appears at no pc.
  std::map<uint64_t, std::map<uint64_t, uint64_t>> map_trace_pc_regs;
  std::vector<PVMigrationMOV> list_movs;  // in the order they must run
  PVWarpSpecInfo warp_spec;
};

class PV_EXPORT PVRegisterMigrationPlanner {
 public:
  struct HeldValue {
    uint64_t value_id = 0;
    std::string name;
    std::string reg_type;  // "general", "predicate", "uniform_general" or "uniform_predicate"
    uint64_t init_reg = 0;  // where the value is when the kernel starts
  };

  struct DivergenceRegion {
    uint64_t bssy_pc = 0;
    uint64_t reconverge_pc = 0;
    uint64_t barrier_id = 0;  // the BSSY's barrier register, 0 when it has none
  };

  // Where each value (by id) is when a block starts and when it ends.
  struct BBRegState {
    std::map<uint64_t, uint64_t> map_in_reg;
    std::map<uint64_t, uint64_t> map_out_reg;
  };

  // Plans the moves of values (the last entry of an id gives its data) over the kernel
  // (a SASS kernel definition with its graph and register liveness) for the trace pcs.
  // result is reset first. 0 with the outcome in result; 9 for a definition that is not a
  // SASS one, or for values that no plan can honour: a class that is none of the four, a
  // register that holds no value (RZ, URZ, PT, UPT, or an id past them), two values in one
  // register; 4 (nothing planned) when the graph or the liveness has not been built.
  // After a register-budget switch (setmaxnreg) to N registers, on every path through it, no
  // value is named or moved in a general register at or above N; a value that cannot leave
  // them before the switch is given up.
  pv_retval_t plan(const PVKernelDef* def, const std::vector<HeldValue>& values, const std::set<uint64_t>& trace_pcs,
                   uint64_t instruction_size, PVMigrationResult& result);

  // Register-budget switches and the warp role of every block: the role in force after the
  // block's last instruction, so that a block holding a switch takes the switch's role.
  PVWarpSpecInfo _detect_warp_spec(const PVKernelDef* def, uint64_t instruction_size);
  // BSSY ... reconvergence regions, in instruction order.
  std::vector<DivergenceRegion> _detect_divergence_regions(const PVKernelDef* def, uint64_t instruction_size);
  // Immediate dominators and the reverse post-order of the blocks reachable from the first
  // block; unreachable blocks appear in neither. An empty list changes nothing.
  void _build_dominator_tree(const std::vector<PVBasicBlock*>& blocks, std::map<PVBasicBlock*, PVBasicBlock*>& idom,
                             std::vector<PVBasicBlock*>& rpo);
  // Registers of reg_type that the instruction writes ("w" or "rw"), guarded or not.
  std::set<uint64_t> _get_def_set(PVInstruction* instruction, const std::string& reg_type);
  // Registers the block's warps may use for the class: every id of the class's file, or the
  // set of the block's warp role for "general" in a warp-specialised kernel.
  const std::set<uint64_t>& _get_allocated_regs(PVBasicBlock* block, const PVWarpSpecInfo& warp_spec,
                                                const std::string& reg_type, uint64_t unused);
  // The highest register of allocated within 2 .. 254 that is not excluded and is dead when the
  // instruction at index starts (not in its map_register_set_IN of the class). An instruction
  // without a live set of the class has no dead register. False (out unchanged) when there is
  // none. The count is not consulted.
  bool _find_dead_reg(PVBasicBlock* block, uint64_t index, const std::string& reg_type, uint64_t unused,
                      const std::set<uint64_t>& excluded, const std::set<uint64_t>& allocated, uint64_t& out);
  // The same among the registers below nb_reg: the planner's own search.
  static bool _find_dead_reg_below(PVBasicBlock* block, uint64_t index, const std::string& reg_type, uint64_t nb_reg,
                                   const std::set<uint64_t>& excluded, const std::set<uint64_t>& allocated,
                                   uint64_t& out);
  // Whether pc lies strictly inside some region.
  static bool _is_pc_divergent(uint64_t pc, const std::vector<DivergenceRegion>& regions);
  // The BSSY pc of the innermost region strictly around pc; 0 when there is none.
  static uint64_t _find_bssy_pc_for(uint64_t pc, const std::vector<DivergenceRegion>& regions);
};
