// Protobuf wire bytes written by hand, for tests that feed readers forms the serializer never makes.
#pragma once

#include <cstdint>
#include <string>

namespace proto_wire {

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(byte | (value ? 0x80 : 0)));
  } while (value);
  return out;
}

inline std::string tag(uint32_t number, uint32_t wire_type) { return varint(number << 3 | wire_type); }

inline std::string length_delimited(uint32_t number, const std::string& payload) {
  return tag(number, 2) + varint(payload.size()) + payload;
}

}  // namespace proto_wire
