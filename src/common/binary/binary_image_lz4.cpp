#include "common/binary/lz4_block.h"

#include <cstring>

#include "common/binary/binary_image.h"

namespace {

// Adds the extension bytes of a length of 15: each byte is added, and a byte of 255 means
// another follows. False when the input ends first.
inline bool read_extended_length(const uint8_t* src, size_t src_size, size_t& ip, size_t& length) {
  uint8_t byte = 0;
  do {
    if (ip >= src_size) return false;
    byte = src[ip++];
    length += byte;
  } while (byte == 255);
  return true;
}

// Copies length bytes in chunks of N; may read and write up to N - 1 bytes beyond length,
// which the caller has checked to lie within both buffers. Chunks must not overlap.
template <size_t N>
inline void copy_chunks(uint8_t* dst, const uint8_t* src, size_t length) {
  for (size_t k = 0; k < length; k += N) memcpy(dst + k, src + k, N);
}

constexpr size_t kSlack = 16;

// The block decoder. As a prefix decoder, a literal run or match that passes the capacity is
// written up to it, so that the output is the first dst_capacity bytes the block gives.
template <bool prefix>
uint64_t decode_block(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity, size_t& consumed) {
  size_t ip = 0;
  size_t op = 0;
  // The input of the sequences written in full.
  size_t whole = 0;
  consumed = 0;
  if (src == nullptr || dst == nullptr) return 0;
  while (ip < src_size) {
    const uint8_t token = src[ip++];

    size_t literal = token >> 4;
    if (literal == 15 && !read_extended_length(src, src_size, ip, literal)) break;
    if (literal > src_size - ip) break;
    if (literal > dst_capacity - op) {
      if constexpr (prefix) {
        memcpy(dst + op, src + ip, dst_capacity - op);
        op = dst_capacity;
      }
      break;
    }
    if (src_size - ip >= literal + kSlack && dst_capacity - op >= literal + kSlack) {
      copy_chunks<kSlack>(dst + op, src + ip, literal);
    } else if (literal != 0) {
      memcpy(dst + op, src + ip, literal);
    }
    ip += literal;
    op += literal;
    whole = ip;
    // The last sequence of a block holds literals only.
    if (ip >= src_size || op >= dst_capacity) break;

    if (src_size - ip < 2) break;
    const size_t offset = static_cast<size_t>(src[ip]) | static_cast<size_t>(src[ip + 1]) << 8;
    ip += 2;
    if (offset == 0 || offset > op) break;

    size_t match = (token & 15u) + 4;
    if (match == 19 && !read_extended_length(src, src_size, ip, match)) break;
    if (match > dst_capacity - op) {
      if constexpr (prefix) {
        for (const uint8_t* from = dst + op - offset; op < dst_capacity; ++op, ++from) dst[op] = *from;
      }
      break;
    }

    uint8_t* out = dst + op;
    const uint8_t* from = out - offset;
    const bool slack = dst_capacity - op >= match + kSlack;
    if (offset >= kSlack && slack) {
      copy_chunks<kSlack>(out, from, match);
    } else if (offset >= 8 && slack) {
      copy_chunks<8>(out, from, match);
    } else if (offset >= match) {
      memcpy(out, from, match);
    } else {
      // Overlapping: the match repeats its last offset bytes.
      for (size_t k = 0; k < match; ++k) out[k] = from[k];
    }
    op += match;
    whole = ip;
  }
  consumed = whole;
  return op;
}

}  // namespace

uint64_t pv_lz4_decode_block(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                             size_t& consumed) {
  return decode_block<false>(src, src_size, dst, dst_capacity, consumed);
}

uint64_t pv_lz4_decode_prefix(const uint8_t* src, size_t src_size, uint8_t* dst, size_t count) {
  size_t consumed = 0;
  return decode_block<true>(src, src_size, dst, count, consumed);
}

uint64_t PVBinaryImage::__decompress_lz4(const uint8_t* src, size_t src_size, uint8_t* dst,
                                         size_t dst_capacity) {
  size_t consumed = 0;
  return pv_lz4_decode_block(src, src_size, dst, dst_capacity, consumed);
}
