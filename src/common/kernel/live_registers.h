#pragma once

// The registers live before and after each instruction that a liveness run covered, by class, as
// bit rows over the class's distinct registers. A kernel of tens of thousands of instructions
// keeps a few megabytes here where ordered sets per instruction would take hundreds, and most
// readers want a few instructions only: they ask for those when they need them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class PVCFG;
class PVInstruction;

class pv_live_registers_t {
 public:
  // The rows of one class: per slot, what is live before the instruction, then what is live
  // after it; bit b stands for the register ids[b].
  class class_rows_t {
   public:
    class_rows_t(std::vector<uint64_t> ids, size_t nb_slots);
    size_t words() const { return _words; }
    uint64_t* row(size_t slot, bool after) { return _bits.data() + (2 * slot + (after ? 1 : 0)) * _words; }
    const uint64_t* row(size_t slot, bool after) const {
      return _bits.data() + (2 * slot + (after ? 1 : 0)) * _words;
    }
    // Appends the ids of a row's bits to out, ascending.
    void ids_of(const uint64_t* row, std::vector<uint64_t>& out) const;
    // Whether a row holds the register id (a register the class never names is not live).
    bool holds(const uint64_t* row, uint64_t id) const;

   private:
    std::vector<uint64_t> _ids;
    size_t _words;
    std::vector<uint64_t> _bits;
  };

  // Numbers the instructions of the graph's blocks in block order, then instruction order: the
  // slots that the liveness fills rows for.
  explicit pv_live_registers_t(const PVCFG& cfg);

  // The rows of a class over the given register ids (ascending), all empty, for the liveness to
  // fill; a class added again starts over.
  class_rows_t& add_class(const std::string& reg_class, std::vector<uint64_t> ids);
  // The registers of reg_class live when the instruction starts (after: once it has completed),
  // ascending. False when the instruction or the class was not covered.
  bool get(const PVInstruction* instruction, const std::string& reg_class, bool after,
           std::vector<uint64_t>& out) const;
  // Whether one register is live there; nothing when the instruction or the class was not covered.
  std::optional<bool> is_live(const PVInstruction* instruction, const std::string& reg_class, bool after,
                              uint64_t reg) const;

 private:
  size_t _nb_slots = 0;
  std::unordered_map<const PVInstruction*, size_t> _slots;
  std::map<std::string, class_rows_t> _classes;
};

// The registers of reg_class live when the instruction starts (after: once it has completed),
// ascending: the instruction's own map_register_set_IN (map_register_set_OUT) where it holds the
// class, otherwise the answer of live (which may be null). False when neither knows.
bool pv_instruction_live_registers(const pv_live_registers_t* live, const PVInstruction* instruction,
                                   const std::string& reg_class, bool after, std::vector<uint64_t>& out);
// Whether one register is live there, by the same rule; nothing when neither knows.
std::optional<bool> pv_instruction_register_live(const pv_live_registers_t* live, const PVInstruction* instruction,
                                                 const std::string& reg_class, bool after, uint64_t reg);
