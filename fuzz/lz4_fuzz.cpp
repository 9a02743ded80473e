// LZ4 block decoder: never reads or writes outside its buffers, and its fast copy paths agree
// with a plain byte-at-a-time decoding of the same rules.
//
// Input: two bytes of output capacity (little-endian), then the block.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/binary/binary_image.h"

namespace {

// The decoding rules, one byte at a time.
uint64_t reference_decode(const uint8_t* src, size_t n, uint8_t* dst, size_t capacity) {
  size_t ip = 0, op = 0;
  auto extend = [&](size_t& length) {
    uint8_t byte;
    do {
      if (ip >= n) return false;
      byte = src[ip++];
      length += byte;
    } while (byte == 255);
    return true;
  };
  while (ip < n) {
    uint8_t token = src[ip++];
    size_t literal = token >> 4;
    if (literal == 15 && !extend(literal)) return op;
    if (literal > n - ip || literal > capacity - op) return op;
    for (size_t k = 0; k < literal; ++k) dst[op++] = src[ip++];
    if (ip >= n || op >= capacity) return op;
    if (n - ip < 2) return op;
    size_t offset = src[ip] | (src[ip + 1] << 8);
    ip += 2;
    if (offset == 0 || offset > op) return op;
    size_t match = (token & 15) + 4;
    if (match == 19 && !extend(match)) return op;
    if (match > capacity - op) return op;
    for (size_t k = 0; k < match; ++k, ++op) dst[op] = dst[op - offset];
  }
  return op;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t capacity = data[0] | (data[1] << 8);
  // Exact-size heap blocks, so the sanitizer sees any access past either end.
  std::vector<uint8_t> src(data + 2, data + size);
  std::vector<uint8_t> dst(capacity), expected(capacity);
  uint64_t written = PVBinaryImage::__decompress_lz4(src.data(), src.size(), dst.data(), dst.size());
  uint64_t reference = reference_decode(src.data(), src.size(), expected.data(), expected.size());
  if (written != reference || written > capacity) abort();
  if (written != 0 && memcmp(dst.data(), expected.data(), written) != 0) abort();
  return 0;
}
