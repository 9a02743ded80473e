#pragma once

// Number parsing and layout arithmetic.

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/retval.h"

class PVUtilNumeric {
 public:
  // Parses text with strtoul in the given base (leading blanks, a sign and for base 16 a
  // "0x" prefix accepted; trailing characters ignored). For the library's own constants
  // only: a text without a number or a value beyond T ends the process. Text that comes from
  // outside (a binary, a file, a caller) goes through parse_unsigned instead.
  template <typename T>
  static T stoul(const std::string& text, int base);

  // The same parse for outside text: on success value is set and 0 returned; otherwise the
  // same message as stoul is reported as a warning, value is left alone and 9 returned.
  template <typename T>
  static pv_retval_t parse_unsigned(const std::string& text, int base, T& value);

  // One offset per item size: the running offset (starting at start) raised to a multiple
  // of min(max_alignment, size), after which it advances by the size. Refused, with a warning
  // and an empty result, when a size or max_alignment is 0 or an offset would wrap.
  static std::vector<uint64_t> get_list_aligned_offsets(const std::vector<uint64_t>& sizes,
                                                        uint64_t max_alignment, uint64_t start);
};

extern template uint32_t PVUtilNumeric::stoul<uint32_t>(const std::string&, int);
extern template pv_retval_t PVUtilNumeric::parse_unsigned<uint32_t>(const std::string&, int, uint32_t&);
extern template pv_retval_t PVUtilNumeric::parse_unsigned<uint64_t>(const std::string&, int, uint64_t&);
