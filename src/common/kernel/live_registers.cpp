#include "common/kernel/live_registers.h"

#include <algorithm>

#include "common/kernel/cfg.h"
#include "common/model/instruction.h"

namespace {

constexpr size_t kWordBits = pv_register_accesses_t::kWordBits;

}  // namespace

// The rows of one class: per slot, what is live before the instruction, then what is live after
// it. They are made from the accesses and the blocks' live-out rows on first use, which are then
// dropped.
class pv_live_registers_t::class_rows_t {
 public:
  class_rows_t(pv_register_accesses_t accesses, std::vector<uint64_t> block_live_out)
      : _nb_slots(accesses.slot_begin.empty() ? 0 : accesses.slot_begin.size() - 1),
        _accesses(std::move(accesses)),
        _block_live_out(std::move(block_live_out)) {}

  size_t nb_slots() const { return _nb_slots; }

  const uint64_t* row(size_t slot, bool after) const {
    std::call_once(_rows_made, [this] { __make_rows(); });
    return _rows.data() + (2 * slot + (after ? 1 : 0)) * _accesses.words;
  }

  // Appends the ids of a row's bits to out, ascending.
  void ids_of(const uint64_t* row, std::vector<uint64_t>& out) const {
    for (size_t w = 0; w < _accesses.words; ++w) {
      for (uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
        out.push_back(_accesses.ids[w * kWordBits + static_cast<size_t>(__builtin_ctzll(bits))]);
      }
    }
  }

  // Whether a row holds the register id (a register the class never names is not live).
  bool holds(const uint64_t* row, uint64_t id) const {
    const std::vector<uint64_t>& ids = _accesses.ids;
    auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) return false;
    const size_t bit = static_cast<size_t>(found - ids.begin());
    return ((row[bit / kWordBits] >> (bit % kWordBits)) & 1) != 0;
  }

 private:
  // One backward sweep per block from its live-out row: what is live after an instruction is what
  // the next one needs (the block's live-out after the last), and stepping back over its accesses
  // gives what it needs.
  void __make_rows() const {
    const size_t words = _accesses.words;
    _rows.assign(2 * _nb_slots * words, 0);
    const size_t nb_blocks = _accesses.block_begin.empty() ? 0 : _accesses.block_begin.size() - 1;
    for (size_t b = 0; b < nb_blocks; ++b) {
      const uint64_t* later_in = _block_live_out.data() + b * words;
      for (size_t slot = _accesses.block_begin[b + 1]; slot-- > _accesses.block_begin[b];) {
        uint64_t* before = _rows.data() + 2 * slot * words;
        uint64_t* after = before + words;
        std::copy(later_in, later_in + words, after);
        std::copy(later_in, later_in + words, before);
        _accesses.step_back(slot, before);
        later_in = before;
      }
    }
    // Only the ids are read from here on.
    std::vector<uint64_t>().swap(_block_live_out);
    std::vector<size_t>().swap(_accesses.block_begin);
    std::vector<size_t>().swap(_accesses.slot_begin);
    std::vector<uint64_t>().swap(_accesses.entries);
  }

  size_t _nb_slots;
  mutable pv_register_accesses_t _accesses;
  mutable std::vector<uint64_t> _block_live_out;
  mutable std::once_flag _rows_made;
  mutable std::vector<uint64_t> _rows;
};

pv_live_registers_t::pv_live_registers_t(const PVCFG& cfg) {
  size_t nb_slots = 0;
  for (const PVBasicBlock* block : cfg.list_basic_blocks) {
    if (block != nullptr) nb_slots += block->list_instructions.size();
  }
  _order.reserve(nb_slots);
  for (const PVBasicBlock* block : cfg.list_basic_blocks) {
    if (block != nullptr) _order.insert(_order.end(), block->list_instructions.begin(), block->list_instructions.end());
  }
}

pv_live_registers_t::~pv_live_registers_t() = default;

void pv_live_registers_t::add_class(const std::string& reg_class, pv_register_accesses_t accesses,
                                    std::vector<uint64_t> block_live_out) {
  _classes[reg_class] = std::make_unique<class_rows_t>(std::move(accesses), std::move(block_live_out));
}

size_t pv_live_registers_t::__slot_of(const PVInstruction* instruction) const {
  if (instruction == nullptr) return kNoSlot;
  std::call_once(_index_made, [this] {
    _index.reserve(_order.size());
    for (size_t slot = 0; slot < _order.size(); ++slot) {
      if (_order[slot] != nullptr) _index.emplace_back(_order[slot], slot);
    }
    // Instructions are mostly made in program order, so the index often comes sorted already.
    if (!std::is_sorted(_index.begin(), _index.end())) std::sort(_index.begin(), _index.end());
  });
  auto found = std::lower_bound(_index.begin(), _index.end(), std::make_pair(instruction, size_t{0}));
  return found != _index.end() && found->first == instruction ? found->second : kNoSlot;
}

bool pv_live_registers_t::__row(const PVInstruction* instruction, const std::string& reg_class, bool after,
                                const class_rows_t*& rows, const uint64_t*& row) const {
  auto found = _classes.find(reg_class);
  if (found == _classes.end()) return false;
  const size_t slot = __slot_of(instruction);
  if (slot == kNoSlot || slot >= found->second->nb_slots()) return false;
  rows = found->second.get();
  // A class without a register has rows of no word, which may lie nowhere.
  row = rows->row(slot, after);
  return true;
}

bool pv_live_registers_t::get(const PVInstruction* instruction, const std::string& reg_class, bool after,
                              std::vector<uint64_t>& out) const {
  out.clear();
  const class_rows_t* rows = nullptr;
  const uint64_t* row = nullptr;
  if (!__row(instruction, reg_class, after, rows, row)) return false;
  rows->ids_of(row, out);
  return true;
}

std::optional<bool> pv_live_registers_t::is_live(const PVInstruction* instruction, const std::string& reg_class,
                                                 bool after, uint64_t reg) const {
  const class_rows_t* rows = nullptr;
  const uint64_t* row = nullptr;
  if (!__row(instruction, reg_class, after, rows, row)) return std::nullopt;
  return rows->holds(row, reg);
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
