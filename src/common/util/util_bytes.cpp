/*
 * Packs the bits of several inclusive ranges of a byte buffer into one value and scatters such a
 * value back, either as a byte vector or as a 64-bit integer. The range-list operations first
 * check the ranges and put them in order, and touch the caller's output only once that has
 * succeeded. One running value-bit counter then crosses the ordered ranges, so extraction and
 * insertion with the same order undo each other. The integer forms keep up to eight ranges on the
 * stack and move up to a byte at a time; longer lists are handed to the vector forms. No state is
 * kept between calls.
 */
#include "common/util/util_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/base/report.h"
#include "common/util/file_writer.h"

namespace {

using bit_range_t = PVUtilBytes::bit_range_t;

// Bit 13, for example, is bit 5 of byte 1: 13 >> 3 = 1 and 13 & 7 = 5.
inline bool get_bit(const uint8_t* bytes, uint64_t i) { return (bytes[i >> 3] >> (i & 7)) & 1u; }

// Clears as well as sets, so it can overwrite a buffer that already holds data; the other seven
// bits of the byte are kept.
inline void put_bit(uint8_t* bytes, uint64_t i, bool bit) {
  uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
  bytes[i >> 3] = bit ? static_cast<uint8_t>(bytes[i >> 3] | mask)
                      : static_cast<uint8_t>(bytes[i >> 3] & ~mask);
}

// Later steps rely on first <= second: the width is high - low + 1 in unsigned arithmetic, and the
// copy loops run upwards from first.
inline bit_range_t normalised(const bit_range_t& range) {
  return {std::min(range.first, range.second), std::max(range.first, range.second)};
}

// Checks the ranges against bit_len and sums their widths. The action names the operation in
// the messages ("extract" or "set").
pv_retval_t check_ranges(const std::vector<bit_range_t>& ranges, uint64_t bit_len, const char* action,
                         uint64_t& total_width) {
  if (ranges.empty()) {
    PV_WARN("failed to %s bits, empty bit ranges list", action);
    return PV_FAILED_INVALID_INPUT;
  }
  total_width = 0;
  for (const bit_range_t& range : ranges) {
    const auto [low, high] = normalised(range);
    // Both ends are inclusive, so the highest allowed bit is bit_len - 1: with bit_len 64, bit 63
    // passes and bit 64 fails. Testing high is enough, since low is never above it.
    if (high >= bit_len) {
      PV_WARN("failed to %s bits, hsb(%lu) exceeds bit_len(%lu)", action, high, bit_len);
      return PV_FAILED_INVALID_INPUT;
    }
    // Each width is at most bit_len, so the sum only wraps for absurdly long range lists.
    total_width += high - low + 1;
  }
  return PV_SUCCESS;
}

// Checks, normalises and orders the ranges.
template <bool ascending>
pv_retval_t prepare_ranges(const std::vector<bit_range_t>& ranges, uint64_t bit_len,
                           const char* action, std::vector<bit_range_t>& sorted,
                           uint64_t& total_width) {
  // The check covers the whole list before sorted is touched. Overlapping ranges are accepted, and
  // a shared bit counts once for each range that holds it.
  pv_retval_t retval = check_ranges(ranges, bit_len, action, total_width);
  if (retval != PV_SUCCESS) return retval;
  sorted.clear();
  sorted.reserve(ranges.size());
  for (const bit_range_t& range : ranges) sorted.push_back(normalised(range));
  if constexpr (ascending) {
    // Pairs compare by their first member, then by the second, so ranges are ordered by low bit
    // and ties by high bit.
    std::sort(sorted.begin(), sorted.end());
  } else {
    std::sort(sorted.begin(), sorted.end(), std::greater<bit_range_t>());
  }
  return PV_SUCCESS;
}

}  // namespace

