/*
 * Flattens the register reads and kills of a list of blocks into one array, with one slot per
 * instruction. Collection gathers raw register ids first, then numbers the distinct ones so that
 * each has one bit in a row of words. step_back and add_kills apply a slot's entries to such a
 * row, which the caller provides with at least words elements.
 */
#include "common/kernel/register_accesses.h"

#include <algorithm>

#include "common/kernel/basic_block.h"
#include "common/kernel/register_access.h"

namespace {

// Register ids below this (every id a real class names) are numbered through a table instead of
// a sort and a search per access.
constexpr uint64_t kTableIds = 1024;

struct raw_access_t {
  uint64_t id;
  bool kill;
};

// Numbers the distinct ids of the accesses in ascending order and writes each access as its bit.
void __number(const std::vector<raw_access_t>& raw, pv_register_accesses_t& out) {
  uint64_t largest = 0;
  for (const raw_access_t& access : raw) largest = std::max(largest, access.id);
  out.entries.resize(raw.size());
  if (raw.empty() || largest < kTableIds) {
    constexpr uint32_t kAbsent = UINT32_MAX;
    std::vector<uint32_t> bit_of(raw.empty() ? 0 : largest + 1, kAbsent);
    // The 0 only marks the id as present; the next loop replaces it with the real bit. Ids 7, 3, 7
    // give ids {3, 7}, so 3 has bit 0 and 7 has bit 1.
    for (const raw_access_t& access : raw) bit_of[access.id] = 0;
    for (uint64_t id = 0; id < bit_of.size(); ++id) {
      if (bit_of[id] == kAbsent) continue;
      bit_of[id] = static_cast<uint32_t>(out.ids.size());
      out.ids.push_back(id);
    }
    // The kill flag goes in the lowest bit, below the bit number: a read of bit 1 becomes 2 and a
    // kill of it 3.
    for (size_t e = 0; e < raw.size(); ++e) out.entries[e] = uint64_t{bit_of[raw[e].id]} << 1 | raw[e].kill;
  } else {
    // A table would need an element for every value up to the largest id, so large ids are sorted
    // and searched instead. Each search finds its id, as the list was built from the same
    // accesses.
    out.ids.reserve(raw.size());
    for (const raw_access_t& access : raw) out.ids.push_back(access.id);
    std::sort(out.ids.begin(), out.ids.end());
    out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
    for (size_t e = 0; e < raw.size(); ++e) {
      const auto bit = static_cast<uint64_t>(std::lower_bound(out.ids.begin(), out.ids.end(), raw[e].id) -
                                             out.ids.begin());
      out.entries[e] = bit << 1 | raw[e].kill;
    }
  }
  out.words = (out.ids.size() + pv_register_accesses_t::kWordBits - 1) / pv_register_accesses_t::kWordBits;
}

}  // namespace

// Turns the registers live after the slot into those live before it, in place. Kills are cleared
// first and reads set second, so a register that the instruction both reads and kills ends up
// live.
void pv_register_accesses_t::step_back(size_t slot, uint64_t* live) const {
  const size_t begin = slot_begin[slot];
  const size_t end = slot_begin[slot + 1];
  for (size_t e = begin; e < end; ++e) {
    if (is_kill(entries[e])) live[bit_of(entries[e]) / kWordBits] &= ~(uint64_t{1} << (bit_of(entries[e]) % kWordBits));
  }
  for (size_t e = begin; e < end; ++e) {
    if (!is_kill(entries[e])) live[bit_of(entries[e]) / kWordBits] |= uint64_t{1} << (bit_of(entries[e]) % kWordBits);
  }
}

// Only sets bits, so calls for several slots gather their kills in one row.
void pv_register_accesses_t::add_kills(size_t slot, uint64_t* row) const {
  for (size_t e = slot_begin[slot]; e < slot_begin[slot + 1]; ++e) {
    if (is_kill(entries[e])) row[bit_of(entries[e]) / kWordBits] |= uint64_t{1} << (bit_of(entries[e]) % kWordBits);
  }
}

void pv_collect_register_accesses(const std::vector<PVBasicBlock*>& blocks, const std::string& reg_class,
                                  const pv_implied_reads_t* implied_reads, pv_register_accesses_t& out) {
  out = pv_register_accesses_t();
  size_t nb_slots = 0;
  for (const PVBasicBlock* block : blocks) nb_slots += block->list_instructions.size();
  out.block_begin.reserve(blocks.size() + 1);
  out.slot_begin.reserve(nb_slots + 1);

  // Ids first; they become bit numbers once all are known. Most instructions read or write a
  // few registers of a class: the list grows past this guess on the rest.
  std::vector<raw_access_t> raw;
  raw.reserve(4 * nb_slots);
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  out.slot_begin.push_back(0);
  for (const PVBasicBlock* block : blocks) {
    // slot_begin already holds the start of the next slot, hence the minus one. Blocks of 2 and 3
    // instructions give block_begin {0, 2, 5}, the last from the push after the loop.
    out.block_begin.push_back(out.slot_begin.size() - 1);
    for (const PVInstruction* instruction : block->list_instructions) {
      if (instruction != nullptr) {
        pv_register_use_define(*instruction, reg_class, use, define);
        if (implied_reads != nullptr && !implied_reads->empty()) {
          auto implied = implied_reads->find(instruction);
          // Implied reads are added even when the instruction's own guard leaves use empty.
          if (implied != implied_reads->end()) use.insert(use.end(), implied->second.begin(), implied->second.end());
        }
        for (uint64_t reg : use) raw.push_back({reg, false});
        for (uint64_t reg : define) raw.push_back({reg, true});
      }
      // A null instruction still gets an empty slot, which keeps slot numbers in step with
      // positions in the block.
      out.slot_begin.push_back(raw.size());
    }
  }
  out.block_begin.push_back(out.slot_begin.size() - 1);
  __number(raw, out);
}
