#pragma once

// Regular expressions of the PTX side. Pattern texts are written in the ECMAScript grammar;
// they are compiled with PCRE2, which reads that subset the same way once '$' is made to
// match only at the very end and '.' to stop at carriage returns as well as line feeds.
//
// Every match runs under match, depth and heap limits (and a bounded JIT stack), so no
// input can make a match run away or overflow the stack: a limit hit is reported and
// counts as a failed match.
//
// A compiled expression is an immutable value: copies share the compiled code, and one
// object may be used by many threads at once. The just-in-time code of each match mode is
// built on first use.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/retval.h"

// The capture groups of one match; group 0 is the whole match.
class PVUtilRegexMatch {
 public:
  // Number of groups including group 0 (0 when nothing matched).
  size_t size() const { return list_spans.size(); }
  // Whether group k took part in the match.
  bool matched(size_t k) const { return k < list_spans.size() && list_spans[k].first != npos; }
  // The text of group k; empty when the group took no part in the match.
  std::string_view group(size_t k) const;
  size_t position(size_t k) const { return matched(k) ? list_spans[k].first : npos; }
  size_t length(size_t k) const { return matched(k) ? list_spans[k].second - list_spans[k].first : 0; }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  friend class PVUtilRegex;
  std::string_view subject;
  std::vector<std::pair<size_t, size_t>> list_spans;
};

class PVUtilRegex {
 public:
  // The expression of the empty pattern (matches everywhere).
  PVUtilRegex();

  // Compiles pattern; on failure reports nothing, leaves out unchanged, puts the
  // library's message with the offset into error and returns PV_FAILED_INVALID_INPUT.
  static pv_retval_t compile(const std::string& pattern, PVUtilRegex& out, std::string& error);

  // A match anywhere in text, starting the scan at offset.
  bool search(std::string_view text, PVUtilRegexMatch* match = nullptr, size_t offset = 0) const;
  // A match that covers the whole text.
  bool full_match(std::string_view text, PVUtilRegexMatch* match = nullptr) const;

  // Number of capture groups, group 0 not counted.
  uint32_t capture_count() const;
  const std::string& pattern() const;
  // The same value for expressions that share one compiled form (copies of one compile).
  const void* identity() const { return _compiled.get(); }

  // The limits every match runs under.
  static constexpr uint32_t k_match_limit = 1000000;
  static constexpr uint32_t k_depth_limit = 10000;
  static constexpr size_t k_heap_limit_kib = 64 * 1024;
  static constexpr size_t k_jit_stack_max = 1024 * 1024;

  struct __compiled;

 private:
  bool __run(bool full, std::string_view text, size_t offset, PVUtilRegexMatch* match) const;

  std::shared_ptr<const __compiled> _compiled;
};