// With bytes {0xAB, 0xCD} and the ranges (0, 3) and (8, 11), ascending order takes 0xB first and
// gives 0xDB; descending order takes 0xD first and gives 0xBD.
template <PVUtilBytes::ByteEndian E, bool ascending>
pv_retval_t PVUtilBytes::extract_multi_ranges_bits(const uint8_t* buffer,
                                                   const std::vector<bit_range_t>& ranges,
                                                   uint64_t bit_len, std::vector<uint8_t>& out) {
  static_assert(E == LittleEndian, "only the little-endian bit numbering exists");
  std::vector<bit_range_t> sorted;
  uint64_t total_width = 0;
  pv_retval_t retval = prepare_ranges<ascending>(ranges, bit_len, "extract", sorted, total_width);
  if (retval != PV_SUCCESS) return retval;

  // Rounded up to whole bytes: 12 bits take two, and the top four bits of the second stay zero.
  // The zero fill is what lets the loop below write the one bits alone.
  out.assign((total_width + 7) / 8, 0);
  uint64_t c = 0;
  for (const auto& [low, high] : sorted) {
    // c is not reset between ranges, which places each range directly above the one before it.
    // high is below bit_len, so ++i cannot wrap past it.
    for (uint64_t i = low; i <= high; ++i, ++c) {
      if (get_bit(buffer, i)) put_bit(out.data(), c, true);
    }
  }
  return PV_SUCCESS;
}

template <PVUtilBytes::ByteEndian E, bool ascending>
pv_retval_t PVUtilBytes::set_multi_ranges_bits(uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                               uint64_t bit_len, const std::vector<uint8_t>& value) {
  static_assert(E == LittleEndian, "only the little-endian bit numbering exists");
  std::vector<bit_range_t> sorted;
  uint64_t total_width = 0;
  pv_retval_t retval = prepare_ranges<ascending>(ranges, bit_len, "set", sorted, total_width);
  if (retval != PV_SUCCESS) return retval;
  // Has to come before the first write, so that a value that is too short leaves the buffer as it
  // was.
  if (value.size() < (total_width + 7) / 8) {
    PV_WARN("failed to set bits, input value too small for requested bit ranges");
    return PV_FAILED_INVALID_INPUT;
  }

  uint64_t c = 0;
  for (const auto& [low, high] : sorted) {
    // Zero bits are written too, unlike in extraction, because the buffer still holds the old
    // field. Where ranges overlap, the one written last decides the shared bits.
    for (uint64_t i = low; i <= high; ++i, ++c) put_bit(buffer, i, get_bit(value.data(), c));
  }
  return PV_SUCCESS;
}

namespace {

// Instruction fields have a handful of ranges; more than this goes through the vector path.
constexpr size_t kInlineRanges = 8;

// prepare_ranges without the heap: normalised, checked and ordered ranges on the stack.
// nb_sorted stays 0 for a list too long for the stack, whose caller takes the vector path.
template <bool ascending>
pv_retval_t prepare_ranges_inline(const std::vector<bit_range_t>& ranges, uint64_t bit_len,
                                  const char* action, bit_range_t (&sorted)[kInlineRanges],
                                  size_t& nb_sorted, uint64_t& total_width) {
  // An empty list fails the check, so success with nb_sorted at 0 can only mean more than
  // kInlineRanges ranges. total_width is valid in that case as well.
  nb_sorted = 0;
  pv_retval_t retval = check_ranges(ranges, bit_len, action, total_width);
  if (retval != PV_SUCCESS || ranges.size() > kInlineRanges) return retval;
  for (const bit_range_t& given : ranges) {
    const bit_range_t range = normalised(given);
    // The ranges before i are already in order; larger ones (smaller ones when descending) move up
    // one slot until the new range fits. The comparison is strict, so equal ranges are not moved.
    size_t i = nb_sorted++;
    // Insertion sort: a field has a few ranges.
    while (i > 0 && (ascending ? range < sorted[i - 1] : sorted[i - 1] < range)) {
      sorted[i] = sorted[i - 1];
      --i;
    }
    sorted[i] = range;
  }
  return PV_SUCCESS;
}

// Byte 0 is the lowest: {0x34, 0x12} gives 0x1234. Missing bytes read as zero and those after the
// eighth are ignored. The cast must precede the shift, which reaches 56 bits.
uint64_t low_u64_of(const std::vector<uint8_t>& packed) {
  uint64_t value = 0;
  for (size_t k = 0; k < packed.size() && k < 8; ++k) value |= static_cast<uint64_t>(packed[k]) << (8 * k);
  return value;
}

}  // namespace

