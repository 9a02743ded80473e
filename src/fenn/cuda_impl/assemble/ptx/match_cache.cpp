/*
 * Answers repeated expression matches from a table with one slot per hash value: set serial,
 * expression identity, text and match mode pick the slot, and comparing the whole key decides
 * whether its answer holds. On a miss the expression runs and its answer replaces the slot's.
 * Groups are stored as offsets and cut again from the text of each call.
 */
#include "fenn/cuda_impl/assemble/ptx/match_cache.h"

#include <cstring>

namespace {

// Eight bytes at a time: texts are short, and the hash is taken for every check.
uint64_t hash_of(uint64_t set_serial, const void* identity, std::string_view text, bool full) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  uint64_t hash = (set_serial * kMultiplier) ^ reinterpret_cast<uintptr_t>(identity) ^ (text.size() << 1) ^
                  (full ? 1 : 0);
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32;
  }
  if (at < text.size()) {
    // The last one to seven bytes are padded with zeros; the size mixed in above sets such a text
    // apart from one that ends in real NUL bytes.
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, text.size() - at);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32;
  }
  // The top 24 bits remain, more than the 14 that a slot number needs.
  return (hash * kMultiplier) >> 40;
}

}  // namespace

pv_ptx_match_cache_t& pv_ptx_match_cache_t::of_thread() {
  thread_local pv_ptx_match_cache_t cache;
  return cache;
}

bool pv_ptx_match_cache_t::__match(uint64_t set_serial, const PVUtilRegex& regex, std::string_view text, bool full,
                                   std::vector<std::string_view>* groups) {
  const uint32_t nb_groups = regex.capture_count() + 1;
  if (text.size() > kMaxText || (groups != nullptr && nb_groups > kMaxGroups)) {
    PVUtilRegexMatch match;
    const bool matched = full ? regex.full_match(text, &match) : regex.search(text, &match);
    if (groups != nullptr) {
      groups->clear();
      for (uint32_t k = 0; matched && k < nb_groups; ++k) groups->push_back(match.group(k));
    }
    return matched;
  }
  if (!_slots) _slots = std::make_unique<slot_t[]>(kNbSlots);
  const void* identity = regex.identity();
  slot_t& slot = _slots[hash_of(set_serial, identity, text, full) % kNbSlots];
  // Different keys can share a slot, so a collision costs a new match but never gives a wrong
  // answer.
  const bool same_key = slot.set_serial == set_serial && slot.identity == identity && slot.size == text.size() &&
                        slot.full == full && std::memcmp(slot.text, text.data(), text.size()) == 0;
  // A failed match has no groups to give, so any answer for the key serves.
  if (!same_key || (groups != nullptr && slot.matched && !slot.has_groups)) {
    PVUtilRegexMatch match;
    // An expression with too many groups gets here only through check(), so its answer is filed
    // without them.
    const bool keep_groups = nb_groups <= kMaxGroups;
    PVUtilRegexMatch* wanted = keep_groups ? &match : nullptr;
    const bool matched = full ? regex.full_match(text, wanted) : regex.search(text, wanted);
    slot.set_serial = set_serial;
    slot.identity = identity;
    slot.size = static_cast<uint8_t>(text.size());
    slot.full = full;
    slot.matched = matched;
    slot.has_groups = keep_groups;
    std::memcpy(slot.text, text.data(), text.size());
    for (uint32_t k = 0; matched && keep_groups && k < nb_groups; ++k) {
      // Offsets reach at most kMaxText (44), so 0xff cannot be a real one.
      const bool took_part = match.matched(k);
      slot.begin[k] = took_part ? static_cast<uint8_t>(match.position(k)) : kUnmatched;
      slot.end[k] = took_part ? static_cast<uint8_t>(match.position(k) + match.length(k)) : kUnmatched;
    }
  }
  if (groups != nullptr) {
    groups->clear();
    for (uint32_t k = 0; slot.matched && k < nb_groups; ++k) {
      // The views point into the caller's text, not the slot, so a later replacement leaves them
      // intact: offsets 1 and 5 in "[%rd2+8]" give "%rd2".
      groups->push_back(slot.begin[k] == kUnmatched ? std::string_view()
                                                    : text.substr(slot.begin[k], slot.end[k] - slot.begin[k]));
    }
  }
  return slot.matched;
}
