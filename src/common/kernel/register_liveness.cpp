// The liveness runs in three steps, each linear in the code: what each instruction reads and
// kills, as bit numbers; the blocks' live sets by a worklist over block-level gen/kill rows; one
// backward sweep per block from its live-out row, which leaves two rows per instruction.

#include "common/kernel/register_liveness.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/kernel/cfg.h"
#include "common/kernel/live_registers.h"
#include "common/kernel/register_access.h"
#include "common/model/instruction.h"

namespace {

using word_t = uint64_t;
constexpr size_t kWordBits = 64;

// Rows of bits, one row per block, all of the same width.
class bit_rows_t {
 public:
  bit_rows_t(size_t rows, size_t words) : _words(words), _bits(rows * words, 0) {}
  word_t* row(size_t r) { return _bits.data() + r * _words; }
  const word_t* row(size_t r) const { return _bits.data() + r * _words; }

 private:
  size_t _words;
  std::vector<word_t> _bits;
};

// A read or a kill of one register: its id while the accesses are collected, then its bit.
struct access_t {
  uint64_t value;
  bool kill;
};

// What the instructions of the blocks read and kill, instruction after instruction in block
// order, as bit numbers over the class's distinct registers (ids, ascending). Its buffers are
// sized before they are filled.
struct accesses_t {
  std::vector<uint64_t> ids;
  std::vector<size_t> block_begin;  // first instruction slot of each block, and the end
  std::vector<size_t> slot_begin;   // first entry of each slot, and the end
  std::vector<access_t> entries;
  size_t words = 0;
};

void __collect_accesses(const std::vector<PVBasicBlock*>& blocks, const std::string& reg_class,
                        const pv_implied_reads_t* implied_reads, accesses_t& result) {
  // An operand gives at most a read and a kill.
  size_t nb_slots = 0;
  size_t nb_entries = 0;
  for (const PVBasicBlock* block : blocks) {
    nb_slots += block->list_instructions.size();
    for (const PVInstruction* instruction : block->list_instructions) {
      if (instruction == nullptr) continue;
      auto operands = instruction->map_register_operands.find(reg_class);
      if (operands != instruction->map_register_operands.end()) nb_entries += 2 * operands->second.size();
    }
  }
  result.block_begin.reserve(blocks.size() + 1);
  result.slot_begin.reserve(nb_slots + 1);
  result.entries.reserve(nb_entries);

  // Ids first; they become bit numbers once all are known.
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  result.slot_begin.push_back(0);
  for (const PVBasicBlock* block : blocks) {
    result.block_begin.push_back(result.slot_begin.size() - 1);
    for (const PVInstruction* instruction : block->list_instructions) {
      if (instruction != nullptr) {
        pv_register_use_define(*instruction, reg_class, use, define);
        if (implied_reads != nullptr) {
          auto implied = implied_reads->find(instruction);
          if (implied != implied_reads->end()) use.insert(use.end(), implied->second.begin(), implied->second.end());
        }
        for (uint64_t reg : use) result.entries.push_back({reg, false});
        for (uint64_t reg : define) result.entries.push_back({reg, true});
      }
      result.slot_begin.push_back(result.entries.size());
    }
  }
  result.block_begin.push_back(result.slot_begin.size() - 1);

  result.ids.reserve(result.entries.size());
  for (const access_t& entry : result.entries) result.ids.push_back(entry.value);
  std::sort(result.ids.begin(), result.ids.end());
  result.ids.erase(std::unique(result.ids.begin(), result.ids.end()), result.ids.end());
  result.words = (result.ids.size() + kWordBits - 1) / kWordBits;
  for (access_t& entry : result.entries) {
    entry.value = static_cast<uint64_t>(std::lower_bound(result.ids.begin(), result.ids.end(), entry.value) -
                                        result.ids.begin());
  }
}

// live := (live - kills) | reads of one instruction slot.
void __step_back(const accesses_t& accesses, size_t slot, word_t* live) {
  const size_t begin = accesses.slot_begin[slot];
  const size_t end = accesses.slot_begin[slot + 1];
  for (size_t e = begin; e < end; ++e) {
    const access_t& entry = accesses.entries[e];
    if (entry.kill) live[entry.value / kWordBits] &= ~(word_t{1} << (entry.value % kWordBits));
  }
  for (size_t e = begin; e < end; ++e) {
    const access_t& entry = accesses.entries[e];
    if (!entry.kill) live[entry.value / kWordBits] |= word_t{1} << (entry.value % kWordBits);
  }
}

// Replaces out (an ordered set of ids) with the registers of a row, inserted in ascending order at
// the end.
template <typename Set>
void __fill_set(const accesses_t& accesses, const word_t* row, Set& out) {
  out.clear();
  for (size_t w = 0; w < accesses.words; ++w) {
    for (word_t bits = row[w]; bits != 0; bits &= bits - 1) {
      out.emplace_hint(out.end(), accesses.ids[w * kWordBits + static_cast<size_t>(__builtin_ctzll(bits))]);
    }
  }
}

// Neighbours of each block by position, in compressed rows.
struct neighbours_t {
  std::vector<size_t> begin;
  std::vector<size_t> list;
};

template <typename EdgesOf>
neighbours_t __neighbours(const std::vector<PVBasicBlock*>& blocks,
                          const std::unordered_map<const PVBasicBlock*, size_t>& position, EdgesOf edges_of) {
  neighbours_t result;
  for (const PVBasicBlock* block : blocks) {
    result.begin.push_back(result.list.size());
    for (const auto& [neighbour, pcs] : edges_of(block)) {
      auto found = position.find(neighbour);
      if (found != position.end()) result.list.push_back(found->second);
    }
  }
  result.begin.push_back(result.list.size());
  return result;
}

}  // namespace