template <PVUtilBytes::ByteEndian E, bool ascending>
pv_retval_t PVUtilBytes::extract_multi_ranges_u64(const uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                                  uint64_t bit_len, uint64_t& out, uint64_t& total_width) {
  static_assert(E == LittleEndian, "only the little-endian bit numbering exists");
  bit_range_t sorted[kInlineRanges];
  size_t nb_sorted = 0;
  uint64_t width = 0;
  pv_retval_t retval = prepare_ranges_inline<ascending>(ranges, bit_len, "extract", sorted, nb_sorted, width);
  if (retval != PV_SUCCESS) return retval;
  // Too many ranges for the stack array: the vector form checks and sorts the list again, and the
  // result is cut to its low 64 bits. The outputs are set after the last step that can fail.
  if (nb_sorted == 0) {
    std::vector<uint8_t> packed;
    retval = extract_multi_ranges_bits<E, ascending>(buffer, ranges, bit_len, packed);
    if (retval != PV_SUCCESS) return retval;
    out = low_u64_of(packed);
    total_width = width;
    return PV_SUCCESS;
  }

  uint64_t value = 0;
  uint64_t c = 0;
  // Stopping at 64 bits affects the value alone; total_width still reports the full width, which
  // tells the caller that bits were dropped.
  for (size_t r = 0; r < nb_sorted && c < 64; ++r) {
    uint64_t pos = sorted[r].first;
    const uint64_t high = sorted[r].second;
    // Whole pieces of one byte at a time; bits beyond the 64th value bit are not kept.
    while (pos <= high && c < 64) {
      unsigned shift = static_cast<unsigned>(pos & 7);
      // A piece ends at the byte boundary, the end of the range or the 64th value bit, whichever
      // comes first. Range (5, 14) is read as three bits from byte 0, then seven from byte 1.
      uint64_t take = std::min<uint64_t>({8 - shift, high - pos + 1, 64 - c});
      uint64_t bits = (static_cast<uint64_t>(buffer[pos >> 3]) >> shift) & ((1u << take) - 1);
      value |= bits << c;
      c += take;
      pos += take;
    }
  }
  out = value;
  total_width = width;
  return PV_SUCCESS;
}

template <PVUtilBytes::ByteEndian E, bool ascending>
pv_retval_t PVUtilBytes::set_multi_ranges_u64(uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                              uint64_t bit_len, uint64_t value) {
  static_assert(E == LittleEndian, "only the little-endian bit numbering exists");
  bit_range_t sorted[kInlineRanges];
  size_t nb_sorted = 0;
  uint64_t width = 0;
  pv_retval_t retval = prepare_ranges_inline<ascending>(ranges, bit_len, "set", sorted, nb_sorted, width);
  if (retval != PV_SUCCESS) return retval;
  // Must precede the write loop: beyond 64 bits, c would reach 64 and the shift of value by c
  // would be undefined.
  if (width > 64) {
    PV_WARN("failed to set bits, input value too small for requested bit ranges");
    return PV_FAILED_INVALID_INPUT;
  }
  if (nb_sorted == 0) {
    // Eight bytes always satisfy the vector form's size check here, since the width is at most 64.
    std::vector<uint8_t> packed(8);
    for (size_t k = 0; k < 8; ++k) packed[k] = static_cast<uint8_t>(value >> (8 * k));
    return set_multi_ranges_bits<E, ascending>(buffer, ranges, bit_len, packed);
  }

  // The total width is at most 64, so every value bit read lies below bit 64.
  uint64_t c = 0;
  for (size_t r = 0; r < nb_sorted; ++r) {
    uint64_t pos = sorted[r].first;
    const uint64_t high = sorted[r].second;
    while (pos <= high) {
      unsigned shift = static_cast<unsigned>(pos & 7);
      uint64_t take = std::min<uint64_t>(8 - shift, high - pos + 1);
      // Covers the bits of this byte that belong to the range: shift 5 and take 3 give 0xE0, so
      // the low five bits survive the merge below.
      unsigned mask = ((1u << take) - 1) << shift;
      // Narrowing to unsigned loses nothing needed, because the mask lies within the low eight
      // bits.
      unsigned bits = static_cast<unsigned>((value >> c) << shift) & mask;
      uint8_t& byte = buffer[pos >> 3];
      byte = static_cast<uint8_t>((byte & ~mask) | bits);
      c += take;
      pos += take;
    }
  }
  return PV_SUCCESS;
}

