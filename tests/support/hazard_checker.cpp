/*
 * Walks the instructions once in list order and tracks which registers are still guarded by which
 * scoreboard. Each instruction first releases the scoreboards it waits on, is then checked against
 * what is still pending, and last adds what it leaves in flight. This order keeps an instruction
 * from being checked against its own results. check_snippet() runs the same walk with every
 * instruction marked as inserted.
 */
#include "support/hazard_checker.h"

#include <cstdint>
#include <map>

#include "common/model/instruction.h"

namespace pv_test {

namespace {

// Also the default for a missing scoreboard field; as it is not below 6, the tests further down
// take it as no scoreboard.
constexpr uint64_t kNoScoreboard = 7;
constexpr uint64_t kAllScoreboards = 0x3f;

// State carried from one instruction to the next. A register has at most one entry in each map, so
// a newer guard replaces the older one.
struct pending_t {
  // register -> (scoreboard, set by inserted code) of a write in flight / of a store source
  std::map<sass_reg_t, std::pair<uint64_t, bool>> writes;
  std::map<sass_reg_t, std::pair<uint64_t, bool>> reads;
  // Entries are never removed, since no wait can show that such a load has finished.
  std::set<sass_reg_t> unguarded;         // kernel loads without a scoreboard
  std::map<uint64_t, bool> set_by_inserted;  // scoreboard -> set (by inserted code?)
};

}  // namespace

std::vector<std::string> check_hazards(const std::vector<hazard_item_t>& items) {
  std::vector<std::string> hazards;
  pending_t pending;
  for (size_t index = 0; index < items.size(); ++index) {
    const hazard_item_t& item = items[index];
    const PVInstruction* instruction = item.instruction;
    const std::string where = std::to_string(index) + " " + class_of(instruction) + ": ";
    auto report = [&](const std::string& what) { hazards.push_back(where + what); };
    // The kernel's own scheduling is nvcc's: only hazards that inserted code takes part in count.
    auto counts = [&](const std::pair<uint64_t, bool>& entry) { return item.inserted || entry.second; };

    if (!item.inserted) {
      bool inserted_pending = false;
      // This runs before the instruction's own waits are applied, so a kernel instruction that
      // waits on an inserted scoreboard is still reported: inserted code has to drain its
      // scoreboards itself.
      for (const auto& [sb, by_inserted] : pending.set_by_inserted) inserted_pending |= by_inserted;
      if (inserted_pending) report("kernel instruction runs while inserted scoreboards are pending");
    }

    // Bit n stands for scoreboard n, so 0x05 waits on 0 and 2. A missing field counts as no wait.
    const uint64_t waits = value_of(instruction, "req_bit_set").value_or(0);
    for (uint64_t sb = 0; sb < 6; ++sb) {
      if ((waits & (1u << sb)) == 0) continue;
      if (item.inserted && waits != kAllScoreboards && pending.set_by_inserted.count(sb) == 0) {
        report("waits on scoreboard " + std::to_string(sb) + " that nothing set");
      }
      pending.set_by_inserted.erase(sb);
      // One wait releases every register tied to the scoreboard, whichever instruction put it
      // there.
      std::erase_if(pending.writes, [&](const auto& entry) { return entry.second.first == sb; });
      std::erase_if(pending.reads, [&](const auto& entry) { return entry.second.first == sb; });
    }

    const sass_footprint_t footprint = footprint_of(instruction);
    for (const sass_reg_t& reg : footprint.reads) {
      // If an inserted load left a register on scoreboard 2, a reader whose wait mask lacks bit 2
      // still finds the entry here and is reported.
      if (auto it = pending.writes.find(reg); it != pending.writes.end() && counts(it->second)) {
        report("reads " + reg_text(reg) + " before scoreboard " + std::to_string(it->second.first) + " is waited on");
      }
    }
    for (const sass_reg_t& reg : footprint.writes) {
      if (auto it = pending.writes.find(reg); it != pending.writes.end() && counts(it->second)) {
        report("overwrites " + reg_text(reg) + " before scoreboard " + std::to_string(it->second.first) +
               " is waited on");
      }
      if (auto it = pending.reads.find(reg); it != pending.reads.end() && counts(it->second)) {
        report("overwrites store source " + reg_text(reg) + " before read scoreboard " +
               std::to_string(it->second.first) + " is waited on");
      }
      if (item.inserted && pending.unguarded.count(reg) != 0) {
        report("writes " + reg_text(reg) + " that a kernel load without scoreboard may still write");
      }
      if (item.inserted && item.live.count(reg) != 0) report("writes " + reg_text(reg) + " that the kernel holds live");
      if (item.inserted && (reg.cls == "predicate" || reg.cls == "uniform_predicate")) {
        report("writes predicate " + reg_text(reg));
      }
    }
    if (item.inserted) {
      for (const std::string& flag : reuse_flags_set(instruction)) report("carries reuse flag " + flag);
    }

    // What this instruction leaves in flight.
    for (const sass_reg_t& reg : footprint.writes) {
      // Old guards go first, so a fixed-latency overwrite leaves the register unguarded; a
      // variable-latency one gets its new guard below.
      pending.writes.erase(reg);
      pending.reads.erase(reg);
    }
    if (is_variable_latency(instruction)) {
      const uint64_t dst_sb = value_of(instruction, "dst_wr_sb").value_or(kNoScoreboard) & 7;
      const uint64_t src_sb = value_of(instruction, "src_rel_sb").value_or(kNoScoreboard) & 7;
      if (dst_sb < 6) {
        for (const sass_reg_t& reg : footprint.writes) pending.writes[reg] = {dst_sb, item.inserted};
        // Once inserted code has set the scoreboard, the mark stays until a wait, even if a kernel
        // instruction sets it again in between.
        pending.set_by_inserted[dst_sb] = pending.set_by_inserted[dst_sb] || item.inserted;
      } else if (!footprint.writes.empty()) {
        if (item.inserted) report("variable-latency write without a scoreboard");
        for (const sass_reg_t& reg : footprint.writes) pending.unguarded.insert(reg);
      }
      if (src_sb < 6) {
        for (const sass_reg_t& reg : footprint.reads) {
          // Predicates among the sources are left out; only general and uniform general registers
          // are held until the read scoreboard is waited on.
          if (reg.cls == "general" || reg.cls == "uniform_general") pending.reads[reg] = {src_sb, item.inserted};
        }
        pending.set_by_inserted[src_sb] = pending.set_by_inserted[src_sb] || item.inserted;
      } else if (item.inserted && class_of(instruction).rfind("st", 0) == 0) {
        report("store without a read scoreboard");
      }
    }
  }
  bool inserted_pending = false;
  for (const auto& [sb, by_inserted] : pending.set_by_inserted) inserted_pending |= by_inserted;
  // A list ending in a kernel instruction needs no check here: marks of inserted code still
  // pending would have been reported at that instruction.
  if (inserted_pending && !items.empty() && items.back().inserted) {
    hazards.push_back("end: inserted scoreboards left pending");
  }
  return hazards;
}

std::vector<std::string> check_snippet(const std::vector<PVInstruction*>& snippet) {
  std::vector<hazard_item_t> items;
  // Nothing follows a snippet that could wait for it, so it must wait on its own scoreboards
  // before it ends.
  for (PVInstruction* instruction : snippet) items.push_back({instruction, true, {}});
  return check_hazards(items);
}

}  // namespace pv_test
