// Line and pc mappings of a PTX kernel definition, moved along with edits of the kernel text,
// and the JSON export of its instructions.

#include <algorithm>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

void PVKernelDef_CUDA_PTX::apply_insert_mapping_line(uint64_t line, uint64_t count) {
  for (auto& [pc, lines] : map_pc_to_lines) {
    for (uint64_t& value : lines) {
      if (value >= line) {
        value += count;
      }
    }
  }
}

// Makes room for the fragment's instructions at pc, then drops its own tables into the gap. With
// pc 4 and three inserted instructions, old pc 3 stays, old pc 4 becomes 7, and fragment pcs 0 to
// 2 become 4 to 6. The instruction list itself is not changed here.
void PVKernelDef_CUDA_PTX::apply_insert_mapping_pc_and_line(const PVKernelDef_CUDA_PTX& fragment, uint64_t pc,
                                                            uint64_t line, uint64_t count) {
  const uint64_t nb_inserted = fragment.list_instructions.size();
  auto shifted_pc = [&](uint64_t k) { return k < pc ? k : k + nb_inserted; };

  // Map keys cannot be changed in place, so the shifted entries go into a new map that replaces
  // the old one once it is complete.
  std::map<uint64_t, std::vector<uint64_t>> new_pc_to_lines;
  for (auto& [k, lines] : map_pc_to_lines) {
    std::vector<uint64_t> moved = lines;
    for (uint64_t& value : moved) {
      if (value >= line) {
        value += count;
      }
    }
    new_pc_to_lines[shifted_pc(k)] = std::move(moved);
  }
  for (const auto& [k, lines] : fragment.map_pc_to_lines) {
    std::vector<uint64_t> placed = lines;
    for (uint64_t& value : placed) {
      value = value + line - 1;
    }
    new_pc_to_lines[pc + k] = std::move(placed);
  }
  map_pc_to_lines = std::move(new_pc_to_lines);

  std::map<uint64_t, pv_kernel_ptx_trace_hint> new_hints;
  for (const auto& [k, hint] : map_trace_hints) {
    new_hints[shifted_pc(k)] = hint;
  }
  for (const auto& [k, hint] : fragment.map_trace_hints) {
    new_hints[pc + k] = hint;
  }
  map_trace_hints = std::move(new_hints);

  for (auto& [label, target] : map_label_to_pc) {
    // A label that named the instruction at pc moves with that instruction, so it points behind
    // the inserted code, not at its start.
    target = shifted_pc(target);
  }
  for (const auto& [label, target] : fragment.map_label_to_pc) {
    // A fragment label with the name of an existing one replaces that label's target.
    map_label_to_pc[label] = pc + target;
  }
}

void PVKernelDef_CUDA_PTX::apply_delete_mappings(uint64_t pc, const std::vector<uint64_t>& lines) {
  std::vector<uint64_t> deleted = lines;
  std::sort(deleted.begin(), deleted.end());
  // The count of removed lines below is a position in this list, so it must be sorted and free of
  // duplicates; a line listed twice would shift later lines twice.
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());

  std::map<uint64_t, std::vector<uint64_t>> new_pc_to_lines;
  for (auto& [k, entry] : map_pc_to_lines) {
    if (k == pc) {
      continue;
    }
    std::vector<uint64_t> moved = entry;
    if (!deleted.empty()) {
      for (uint64_t& value : moved) {
        if (value >= deleted.front()) {
          const uint64_t removed_before =
              static_cast<uint64_t>(std::upper_bound(deleted.begin(), deleted.end(), value) - deleted.begin());
          value = value > removed_before ? value - removed_before : 0;
        }
      }
    }
    new_pc_to_lines[k > pc ? k - 1 : k] = std::move(moved);
  }
  map_pc_to_lines = std::move(new_pc_to_lines);

  std::map<uint64_t, pv_kernel_ptx_trace_hint> new_hints;
  for (const auto& [k, hint] : map_trace_hints) {
    if (k != pc) {
      // The hint of the deleted pc is dropped with its instruction, and later hints move down by
      // one to stay on theirs.
      new_hints[k > pc ? k - 1 : k] = hint;
    }
  }
  map_trace_hints = std::move(new_hints);

  // The deleted statement's labels stay in the text, so they now name the instruction that
  // follows it, which takes its pc (or the end of the body), as a fresh parse would read them.
  for (auto& [label, target] : map_label_to_pc) {
    if (target > pc) --target;
  }
}

pv_retval_t PVKernelDef_CUDA_PTX::get_pc_line_range(uint64_t pc, uint64_t& first, uint64_t& last) const {
  auto found = map_pc_to_lines.find(pc);
  if (found == map_pc_to_lines.end() || found->second.empty()) {
    // Reached with a host's pc: reported, never the end of the host's process.
    PV_WARN_M("line range not found for pc: pc(%lu), kernel(%s)", static_cast<unsigned long>(pc),
              mangled_prototype.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  // The lines of an entry need not be in order, so both ends are searched for. Lines in between
  // may belong to other statements. On failure first and last are left untouched.
  auto [low, high] = std::minmax_element(found->second.begin(), found->second.end());
  first = *low;
  last = *high;
  return PV_SUCCESS;
}

pv_retval_t PVKernelDef_CUDA_PTX::serialize_instrutions(nlohmann::json& out) const {
  return pv_guarded_call(this, "exporting the kernel's instructions", [&]() -> pv_retval_t {
    if (list_instructions.empty()) {
      PV_WARN_M("failed to export instructions, instructions not parsed");
      return PV_FAILED_NOT_READY;
    }
    nlohmann::json instructions = nlohmann::json::array();
    for (size_t pc = 0; pc < list_instructions.size(); ++pc) {
      nlohmann::json entry = list_instructions[pc]->serialize();
      entry["pc"] = static_cast<uint64_t>(pc);
      instructions.push_back(std::move(entry));
    }
    // The result is assigned only after every instruction has been serialized, so the early return
    // above leaves the caller's value as it was.
    out = nlohmann::json::object();
    out["mangled_prototype"] = mangled_prototype;
    out["instructions"] = std::move(instructions);
    return PV_SUCCESS;
  });
}
