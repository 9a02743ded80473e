#pragma once

// The LZ4 block decoder behind PVBinaryImage::__decompress_lz4, which also says how much of its
// input it decoded: a block that fills the output before its input ends holds more than the
// output's size, and a caller that knows the size exactly refuses it. And the same decoder
// giving only the first bytes of a block.

#include <cstddef>
#include <cstdint>

// Decodes as PVBinaryImage::__decompress_lz4 does and returns the bytes written; consumed is
// the input of the sequences written in full, src_size for a block decoded to its end.
uint64_t pv_lz4_decode_block(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                             size_t& consumed);

// The first count bytes the block gives, or all of them when it gives fewer, written to dst;
// returns how many. The decoding stops there, and at the first malformed sequence.
uint64_t pv_lz4_decode_prefix(const uint8_t* src, size_t src_size, uint8_t* dst, size_t count);
