#pragma once

// Arithmetic shared by the SASS decoder and encoder on field values, written so that no input
// (a scale of 0, a shift of 64, the most negative value) reaches undefined behaviour.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// log2 of a power-of-two scale; 0 for the scales 0 and 1. The caller has checked that scale
// is a power of two.
inline unsigned pv_sass_scale_shift(uint32_t scale) {
  unsigned shift = 0;
  while (scale > 1) {
    scale >>= 1;
    ++shift;
  }
  return shift;
}

inline bool pv_sass_is_power_of_two_or_zero(uint32_t scale) { return (scale & (scale - 1)) == 0; }

// Bits above bit (bitlen - 1) replaced by copies of that bit; bitlen 0 or 64 and above leave the
// value as it is.
inline uint64_t pv_sass_sign_extend(uint64_t value, uint32_t bitlen) {
  if (bitlen == 0 || bitlen >= 64) return value;
  const uint64_t sign = uint64_t{1} << (bitlen - 1);
  const uint64_t low = value & ((sign << 1) - 1);
  return (low ^ sign) - sign;
}

// Shift right by shift bits, filling with copies of bit 63 when arithmetic is set.
inline uint64_t pv_sass_shift_right(uint64_t value, unsigned shift, bool arithmetic) {
  if (shift >= 64) return (arithmetic && (value >> 63)) ? ~uint64_t{0} : 0;
  if (arithmetic && (value >> 63)) return ~(~value >> shift);
  return value >> shift;
}

inline uint64_t pv_sass_low_bytes_mask(uint64_t nb_bytes) {
  return nb_bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * nb_bytes)) - 1;
}

// The nb_bytes low bytes of value rotated by one byte toward the back (b0..bn-1 become
// bn-1, b0, .., bn-2: the decoder's reading of scaled fields from architecture 90 on) or toward
// the front (the encoder's inverse).
inline uint64_t pv_sass_rotate_bytes(uint64_t value, uint64_t nb_bytes, bool toward_back) {
  if (nb_bytes < 2) return value;
  if (nb_bytes > 8) nb_bytes = 8;
  const uint64_t mask = pv_sass_low_bytes_mask(nb_bytes);
  const unsigned top = static_cast<unsigned>(8 * (nb_bytes - 1));
  value &= mask;
  if (toward_back) return ((value << 8) & mask) | (value >> top);
  return (value >> 8) | ((value & 0xff) << top);
}

// A decimal text of an unsigned 64-bit number (digits only); false for anything else.
inline bool pv_sass_parse_decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Whether a text is such a number of at most 20 digits (the loader refuses padded constants).
inline bool pv_sass_is_decimal(std::string_view text) {
  uint64_t value = 0;
  return text.size() <= 20 && pv_sass_parse_decimal(text, value);
}

// Whether value has no bit above the low width bits (a field's default the loader takes).
inline bool pv_sass_fits_width(uint64_t value, uint64_t width) { return width >= 64 || (value >> width) == 0; }

// The ranges of a field, checked against the word and put in reading order once, so that the
// decoder reads the field without sorting or checking again. Fields that do not qualify (a
// range outside the word, more ranges than kept here, more than 64 bits) are read through
// PVUtilBytes, which reports them.
struct pv_sass_compiled_field_t {
  static constexpr size_t kMaxRanges = 8;
  bool ok = false;
  // The attribute's kind, read once instead of comparing its type text on every word.
  bool combined = false;
  bool scaled = false;
  uint8_t nb_ranges = 0;
  uint16_t word_bits = 0;  // of the word the ranges were checked against
  uint64_t width = 0;
  uint16_t low[kMaxRanges] = {};
  uint16_t high[kMaxRanges] = {};
};

