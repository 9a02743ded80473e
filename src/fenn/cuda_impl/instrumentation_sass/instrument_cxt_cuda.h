#pragma once

// The CUDA instrumentation context: the splice operations every SASS trace task uses. A task's
// adopt() copies the kernel's instructions into output_instructions one by one and, at chosen
// points, calls the snippet builders between __helper_reg_reused_begin and
// __helper_reg_reused_end; __instrument_end then re-targets every pc-relative operand.
//
// Inserted code must be right on hardware that nothing here can run, so the context schedules
// it itself: the first instruction of every snippet waits on all six scoreboards (the kernel's
// loads in flight, which may target a register the pools offer), every variable-latency
// instruction of a snippet sets a scoreboard that its first consumer waits on, and before the
// kernel's next instruction runs, everything a snippet left in flight (its loads, the read of
// its stores' sources) is drained by a NOP that waits on it. Inserted instructions carry no
// reuse flags, and a kernel instruction next to an insertion loses its own.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/retval.h"
#include "common/instrument/instrument_cxt.h"
#include "fenn/cuda_impl/binary/cubin_jump_tables.h"
#include "fenn/cuda_impl/instrumentation_sass/jump_tables.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"
#include "fenn/cuda_impl/instrumentation_sass/kernel_scan.h"

class PVInstruction;
class PVInstructionSet_SASS;

class PVInstrumentCxt_CUDA : public PVInstrumentCxt {
 public:
  // (register class text, register id); an empty class asks a builder to take a register.
  using reg_arg_t = std::pair<std::string, uint64_t>;
  // Register class -> ids free at the current instrumentation point.
  using map_idle_reg_t = std::map<std::string, std::set<uint64_t>>;
  // (register class, id, access "r", "w" or "rw").
  struct reg_access_t {
    std::string cls;
    uint64_t id;
    std::string access;
  };

  // The scoreboards an instruction may set are 0 to kNbScoreboards - 1; any other value of its
  // scoreboard field sets none.
  static constexpr uint64_t kNbScoreboards = 6;

  PVInstrumentCxt_CUDA(const PVTraceTask* task, PVKernel* kernel);
  // Deletes every instruction the context made (snippets, re-targeted copies).
  ~PVInstrumentCxt_CUDA() override;

  // {"map_trace_result": {...}} with the origin and output listings and the inserted pcs under
  // "sass_analysis".
  nlohmann::json serialize() override;

  // Copies origin instruction 0 into an empty output list. 9 for a kernel outside the sm_90
  // family or without instructions.
  pv_retval_t __instrument_begin(uint64_t& nb_inserted_instruction);
  // Appends the next origin instruction, after draining what the snippet before it left in
  // flight. 9 when every origin instruction has been copied.
  pv_retval_t __instrument_copy_origin(uint64_t& nb_inserted_instruction);
  // Drains the snippet being built (see above); nothing when nothing is in flight.
  pv_retval_t __instrument_drain(uint64_t& nb_inserted_instruction);
  // Marks the snippet being built as belonging after the previous origin instruction: branches
  // to the next origin instruction then skip it. By default a snippet belongs before the next
  // origin instruction, and a branch to that instruction runs it.
  void __instrument_attach_to_previous();
  // Re-targets every pc-relative operand of the output list and every BRX (jump_tables.h) and
  // clears the reuse flags next to insertions. Refuses (9) a kernel with transfers that cannot be
  // re-targeted (JMX, JMP, absolute returns, a BRX whose table cannot be told) or a call that
  // cannot be proven to land (call_landing.h), and fails (1) when a target cannot be mapped or a
  // copy cannot be encoded.
  pv_retval_t __instrument_end();

