/*
 * Takes the sequences that describe moved code out of a line table and adjusts the table's
 * relocations to match. The relocations are read twice: first to find which address operands name
 * a moved symbol, then, after the copy, to be rewritten themselves. The copy in between leaves out
 * each sequence holding such an operand and notes its byte range. Those ranges let offset_map_t
 * discard relocations inside them and shift the later ones down.
 */
#include "fenn/cuda_impl/binary/cubin_line_rewrite.h"

#include <algorithm>
#include <set>
#include <utility>

#include "fenn/cuda_impl/binary/cubin_line_table.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

constexpr size_t kRelaSize = 24;  // Elf64_Rela
constexpr size_t kRelSize = 16;   // Elf64_Rel

size_t entry_size(const pv_line_relocations_view& view) { return view.with_addend ? kRelaSize : kRelSize; }

void store_le(uint8_t* at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Old section offsets to new ones, given the byte ranges taken out (ascending, disjoint).
class offset_map_t {
 public:
  explicit offset_map_t(const std::vector<std::pair<uint64_t, uint64_t>>& removed) : _removed(removed) {}

  // false for an offset inside a removed range.
  bool map(uint64_t offset, uint64_t& out) const {
    // With 0x20-0x30 and 0x50-0x58 removed, offset 0x30 maps to 0x20, since an end is exclusive,
    // 0x54 is rejected, and 0x60 maps to 0x48.
    uint64_t shift = 0;
    for (const auto& [begin, end] : _removed) {
      if (offset < begin) break;
      if (offset < end) return false;
      shift += end - begin;
    }
    out = offset - shift;
    return true;
  }

 private:
  // Held by reference: the vector must outlive the map.
  const std::vector<std::pair<uint64_t, uint64_t>>& _removed;
};

}  // namespace

pv_retval_t pv_drop_line_sequences(const uint8_t* data, size_t size, const char* name,
                                   const std::vector<pv_line_relocations_view>& relocations,
                                   const std::function<bool(uint32_t symbol)>& moved, std::vector<uint8_t>& out,
                                   std::vector<std::vector<uint8_t>>& out_relocations, size_t& nb_dropped) {
  nb_dropped = 0;
  std::vector<pv_line_unit> units;
  pv_retval_t retval = pv_split_line_table(data, size, name, units);
  if (retval != PV_SUCCESS) return retval;
  // The set_address operands that name the moved code.
  std::set<uint64_t> moved_operands;
  for (const pv_line_relocations_view& view : relocations) {
    for (size_t at = 0; at + entry_size(view) <= view.size; at += entry_size(view)) {
      // In both entry forms the offset fills the first 8 bytes and the info word the next 8, with
      // the symbol index in its upper half.
      const uint32_t symbol = static_cast<uint32_t>(pv_load_le64(view.data + at + 8) >> 32);
      if (moved(symbol)) moved_operands.insert(pv_load_le64(view.data + at));
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> removed;
  out.clear();
  out.reserve(size);
  // Stays 0 when the table has no units, so the copy after the loop then takes the whole input.
  uint64_t copied_to = 0;
  for (const pv_line_unit& unit : units) {
    const size_t start = out.size();
    // The unit's header is kept even if all its sequences go.
    out.insert(out.end(), data + unit.offset, data + unit.program);
    for (const pv_line_sequence& sequence : unit.list_sequences) {
      // One moved operand is enough to drop the whole sequence.
      const bool drop = std::any_of(sequence.list_address_operands.begin(), sequence.list_address_operands.end(),
                                    [&](uint64_t operand) { return moved_operands.count(operand) != 0; });
      if (drop) {
        removed.emplace_back(sequence.begin, sequence.end);
        ++nb_dropped;
      } else {
        out.insert(out.end(), data + sequence.begin, data + sequence.end);
      }
    }
    // The unit's length counts the bytes after its length field.
    store_le(out.data() + start, out.size() - start - 4, 4);
    copied_to = unit.end;
  }
  // What follows the last unit (a terminating length of 0, padding) stays as it is.
  out.insert(out.end(), data + copied_to, data + size);

  const offset_map_t map(removed);
  out_relocations.clear();
  for (const pv_line_relocations_view& view : relocations) {
    // Added even if it stays empty, so that each output list has the index of its input view.
    std::vector<uint8_t>& entries = out_relocations.emplace_back();
    for (size_t at = 0; at + entry_size(view) <= view.size; at += entry_size(view)) {
      uint64_t offset = 0;
      if (!map.map(pv_load_le64(view.data + at), offset)) continue;
      const size_t kept = entries.size();
      entries.insert(entries.end(), view.data + at, view.data + at + entry_size(view));
      // Only the offset changes; symbol, type and any addend are carried over.
      store_le(entries.data() + kept, offset, 8);
    }
  }
  return PV_SUCCESS;
}
