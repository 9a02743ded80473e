#pragma once

// The registers live before and after each instruction that a liveness run covered, by class, as
// bit rows over the class's distinct registers. A kernel of tens of thousands of instructions
// keeps a few megabytes here where ordered sets per instruction would take hundreds, and most
// runs never ask (a graph's listing reads the blocks' sets only): a class keeps what the
// liveness found per block and makes its instructions' rows when they are first asked for, and
// the instructions are looked up through an index made at the first question too. Questions may
// come from several threads at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/kernel/register_accesses.h"

class PVCFG;
class PVInstruction;

class pv_live_registers_t {
 public:
  // Numbers the instructions of the graph's blocks in block order, then instruction order: the
  // slots of the rows.
  explicit pv_live_registers_t(const PVCFG& cfg);
  ~pv_live_registers_t();

  pv_live_registers_t(const pv_live_registers_t&) = delete;
  pv_live_registers_t& operator=(const pv_live_registers_t&) = delete;

  // What the liveness found for a class over the same slots: what each slot reads and kills, and
  // each block's live-out row (accesses.words words per block, in block order). A class added
  // again starts over.
  void add_class(const std::string& reg_class, pv_register_accesses_t accesses, std::vector<uint64_t> block_live_out);
  // The registers of reg_class live when the instruction starts (after: once it has completed),
  // ascending. False when the instruction or the class was not covered.
  bool get(const PVInstruction* instruction, const std::string& reg_class, bool after,
           std::vector<uint64_t>& out) const;
  // Whether one register is live there; nothing when the instruction or the class was not covered.
  std::optional<bool> is_live(const PVInstruction* instruction, const std::string& reg_class, bool after,
                              uint64_t reg) const;

 private:
  class class_rows_t;
  static constexpr size_t kNoSlot = SIZE_MAX;

  // The first slot of the instruction, or kNoSlot.
  size_t __slot_of(const PVInstruction* instruction) const;
  // The rows of the class and the row of the instruction's slot; false when either is not covered.
  bool __row(const PVInstruction* instruction, const std::string& reg_class, bool after, const class_rows_t*& rows,
             const uint64_t*& row) const;

  // The instruction of each slot (null ones too).
  std::vector<const PVInstruction*> _order;
  // (instruction, slot) ascending, made on the first question.
  mutable std::once_flag _index_made;
  mutable std::vector<std::pair<const PVInstruction*, size_t>> _index;
  std::map<std::string, std::unique_ptr<class_rows_t>> _classes;
};

// The registers of reg_class live when the instruction starts (after: once it has completed),
// ascending: the instruction's own map_register_set_IN (map_register_set_OUT) where it holds the
// class, otherwise the answer of live (which may be null). False when neither knows.
bool pv_instruction_live_registers(const pv_live_registers_t* live, const PVInstruction* instruction,
                                   const std::string& reg_class, bool after, std::vector<uint64_t>& out);
// Whether one register is live there, by the same rule; nothing when neither knows.
std::optional<bool> pv_instruction_register_live(const pv_live_registers_t* live, const PVInstruction* instruction,
                                                 const std::string& reg_class, bool after, uint64_t reg);
