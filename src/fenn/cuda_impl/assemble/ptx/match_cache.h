#pragma once

// The answers of the PTX decoder's expressions, kept across statements. A module repeats the
// same opcode words and operand texts (%r5, [%rd2+8], ld.global.f32) hundreds of thousands of
// times, and what an expression answers for a text cannot change while the instruction set
// that compiled it lives: every expression a set's forms use stays compiled as long as the set.
//
// Per thread and of fixed size: a text takes the slot its hash names, replacing what was
// there. Texts longer than a slot holds, and expressions with more groups than a slot keeps,
// are matched every time.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/util/regex.h"

class pv_ptx_match_cache_t {
 public:
  // Whether the expression matches the whole text (full) or somewhere in it.
  bool check(uint64_t set_serial, const PVUtilRegex& regex, std::string_view text, bool full) {
    return __match(set_serial, regex, text, full, nullptr);
  }
  // The same, and on a match the text of group 0 (the whole match) to the expression's last
  // group in groups, empty for a group that took no part.
  bool match(uint64_t set_serial, const PVUtilRegex& regex, std::string_view text, bool full,
             std::vector<std::string_view>& groups) {
    return __match(set_serial, regex, text, full, &groups);
  }

  static pv_ptx_match_cache_t& of_thread();

 private:
  static constexpr size_t kMaxText = 44;
  static constexpr size_t kMaxGroups = 8;  // group 0 included
  static constexpr size_t kNbSlots = size_t{1} << 14;
  static constexpr uint8_t kUnmatched = 0xff;

  struct slot_t {
    uint64_t set_serial = 0;  // 0: empty
    const void* identity = nullptr;
    uint8_t size = 0;
    bool full = false;
    bool matched = false;
    bool has_groups = false;
    uint8_t begin[kMaxGroups] = {};
    uint8_t end[kMaxGroups] = {};
    char text[kMaxText] = {};
  };

  bool __match(uint64_t set_serial, const PVUtilRegex& regex, std::string_view text, bool full,
               std::vector<std::string_view>* groups);

  std::unique_ptr<slot_t[]> _slots;
};
