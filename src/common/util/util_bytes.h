#pragma once

// Bit-level access to byte buffers: packing the bits of several inclusive bit ranges of an
// instruction word into one value and scattering a value back, plus reading one range and
// writing a byte vector to a file.
//
// Bit i of a buffer is bit (i mod 8) of byte (i div 8). A packed value is numbered the same
// way, so it reads as a little-endian integer of any width. A bit range (a, b) stands for
// the bits min(a, b) to max(a, b), both included.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/retval.h"

class PVUtilBytes {
 public:
  enum ByteEndian : int {
    LittleEndian = 0,
  };

  using bit_range_t = std::pair<uint64_t, uint64_t>;

  // Gathers the bits of the ranges into out, resized to (T + 7) / 8 bytes where T is the
  // total width of the ranges. With ascending set, the ranges are taken lowest first (the
  // lowest range fills the low value bits); otherwise highest first. Within a range the
  // lower buffer bit always goes to the lower value bit. The buffer must hold bit_len bits.
  // 9 (out untouched) for an empty list or a range reaching bit_len.
  template <ByteEndian E, bool ascending>
  static pv_retval_t extract_multi_ranges_bits(const uint8_t* buffer,
                                               const std::vector<bit_range_t>& ranges,
                                               uint64_t bit_len, std::vector<uint8_t>& out);

  // The inverse: writes the low T bits of value into the ranges of buffer, in the same order
  // extraction reads them. Bits outside the ranges are kept; value bits beyond T are
  // dropped. 9 (buffer untouched) as above, or when value holds fewer than (T + 7) / 8 bytes.
  template <ByteEndian E, bool ascending>
  static pv_retval_t set_multi_ranges_bits(uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                           uint64_t bit_len, const std::vector<uint8_t>& value);

  // Non-allocating forms of the two operations above for values of up to 64 bits, read and
  // written as a little-endian integer. Extraction gives the packed value's low 64 bits and the
  // total width T of the ranges; insertion behaves as the byte-vector form given the eight
  // little-endian bytes of value (so ranges wider than 64 bits fail as a value too small).
  // Same checks, messages and codes as the byte-vector forms.
  template <ByteEndian E, bool ascending>
  static pv_retval_t extract_multi_ranges_u64(const uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                              uint64_t bit_len, uint64_t& out, uint64_t& total_width);
  template <ByteEndian E, bool ascending>
  static pv_retval_t set_multi_ranges_u64(uint8_t* buffer, const std::vector<bit_range_t>& ranges,
                                          uint64_t bit_len, uint64_t value);

  // Copies bits lsb..hsb of a buffer of length bytes into out ((hsb - lsb + 8) / 8 bytes,
  // bit lsb landing on bit 0). 9 (out untouched) when hsb < lsb or hsb lies beyond the buffer.
  template <ByteEndian E>
  static pv_retval_t extract_bits(const uint8_t* buffer, uint64_t length, uint64_t lsb,
                                  uint64_t hsb, std::vector<uint8_t>& out);

  // Writes all bytes to a new file (mode 0600) beside path and renames it to path, replacing
  // a regular file there (file_writer.h). 5 when path is a link, FIFO, device or directory or
  // the file cannot be made or put in place, 1 when a write fails; nothing is left behind on
  // failure.
  static pv_retval_t dump_bytes_to_file(const std::vector<uint8_t>& bytes, const std::string& path);
};

extern template pv_retval_t PVUtilBytes::extract_multi_ranges_bits<PVUtilBytes::LittleEndian, true>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, std::vector<uint8_t>&);
extern template pv_retval_t PVUtilBytes::extract_multi_ranges_bits<PVUtilBytes::LittleEndian, false>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, std::vector<uint8_t>&);
extern template pv_retval_t PVUtilBytes::set_multi_ranges_bits<PVUtilBytes::LittleEndian, true>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, const std::vector<uint8_t>&);
extern template pv_retval_t PVUtilBytes::set_multi_ranges_bits<PVUtilBytes::LittleEndian, false>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, const std::vector<uint8_t>&);
extern template pv_retval_t PVUtilBytes::extract_multi_ranges_u64<PVUtilBytes::LittleEndian, true>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t&, uint64_t&);
extern template pv_retval_t PVUtilBytes::extract_multi_ranges_u64<PVUtilBytes::LittleEndian, false>(
    const uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t&, uint64_t&);
extern template pv_retval_t PVUtilBytes::set_multi_ranges_u64<PVUtilBytes::LittleEndian, true>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t);
extern template pv_retval_t PVUtilBytes::set_multi_ranges_u64<PVUtilBytes::LittleEndian, false>(
    uint8_t*, const std::vector<bit_range_t>&, uint64_t, uint64_t);
extern template pv_retval_t PVUtilBytes::extract_bits<PVUtilBytes::LittleEndian>(
    const uint8_t*, uint64_t, uint64_t, uint64_t, std::vector<uint8_t>&);
