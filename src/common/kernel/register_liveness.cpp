// The liveness runs in three steps, each linear in the code: what each instruction reads and
// kills, as bit numbers (register_accesses.h); the blocks' live sets by a worklist over
// block-level gen/kill rows; then what each instruction has live, by one backward sweep per block
// from its live-out row. The rows stay private to the run: the blocks and the instructions get
// ordered sets.

#include "common/kernel/register_liveness.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/kernel/cfg.h"
#include "common/model/instruction.h"

namespace {

using word_t = uint64_t;
constexpr size_t kWordBits = pv_register_accesses_t::kWordBits;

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

// Replaces out (an ordered set of ids) with the registers of a row, inserted in ascending order at
// the end.
template <typename Set>
void __fill_set(const pv_register_accesses_t& accesses, const word_t* row, Set& out) {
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
  result.begin.reserve(blocks.size() + 1);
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

// Makes set (a copy of the registers of row `from`) hold those of row `to`: the few registers one
// instruction kills or reads, erased and inserted by their ids.
template <typename Set>
void __patch_set(const pv_register_accesses_t& accesses, const word_t* from, const word_t* to, Set& set) {
  for (size_t w = 0; w < accesses.words; ++w) {
    for (word_t gone = from[w] & ~to[w]; gone != 0; gone &= gone - 1) {
      set.erase(accesses.ids[w * kWordBits + static_cast<size_t>(__builtin_ctzll(gone))]);
    }
    for (word_t added = to[w] & ~from[w]; added != 0; added &= added - 1) {
      set.insert(accesses.ids[w * kWordBits + static_cast<size_t>(__builtin_ctzll(added))]);
    }
  }
}

// Each instruction's live sets of the class: what is live after an instruction is what the next
// one needs (the block's live-out after the last), and stepping back over its accesses gives
// what it needs. Both sets are copies of a neighbour's: the set after an instruction of the next
// one's set before it (of the block's live-out set after the last), the set before it of its own
// set after it, changed by the few registers the instruction kills and reads. A copy clones the
// tree node for node, where a set built a register at a time paid an insertion and a rebalance
// for each. An instruction found in two blocks keeps the sets of the first.
void __fill_instruction_sets(const std::vector<PVBasicBlock*>& blocks, const std::string& reg_class,
                             const pv_register_accesses_t& accesses, const bit_rows_t& live_out) {
  using set_t = PVInstruction::register_sets_t::mapped_type;
  const size_t words = accesses.words;
  std::vector<word_t> before(words), after(words);
  for (size_t b = blocks.size(); b-- > 0;) {
    const std::vector<PVInstruction*>& instructions = blocks[b]->list_instructions;
    std::copy(live_out.row(b), live_out.row(b) + words, before.begin());
    // The set that the next instruction's set after it equals: the block's live-out set for the
    // last instruction, then each instruction's set before it; none after an absent instruction.
    const set_t* next = nullptr;
    auto block_out = blocks[b]->map_registers_out.find(reg_class);
    if (block_out != blocks[b]->map_registers_out.end()) next = &block_out->second;
    for (size_t slot = accesses.block_begin[b + 1]; slot-- > accesses.block_begin[b];) {
      std::copy(before.begin(), before.end(), after.begin());
      accesses.step_back(slot, before.data());
      PVInstruction* instruction = instructions[slot - accesses.block_begin[b]];
      if (instruction == nullptr) {
        next = nullptr;
        continue;
      }
      set_t& out = instruction->map_register_set_OUT[reg_class];
      if (next != nullptr) {
        out = *next;
      } else {
        __fill_set(accesses, after.data(), out);
      }
      set_t& in = instruction->map_register_set_IN[reg_class];
      in = out;
      __patch_set(accesses, after.data(), before.data(), in);
      next = &in;
    }
  }
}

}  // namespace

void pv_register_liveness(PVCFG& cfg, const std::string& reg_class, const pv_implied_reads_t* implied_reads,
                          const std::vector<uint64_t>* entry_live) {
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

  pv_register_accesses_t accesses;
  pv_collect_register_accesses(present, reg_class, implied_reads, accesses);
  const size_t words = accesses.words;

  // Block level: gen (read before killed) and kill rows, then live-in and live-out rows to the
  // fixed point. Popping from the back visits the last blocks first, so that most rows settle in
  // one pass; a block whose live-in grows puts its predecessors back on the list.
  bit_rows_t gen(n, words), kill(n, words), live_in(n, words), live_out(n, words);
  for (size_t b = 0; b < n; ++b) {
    for (size_t slot = accesses.block_begin[b + 1]; slot-- > accesses.block_begin[b];) {
      accesses.step_back(slot, gen.row(b));
      accesses.add_kills(slot, kill.row(b));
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

  // The blocks' sets, from the rows.
  for (size_t b = 0; b < n; ++b) {
    PVBasicBlock* block = present[b];
    PVBasicBlock::register_set_t& block_in = block->map_registers_in[reg_class];
    const bool entered_by_edge = !block->map_incoming_edges.empty();
    if (!entered_by_edge && (block == blocks.front() || block->list_instructions.empty())) {
      block_in.clear();
    } else {
      __fill_set(accesses, live_in.row(b), block_in);
      if (!entered_by_edge && entry_live != nullptr) block_in.insert(entry_live->begin(), entry_live->end());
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
  }
  __fill_instruction_sets(present, reg_class, accesses, live_out);
}