void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, pv_live_registers_t& live,
                          const pv_implied_reads_t* implied_reads) {
  const std::vector<PVBasicBlock*>& blocks = cfg.list_basic_blocks;
  std::vector<PVBasicBlock*> present;
  present.reserve(blocks.size());
  for (PVBasicBlock* block : blocks) {
    if (block != nullptr) present.push_back(block);
  }
  const size_t n = present.size();
  std::unordered_map<const PVBasicBlock*, size_t> position;
  position.reserve(n);
  for (size_t b = 0; b < n; ++b) position.emplace(present[b], b);
  const neighbours_t successors =
      __neighbours(present, position, [](const PVBasicBlock* block) -> const auto& { return block->map_outgoing_edges; });
  const neighbours_t predecessors =
      __neighbours(present, position, [](const PVBasicBlock* block) -> const auto& { return block->map_incoming_edges; });

  accesses_t accesses;
  __collect_accesses(present, reg_class, implied_reads, accesses);
  const size_t words = accesses.words;

  // Block level: gen (read before killed) and kill rows, then live-in and live-out rows to the
  // fixed point. Popping from the back visits the last blocks first, so that most rows settle in
  // one pass; a block whose live-in grows puts its predecessors back on the list.
  bit_rows_t gen(n, words), kill(n, words), live_in(n, words), live_out(n, words);
  for (size_t b = 0; b < n; ++b) {
    word_t* g = gen.row(b);
    word_t* k = kill.row(b);
    for (size_t slot = accesses.block_begin[b + 1]; slot-- > accesses.block_begin[b];) {
      __step_back(accesses, slot, g);
      for (size_t e = accesses.slot_begin[slot]; e < accesses.slot_begin[slot + 1]; ++e) {
        const access_t& entry = accesses.entries[e];
        if (entry.kill) k[entry.value / kWordBits] |= word_t{1} << (entry.value % kWordBits);
      }
    }
  }
  std::vector<size_t> worklist(n);
  std::vector<uint8_t> listed(n, 1);
  for (size_t b = 0; b < n; ++b) worklist[b] = b;
  std::vector<word_t> next_in(words);
  while (!worklist.empty()) {
    const size_t b = worklist.back();
    worklist.pop_back();
    listed[b] = 0;
    word_t* out = live_out.row(b);
    std::fill(out, out + words, 0);
    for (size_t s = successors.begin[b]; s < successors.begin[b + 1]; ++s) {
      const word_t* in = live_in.row(successors.list[s]);
      for (size_t w = 0; w < words; ++w) out[w] |= in[w];
    }
    const word_t* g = gen.row(b);
    const word_t* k = kill.row(b);
    for (size_t w = 0; w < words; ++w) next_in[w] = g[w] | (out[w] & ~k[w]);
    word_t* in = live_in.row(b);
    if (std::equal(next_in.begin(), next_in.end(), in)) continue;
    std::copy(next_in.begin(), next_in.end(), in);
    for (size_t p = predecessors.begin[b]; p < predecessors.begin[b + 1]; ++p) {
      const size_t pred = predecessors.list[p];
      if (!listed[pred]) {
        listed[pred] = 1;
        worklist.push_back(pred);
      }
    }
  }

  // The blocks' sets, from the rows; the instructions' rows are kept as they are.
  pv_live_registers_t::class_rows_t& rows = live.add_class(reg_class, accesses.ids);
  for (size_t b = 0; b < n; ++b) {
    PVBasicBlock* block = present[b];
    std::set<uint64_t>& block_in = block->map_registers_in[reg_class];
    if (block->map_incoming_edges.empty()) {
      block_in.clear();
    } else {
      __fill_set(accesses, live_in.row(b), block_in);
    }
    __fill_set(accesses, live_out.row(b), block->map_registers_out[reg_class]);

    std::vector<PVBasicBlock::reg_define_use_record_t>& records = block->map_reg_define_use_records[reg_class];
    const bool recorded = std::any_of(records.begin(), records.end(), [&](const auto& record) {
      return record.base_pc == block->base_pc;
    });
    if (!recorded) {
      PVBasicBlock::reg_define_use_record_t record;
      record.base_pc = block->base_pc;
      __fill_set(accesses, kill.row(b), record.set_define_reg_idx);
      __fill_set(accesses, gen.row(b), record.set_use_reg_idx);
      records.push_back(std::move(record));
    }

    // Each instruction's rows: what is live after it is what the next one needs (the block's
    // live-out after the last), and stepping back over its accesses gives what it needs.
    const word_t* later_in = live_out.row(b);
    for (size_t slot = accesses.block_begin[b + 1]; slot-- > accesses.block_begin[b];) {
      word_t* out = rows.row(slot, true);
      word_t* in = rows.row(slot, false);
      std::copy(later_in, later_in + words, out);
      std::copy(later_in, later_in + words, in);
      __step_back(accesses, slot, in);
      later_in = in;
    }
  }
}