// Here length counts bytes, not bits as bit_len does, and a reversed pair is refused instead of
// swapped.
template <PVUtilBytes::ByteEndian E>
pv_retval_t PVUtilBytes::extract_bits(const uint8_t* buffer, uint64_t length, uint64_t lsb,
                                      uint64_t hsb, std::vector<uint8_t>& out) {
  static_assert(E == LittleEndian, "only the little-endian bit numbering exists");
  if (hsb < lsb) {
    PV_WARN("failed to extract bits, lsb_id > hsb_id: lsb_id(%lu), hsb_id(%lu)", lsb, hsb);
    return PV_FAILED_INVALID_INPUT;
  }
  // Dividing hsb avoids the overflow that length * 8 could meet. With 8 bytes, bit 63 gives 7 and
  // passes, bit 64 gives 8 and fails; a zero length always fails.
  if (hsb / 8 >= length) {
    PV_WARN("failed to extract bits, hsb_id beyond the buffer: hsb_id(%lu), length(%lu)", hsb, length);
    return PV_FAILED_INVALID_INPUT;
  }
  // This is the width plus 7, over 8: bits 4 to 12 are nine bits, and (8 + 8) / 8 gives two bytes.
  out.assign((hsb - lsb + 8) / 8, 0);
  for (uint64_t i = lsb; i <= hsb; ++i) {
    if (get_bit(buffer, i)) put_bit(out.data(), i - lsb, true);
  }
  return PV_SUCCESS;
}

pv_retval_t PVUtilBytes::dump_bytes_to_file(const std::vector<uint8_t>& bytes, const std::string& path) {
  // A new file renamed over a regular one only (file_writer.h), which reports why it failed.
  const pv_retval_t retval = pv_write_file(path, bytes.data(), bytes.size());
  // Only these two codes get a message here; any other is passed on to the caller as it is.
  if (retval == PV_FAILED_NOT_EXIST) PV_WARN("failed to open file: %s", path.c_str());
  if (retval == PV_FAILED) PV_WARN("failed to write file: %s", path.c_str());
  return retval;
}

// The template bodies are visible in this source alone, so other units link against the
// instantiations below, which the header declares extern. Each order a caller uses needs its own
// line here.
template pv_retval_t PVUtilBytes::extract_multi_ranges_bits<PVUtilBytes::LittleEndian, true>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, std::vector<uint8_t>&);
template pv_retval_t PVUtilBytes::extract_multi_ranges_bits<PVUtilBytes::LittleEndian, false>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, std::vector<uint8_t>&);
template pv_retval_t PVUtilBytes::set_multi_ranges_bits<PVUtilBytes::LittleEndian, true>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, const std::vector<uint8_t>&);
template pv_retval_t PVUtilBytes::set_multi_ranges_bits<PVUtilBytes::LittleEndian, false>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, const std::vector<uint8_t>&);
template pv_retval_t PVUtilBytes::extract_multi_ranges_u64<PVUtilBytes::LittleEndian, true>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t&, uint64_t&);
template pv_retval_t PVUtilBytes::extract_multi_ranges_u64<PVUtilBytes::LittleEndian, false>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t&, uint64_t&);
template pv_retval_t PVUtilBytes::set_multi_ranges_u64<PVUtilBytes::LittleEndian, true>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t);
template pv_retval_t PVUtilBytes::set_multi_ranges_u64<PVUtilBytes::LittleEndian, false>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t);
template pv_retval_t PVUtilBytes::extract_bits<PVUtilBytes::LittleEndian>(
    const uint8_t*, uint64_t, uint64_t, uint64_t, std::vector<uint8_t>&);