template <typename Ranges>
pv_sass_compiled_field_t pv_sass_compile_field(const Ranges& ranges, uint64_t bit_len, bool ascending) {
  pv_sass_compiled_field_t field;
  field.word_bits = static_cast<uint16_t>(bit_len);
  if (ranges.empty() || ranges.size() > pv_sass_compiled_field_t::kMaxRanges || bit_len > 0xffff) return field;
  for (const auto& [a, b] : ranges) {
    const uint64_t low = a < b ? a : b;
    const uint64_t high = a < b ? b : a;
    if (high >= bit_len) return field;
    field.width += high - low + 1;
    // Insertion in reading order (ascending or descending by (low, high)).
    size_t i = field.nb_ranges++;
    while (i > 0) {
      const uint64_t pl = field.low[i - 1], ph = field.high[i - 1];
      const bool before = ascending ? (low < pl || (low == pl && high < ph)) : (low > pl || (low == pl && high > ph));
      if (!before) break;
      field.low[i] = field.low[i - 1];
      field.high[i] = field.high[i - 1];
      --i;
    }
    field.low[i] = static_cast<uint16_t>(low);
    field.high[i] = static_cast<uint16_t>(high);
  }
  field.ok = field.width <= 64;
  return field;
}

// Walks a compiled field byte by byte, in reading order: f(byte index, shift of the piece in
// its byte, width of the piece, position of the piece in the packed value).
template <typename F>
inline void pv_sass_for_each_piece(const pv_sass_compiled_field_t& field, F&& f) {
  unsigned c = 0;
  for (uint8_t r = 0; r < field.nb_ranges; ++r) {
    uint64_t pos = field.low[r];
    const uint64_t high = field.high[r];
    while (pos <= high) {
      const unsigned shift = static_cast<unsigned>(pos & 7);
      uint64_t take = 8 - shift;
      if (take > high - pos + 1) take = high - pos + 1;
      f(pos >> 3, shift, static_cast<unsigned>(take), c);
      c += static_cast<unsigned>(take);
      pos += take;
    }
  }
}

// The packed value of the ranges of a compiled field in a whole word loaded as one number (bit i
// of the word is bit i of bits).
template <typename Bits>
inline uint64_t pv_sass_read_ranges(Bits bits, const pv_sass_compiled_field_t& field) {
  uint64_t value = 0;
  unsigned c = 0;
  for (uint8_t r = 0; r < field.nb_ranges; ++r) {
    const unsigned width = static_cast<unsigned>(field.high[r] - field.low[r] + 1);
    const uint64_t piece = static_cast<uint64_t>(bits >> field.low[r]);
    value |= (width >= 64 ? piece : piece & ((uint64_t{1} << width) - 1)) << c;
    c += width;
  }
  return value;
}

// The packed value of a compiled field (see PVUtilBytes::extract_multi_ranges_u64). Words of 64
// and 128 bits, the sizes of the architectures, are read a range at a time rather than a byte.
inline uint64_t pv_sass_read_compiled(const uint8_t* word, const pv_sass_compiled_field_t& field) {
  static_assert(std::endian::native == std::endian::little, "words are loaded as little-endian numbers");
  if (field.word_bits == 128) {
    unsigned __int128 bits;
    std::memcpy(&bits, word, sizeof(bits));
    return pv_sass_read_ranges(bits, field);
  }
  if (field.word_bits == 64) {
    uint64_t bits;
    std::memcpy(&bits, word, sizeof(bits));
    return pv_sass_read_ranges(bits, field);
  }
  uint64_t value = 0;
  pv_sass_for_each_piece(field, [&](uint64_t byte, unsigned shift, unsigned take, unsigned c) {
    value |= ((static_cast<uint64_t>(word[byte]) >> shift) & ((1u << take) - 1)) << c;
  });
  return value;
}

// Writes the low bits of value into a compiled field (see PVUtilBytes::set_multi_ranges_u64).
inline void pv_sass_write_compiled(uint8_t* word, const pv_sass_compiled_field_t& field, uint64_t value) {
  pv_sass_for_each_piece(field, [&](uint64_t byte, unsigned shift, unsigned take, unsigned c) {
    const unsigned mask = ((1u << take) - 1) << shift;
    const unsigned bits = static_cast<unsigned>((value >> c) << shift) & mask;
    word[byte] = static_cast<uint8_t>((word[byte] & ~mask) | bits);
  });
}

// Bit length of a word of instruction_size bytes.
inline uint64_t pv_sass_bit_len(uint32_t instruction_size) { return static_cast<uint64_t>(instruction_size) * 8; }
