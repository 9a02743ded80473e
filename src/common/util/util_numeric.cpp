/*
 * Turns text into unsigned integers and lays out item sizes as aligned offsets. Both parsers share
 * one strtoul-based helper that classifies the text as an outcome, and they differ only in how
 * they answer a bad one: one ends the process, the other warns and returns an error code. The
 * layout function stands apart and works on plain 64-bit arithmetic. No state is kept between
 * calls.
 */
#include "common/util/util_numeric.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/base/report.h"

namespace {

enum class parse_outcome_t { ok, invalid, out_of_range, overflow };

template <typename T>
parse_outcome_t parse_number(const std::string& text, int base, unsigned long& value) {
  static_assert(std::numeric_limits<T>::max() <= std::numeric_limits<unsigned long>::max());
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoul leaves errno alone on success, so a stale ERANGE from an earlier call would make a
  // good number look out of range.
  errno = 0;
  value = strtoul(begin, &end, base);
  if (end == begin) return parse_outcome_t::invalid;
  if (errno == ERANGE) return parse_outcome_t::out_of_range;
  // With a 32-bit T, "4294967296" stops here, and so does "-1", which strtoul returns as
  // 18446744073709551615. With a 64-bit T this is never true, and "-1" is caught by the sign check
  // below. "-0" passes both.
  if (value > std::numeric_limits<T>::max()) return parse_outcome_t::overflow;
  // strtoul negates a leading minus modulo 2^64; a 64-bit result would wrap silently.
  const char* first = begin;
  while (isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '-' && value != 0) return parse_outcome_t::out_of_range;
  return parse_outcome_t::ok;
}

}  // namespace

template <typename T>
T PVUtilNumeric::stoul(const std::string& text, int base) {
  unsigned long value = 0;
  // The failing cases need no break, since PV_FATAL_DETAIL does not return.
  switch (parse_number<T>(text, base, value)) {
    case parse_outcome_t::invalid:
      PV_FATAL_DETAIL("invalid argument: %s", text.c_str());
    case parse_outcome_t::out_of_range:
      PV_FATAL_DETAIL("out of range: %s", text.c_str());
    case parse_outcome_t::overflow:
      PV_FATAL_DETAIL("overflow error: given(%lu), max(%lu)", value,
                      static_cast<unsigned long>(std::numeric_limits<T>::max()));
    case parse_outcome_t::ok:
      break;
  }
  return static_cast<T>(value);
}

template <typename T>
pv_retval_t PVUtilNumeric::parse_unsigned(const std::string& text, int base, T& value) {
  unsigned long parsed = 0;
  switch (parse_number<T>(text, base, parsed)) {
    case parse_outcome_t::invalid:
      PV_WARN("invalid argument: %s", text.c_str());
      return PV_FAILED_INVALID_INPUT;
    case parse_outcome_t::out_of_range:
      PV_WARN("out of range: %s", text.c_str());
      return PV_FAILED_INVALID_INPUT;
    case parse_outcome_t::overflow:
      PV_WARN("overflow error: given(%lu), max(%lu)", parsed,
              static_cast<unsigned long>(std::numeric_limits<T>::max()));
      return PV_FAILED_INVALID_INPUT;
    case parse_outcome_t::ok:
      break;
  }
  value = static_cast<T>(parsed);
  return PV_SUCCESS;
}

std::vector<uint64_t> PVUtilNumeric::get_list_aligned_offsets(const std::vector<uint64_t>& sizes,
                                                              uint64_t max_alignment, uint64_t start) {
  std::vector<uint64_t> offsets;
  if (max_alignment == 0) {
    PV_WARN("failed to get aligned offsets, max alignment is 0");
    return offsets;
  }
  offsets.reserve(sizes.size());
  uint64_t offset = start;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint64_t size = sizes[i];
    if (size == 0) {
      PV_WARN("failed to get aligned offsets, item(%lu) has size 0", static_cast<uint64_t>(i));
      return {};
    }
    // An item smaller than max_alignment is aligned to its own size, even when that is no power of
    // two. With sizes {3, 16}, max_alignment 8 and start 5, the offsets are 6 and 16.
    uint64_t alignment = std::min(max_alignment, size);
    uint64_t remainder = offset % alignment;
    uint64_t padding = remainder == 0 ? 0 : alignment - remainder;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    // Compared by subtraction because the sums themselves could wrap. The second test relies on
    // the first having shown that padding fits. The end of the last item must fit too.
    if (padding > limit - offset || size > limit - offset - padding) {
      PV_WARN("failed to get aligned offsets, offset of item(%lu) overflows", static_cast<uint64_t>(i));
      return {};
    }
    offset += padding;
    offsets.push_back(offset);
    offset += size;
  }
  return offsets;
}

// The template bodies are visible only here, so another T needs a line here and a matching extern
// one in the header.
template uint32_t PVUtilNumeric::stoul<uint32_t>(const std::string&, int);
template pv_retval_t PVUtilNumeric::parse_unsigned<uint32_t>(const std::string&, int, uint32_t&);
template pv_retval_t PVUtilNumeric::parse_unsigned<uint64_t>(const std::string&, int, uint64_t&);
