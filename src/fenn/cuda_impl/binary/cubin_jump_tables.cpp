/*
 * Decodes the records that list where each BRX may go, and rewrites them together with the table
 * words once the code has moved. pv_move_jump_tables walks the attribute section, decodes each
 * matching payload with pv_read_indirect_branches and finds each record's place by the BRX's old
 * offset. It patches info during the walk but only collects the table words. They are stored after
 * the whole walk has passed, so a refusal can leave info half patched but table untouched.
 */
#include "fenn/cuda_impl/binary/cubin_jump_tables.h"

#include <cstdio>

#include "common/base/report.h"
#include "common/instrument/refusal.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

constexpr size_t kWord = 4;
constexpr size_t kRecordHeader = 3 * kWord;  // pc, word, count

// Zero comes out as plain 0, without the 0x that other values get.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%#lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

pv_retval_t pv_read_indirect_branches(const uint8_t* payload, size_t size, const std::string& section_name,
                                      std::vector<pv_cubin_indirect_branch>& out) {
  // Gathered apart from out, so that a bad record late in the payload appends nothing.
  std::vector<pv_cubin_indirect_branch> records;
  for (size_t at = 0; at < size;) {
    if (size - at < kRecordHeader) {
      PV_WARN("indirect branch record at %#zx of %s is cut short: payload(%#zx)", at, section_name.c_str(), size);
      return PV_FAILED_INVALID_INPUT;
    }
    pv_cubin_indirect_branch record;
    record.pc = pv_load_le32(payload + at);
    record.word = pv_load_le32(payload + at + kWord);
    // A 20-byte payload leaves 8 bytes after the header, room for 8 / 4 = 2 targets: a count of 2
    // passes and 3 is refused. Dividing the bytes left, rather than multiplying the count, cannot
    // overflow.
    const uint32_t count = pv_load_le32(payload + at + 2 * kWord);
    at += kRecordHeader;
    // The count is checked against the bytes left before anything is made of it.
    if (count > (size - at) / kWord) {
      PV_WARN("indirect branch record of the BRX at %#x in %s lists %u targets, more than its payload holds",
              record.pc, section_name.c_str(), count);
      return PV_FAILED_INVALID_INPUT;
    }
    record.list_targets.reserve(count);
    for (uint32_t k = 0; k < count; ++k, at += kWord) record.list_targets.push_back(pv_load_le32(payload + at));
    records.push_back(std::move(record));
  }
  out.insert(out.end(), records.begin(), records.end());
  return PV_SUCCESS;
}

pv_retval_t pv_move_jump_tables(const std::string& kernel, const std::string& info_name, std::vector<uint8_t>& info,
                                std::vector<uint8_t>& table,
                                const std::map<uint64_t, pv_cubin_jump_table_place>& places) {
  // The walk reads this copy while the callback patches info, so a new offset is never decoded as
  // an old one.
  const std::vector<uint8_t> original = info;
  // Every word written, with the BRX that wrote it: two records may share a table only when
  // they send it to the same places.
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> written;
  // Carries a refusal out of the callback, which can return only a bool.
  pv_retval_t refused = PV_SUCCESS;
  auto refuse = [&](uint32_t pc, const std::string& why) {
    PV_WARN("kernel %s refused [%s]: the BRX at %#x %s, so its table cannot be moved with certainty",
            kernel.c_str(), pv_refusal::kJumpTable, pc, why.c_str());
    refused = PV_FAILED_INVALID_INPUT;
    return false;
  };
  pv_retval_t retval =
      pv_walk_nv_info(original.data(), original.size(), info_name, [&](const pv_nv_info_kernel_entry& entry) {
        if (entry.format != 4 || entry.attribute != kPvCudaEiattr_IndirectBranchTargets) return true;
        std::vector<pv_cubin_indirect_branch> records;
        if (pv_read_indirect_branches(entry.payload, entry.payload_size, info_name, records) != PV_SUCCESS) {
          PV_WARN("kernel %s refused [%s]: its list of indirect branch targets in %s is damaged", kernel.c_str(),
                  pv_refusal::kJumpTable, info_name.c_str());
          refused = PV_FAILED_INVALID_INPUT;
          return false;
        }
        // Position in info of the record being patched, starting at the payload, 4 bytes into the
        // entry. It must advance exactly as the decoder did: a record with 2 targets takes 12 + 8
        // = 20 bytes.
        size_t at = entry.offset + 4;
        for (const pv_cubin_indirect_branch& record : records) {
          auto found = places.find(record.pc);
          if (found == places.end()) return refuse(record.pc, "has no LDC known to load its word");
          const pv_cubin_jump_table_place& place = found->second;
          const size_t count = record.list_targets.size();
          if (place.landing == nullptr || place.landing->size() != count) {
            return refuse(record.pc, "has another number of landings than its " + std::to_string(count) + " targets");
          }
          if (place.new_branch_pc > UINT32_MAX) return refuse(record.pc, "moves to " + hex(place.new_branch_pc));
          // The offset is tested first so that the subtraction cannot wrap. In a table of 0x40
          // bytes, offset 0x38 leaves room for 2 words, and a count of 3 is refused.
          if (place.table_offset > table.size() || count > (table.size() - place.table_offset) / kWord) {
            return refuse(record.pc, "loads " + std::to_string(count) + " words at " + hex(place.table_offset) +
                                         ", beyond its table section of " + hex(table.size()) + " bytes");
          }
          // The word and count after the pc stay as found, so the record keeps its size.
          pv_store_le32(info.data() + at, static_cast<uint32_t>(place.new_branch_pc));
          at += kRecordHeader;
          for (size_t k = 0; k < count; ++k, at += kWord) {
            const uint64_t word_at = place.table_offset + k * kWord;
            const uint64_t landing = (*place.landing)[k];
            if (landing > UINT32_MAX) return refuse(record.pc, "lands at " + hex(landing));
            // A mismatch means that the words at this place are not this record's, and overwriting
            // them would damage something else.
            const uint32_t word = pv_load_le32(table.data() + word_at);
            if (word != record.list_targets[k]) {
              return refuse(record.pc, "reads " + hex(word) + " at table offset " + hex(word_at) +
                                           " where its record lists target " + hex(record.list_targets[k]));
            }
            const auto value = static_cast<uint32_t>(landing);
            // The first BRX to claim a word fixes its value. If one sends the word at 0x8 to
            // 0x240, a second may share it only by also landing at 0x240; 0x260 is refused.
            auto [previous, is_new] = written.try_emplace(word_at, value, record.pc);
            if (!is_new && previous->second.first != value) {
              return refuse(record.pc, "shares the word at table offset " + hex(word_at) + " with the BRX at " +
                                           hex(previous->second.second) + ", which lands elsewhere");
            }
            pv_store_le32(info.data() + at, value);
          }
        }
        return true;
      });
  // Words are written once every record is known to be sound, so that a shared word is read
  // as it was.
  if (retval != PV_SUCCESS || refused != PV_SUCCESS) return retval != PV_SUCCESS ? retval : refused;
  for (const auto& [word_at, value] : written) pv_store_le32(table.data() + word_at, value.first);
  return PV_SUCCESS;
}