  // Reuse pools of the current point: the general registers below the kernel facts' limit (the
  // kernel's allocation, and past it what the rewrite may raise the register count to) and the
  // uniform registers that hold nothing live from the instruction before the point to the
  // point's instruction; never R1, the stack pointer, nor the zero registers. The span form
  // covers origin instructions first..last (a value held from before first until before last):
  // nothing live there, and nothing that first..last-1 write. 9 for an index past the list, 4
  // before the register liveness is known.
  pv_retval_t __helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __helper_reg_reused_begin(map_idle_reg_t& map_idle_reg_id, uint64_t idx_first, uint64_t idx_last);
  pv_retval_t __helper_reg_reused_end(map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __alloc_reg(const std::string& reg_class, map_idle_reg_t& map_idle_reg_id, uint64_t& reg_id);
  pv_retval_t __alloc_reg_pair(const std::string& reg_class, map_idle_reg_t& map_idle_reg_id, uint64_t& low,
                               uint64_t& high);

  std::string __helper_get_arch() const;
  // The "sz" code of a size text ("U8" 0 ... "128" 6); UINT64_MAX after an Error for any other.
  uint64_t __helper_cast_size_to_sz(std::string size) const;

  // Snippet builders. Each returns 0, or the code of the step that failed; nothing of a failed
  // instruction is appended.
  pv_retval_t __instrument_store_to_dmem(reg_arg_t& reg_val_l, reg_arg_t& reg_val_h, reg_arg_t& reg_addr_l,
                                         reg_arg_t& reg_addr_h, reg_arg_t& reg_desc_l, reg_arg_t& reg_desc_h,
                                         uint64_t regid_predicate, int64_t offset, std::string size,
                                         uint64_t& nb_inserted_instruction, map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __instrument_shl_RuIR(reg_arg_t& reg_d, reg_arg_t& reg_a, uint32_t uimm_b,
                                    uint64_t& nb_inserted_instruction, map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __instrument_get_64b_timestamp(reg_arg_t& reg_ts_l, reg_arg_t& reg_ts_h,
                                             uint64_t& nb_inserted_instruction, map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __instrument_get_thread_global_id(reg_arg_t& reg_gtid, uint64_t regid_predicate,
                                                uint64_t regid_uniform_predicate, uint64_t& nb_inserted_instruction,
                                                map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __instrument_get_smid(reg_arg_t& reg_smid, uint64_t& nb_inserted_instruction,
                                    map_idle_reg_t& map_idle_reg_id);
  pv_retval_t __instrument_load_from_cmem(reg_arg_t& reg_l, reg_arg_t& reg_h, reg_arg_t& reg_bias,
                                          uint64_t regid_predicate, uint64_t regid_uniform_predicate,
                                          bool use_uniform, std::string size, uint64_t cbank_id,
                                          uint64_t cbank_offset, uint64_t& nb_inserted_instruction,
                                          map_idle_reg_t& map_idle_reg_id);

  // Chooses the mode word of the empty-pool warning: "non-behavioral" or "dead-register".
  bool non_behavioral_mode;
  // Every BRX of the kernel with where its targets now land, filled by __instrument_end: the
  // cubin rewrite moves their records and table words along.
  std::vector<pv_cubin_jump_table_move> list_jump_table_moves;

 protected:
  using map_subop_t = std::map<std::tuple<std::string, std::string, std::string>, uint64_t>;
  using map_constrain_t = std::map<std::tuple<std::string, std::string, std::string, std::string>, uint64_t>;

  // The kernel's architecture, instruction set and register figure; 9 (after an Error naming the
  // architecture) outside the sm_90 family.
  pv_retval_t __helper_prologue(pv_sass_kernel_facts_t& facts) const;
  // Builds one instruction of a recipe (control fields are the scheduler's) and appends it with
  // its register accounting.
  pv_retval_t __helper_emit(const std::string& class_name, const map_subop_t& operands,
                            const map_constrain_t& constraints, const std::vector<reg_access_t>& accesses,
                            uint64_t& nb_inserted_instruction);
  // Appends an instruction the context made: waits, scoreboards, register accounting, pcs. A
  // register the kernel never names joins the accounting as an extra register when the pools
  // could have lent it; any other is refused (9), as the kernel would not own it.
  pv_retval_t __helper_append(PVInstruction* instruction, const std::vector<reg_access_t>& accesses,
                              uint64_t& nb_inserted_instruction);
  // The mangled name of the kernel being instrumented, for reports ("" without one).
  const char* __kernel_name() const;
  // The special register's id; 9 for a name the instruction set does not know.
  pv_retval_t __helper_special_register(const std::string& name, uint64_t& id) const;

 private:
  using reg_key_t = std::pair<std::string, uint64_t>;

  // The scan of the kernel, made on first use and kept while the kernel and its graph stay the
  // same; the codes and reports of __helper_prologue.
  pv_retval_t __kernel_scan(const pv_sass_kernel_scan_t*& scan) const;
  pv_retval_t __fix_pc_relative(PVInstruction*& instruction, uint64_t output_index,
                                const std::vector<uint64_t>& landing, const std::vector<uint64_t>& origin_output,
                                uint64_t instruction_size);
  // Each BRX's immediate becomes minus its new next pc, and list_jump_table_moves says where
  // its targets land.
  pv_retval_t __fix_jump_tables(const std::vector<pv_jump_table_t>& jump_tables, const std::vector<uint64_t>& landing,
                                const std::vector<uint64_t>& origin_output, uint64_t instruction_size);
  PVInstruction* __own(PVInstruction* instruction);

  // Gathered by the first step that needs the kernel (a const one, hence mutable).
  mutable std::unique_ptr<pv_sass_kernel_scan_t> _scan;
  // Every instruction the context made; deleted with the context.
  std::vector<std::unique_ptr<PVInstruction>> _owned_instructions;
  // Scheduling state of the snippet being built.
  bool _snippet_open = false;
  std::map<reg_key_t, uint64_t> _pending_writes;  // register -> scoreboard of its load
  std::map<reg_key_t, uint64_t> _pending_reads;   // store source -> read scoreboard
  // Output index where each snippet starts, and whether it belongs after the previous origin
  // instruction.
  std::map<uint64_t, bool> _snippet_starts;
  uint64_t _current_snippet_start = 0;
  bool _attach_pending = false;
};
