#pragma once

// A minimal walk over the entries of a fat-binary container, enough for tests and benchmarks
// to find the payloads (and the LZ4-compressed ones) that nvcc writes. It trusts its input:
// it is a test fixture reader, not the library's fat-binary parser.
//
// Container header (16 bytes): magic 0xba55ed50, version (u16), header size (u16), size of
// the entries that follow (u64). Entry header: kind (u16: 1 PTX, 2 ELF) at 0, header size
// (u32) at 4, payload size (u64) at 8, compressed size (u32) at 16, architecture (u32) at 28,
// flags (u64) at 40, uncompressed size (u64) at 56. The payload follows the entry header.

#include <cstdint>
#include <cstring>
#include <vector>

namespace pv_test {

struct fatbin_entry_t {
  uint16_t kind;
  uint32_t arch;
  uint64_t flags;
  uint64_t payload_offset;     // from the start of the container
  uint64_t payload_size;       // bytes reserved for the payload (may be padded)
  uint64_t compressed_size;    // exact size of a compressed payload
  uint64_t uncompressed_size;  // declared size after decompression (0 when not compressed)

  static constexpr uint64_t kFlagLz4 = 0x2000;
  bool is_lz4() const { return (flags & kFlagLz4) != 0; }
};

inline std::vector<fatbin_entry_t> list_fatbin_entries(const std::vector<uint8_t>& fatbin) {
  auto u16 = [&](uint64_t at) { uint16_t v; memcpy(&v, fatbin.data() + at, 2); return v; };
  auto u32 = [&](uint64_t at) { uint32_t v; memcpy(&v, fatbin.data() + at, 4); return v; };
  auto u64 = [&](uint64_t at) { uint64_t v; memcpy(&v, fatbin.data() + at, 8); return v; };
  std::vector<fatbin_entry_t> entries;
  if (fatbin.size() < 16 || u32(0) != 0xba55ed50u) return entries;
  uint64_t at = u16(6);
  uint64_t end = at + u64(8);
  while (at + 64 <= end && end <= fatbin.size()) {
    fatbin_entry_t e;
    e.kind = u16(at);
    uint32_t header_size = u32(at + 4);
    e.payload_size = u64(at + 8);
    e.compressed_size = u32(at + 16);
    e.arch = u32(at + 28);
    e.flags = u64(at + 40);
    e.uncompressed_size = u64(at + 56);
    e.payload_offset = at + header_size;
    if (e.payload_offset + e.payload_size > fatbin.size()) break;
    entries.push_back(e);
    at = e.payload_offset + e.payload_size;
  }
  return entries;
}

}  // namespace pv_test
