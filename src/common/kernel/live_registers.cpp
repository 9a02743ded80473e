#include "common/kernel/live_registers.h"

#include <algorithm>

#include "common/kernel/cfg.h"
#include "common/model/instruction.h"

namespace {

constexpr size_t kWordBits = 64;

}  // namespace

pv_live_registers_t::class_rows_t::class_rows_t(std::vector<uint64_t> ids, size_t nb_slots)
    : _ids(std::move(ids)), _words((_ids.size() + kWordBits - 1) / kWordBits), _bits(2 * nb_slots * _words, 0) {}

void pv_live_registers_t::class_rows_t::ids_of(const uint64_t* row, std::vector<uint64_t>& out) const {
  for (size_t w = 0; w < _words; ++w) {
    for (uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
      out.push_back(_ids[w * kWordBits + static_cast<size_t>(__builtin_ctzll(bits))]);
    }
  }
}

bool pv_live_registers_t::class_rows_t::holds(const uint64_t* row, uint64_t id) const {
  auto found = std::lower_bound(_ids.begin(), _ids.end(), id);
  if (found == _ids.end() || *found != id) return false;
  const size_t bit = static_cast<size_t>(found - _ids.begin());
  return ((row[bit / kWordBits] >> (bit % kWordBits)) & 1) != 0;
}

pv_live_registers_t::pv_live_registers_t(const PVCFG& cfg) {
  for (const PVBasicBlock* block : cfg.list_basic_blocks) {
    if (block == nullptr) continue;
    for (const PVInstruction* instruction : block->list_instructions) {
      if (instruction != nullptr) _slots.emplace(instruction, _nb_slots);
      ++_nb_slots;
    }
  }
}

pv_live_registers_t::class_rows_t& pv_live_registers_t::add_class(const std::string& reg_class,
                                                                  std::vector<uint64_t> ids) {
  _classes.erase(reg_class);
  return _classes.emplace(reg_class, class_rows_t(std::move(ids), _nb_slots)).first->second;
}

bool pv_live_registers_t::get(const PVInstruction* instruction, const std::string& reg_class, bool after,
                              std::vector<uint64_t>& out) const {
  out.clear();
  auto slot = _slots.find(instruction);
  auto rows = _classes.find(reg_class);
  if (slot == _slots.end() || rows == _classes.end()) return false;
  rows->second.ids_of(rows->second.row(slot->second, after), out);
  return true;
}

std::optional<bool> pv_live_registers_t::is_live(const PVInstruction* instruction, const std::string& reg_class,
                                                 bool after, uint64_t reg) const {
  auto slot = _slots.find(instruction);
  auto rows = _classes.find(reg_class);
  if (slot == _slots.end() || rows == _classes.end()) return std::nullopt;
  return rows->second.holds(rows->second.row(slot->second, after), reg);
}

bool pv_instruction_live_registers(const pv_live_registers_t* live, const PVInstruction* instruction,
                                   const std::string& reg_class, bool after, std::vector<uint64_t>& out) {
  out.clear();
  if (instruction == nullptr) return false;
  const PVInstruction::register_sets_t& own = after ? instruction->map_register_set_OUT : instruction->map_register_set_IN;
  auto found = own.find(reg_class);
  if (found != own.end()) {
    out.assign(found->second.begin(), found->second.end());
    return true;
  }
  return live != nullptr && live->get(instruction, reg_class, after, out);
}

std::optional<bool> pv_instruction_register_live(const pv_live_registers_t* live, const PVInstruction* instruction,
                                                 const std::string& reg_class, bool after, uint64_t reg) {
  if (instruction == nullptr) return std::nullopt;
  const PVInstruction::register_sets_t& own = after ? instruction->map_register_set_OUT : instruction->map_register_set_IN;
  auto found = own.find(reg_class);
  if (found != own.end()) return found->second.count(reg) != 0;
  if (live == nullptr) return std::nullopt;
  return live->is_live(instruction, reg_class, after, reg);
}
