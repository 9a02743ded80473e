#pragma once

// The pieces the description's direct readers share: a cursor over the bytes of one protobuf
// message that takes only the plain form the description writer emits, and readers of the
// field kinds. Every read answers false on bytes it does not take; the caller then leaves the
// bytes to protobuf, which reads or reports them.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Wire types of the protobuf encoding.
constexpr uint32_t kPVWireVarint = 0;
constexpr uint32_t kPVWireLengthDelimited = 2;

// True when no byte has its top bit set; eight bytes are tested at once, since every name and
// type text of a description passes through here.
inline bool pv_wire_is_ascii(std::string_view text) {
  constexpr uint64_t kTopBits = 0x8080808080808080ull;
  size_t at = 0;
  for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof(word));
    if ((word & kTopBits) != 0) return false;
  }
  // The tail of fewer than eight bytes, four, two and one at a time: most texts are that short.
  uint32_t tail = 0;
  const size_t left = text.size() - at;
  if (left & 4) {
    uint32_t four = 0;
    std::memcpy(&four, text.data() + at, sizeof(four));
    tail |= four;
    at += 4;
  }
  if (left & 2) {
    uint16_t two = 0;
    std::memcpy(&two, text.data() + at, sizeof(two));
    tail |= two;
    at += 2;
  }
  if (left & 1) tail |= static_cast<uint8_t>(text[at]);
  return (tail & 0x80808080u) == 0;
}

// A cursor over one message's bytes. Every read answers false on bytes it does not take.
class pv_wire_cursor_t {
 public:
  explicit pv_wire_cursor_t(std::string_view bytes) : _at(bytes.data()), _end(bytes.data() + bytes.size()) {}

  bool done() const { return _at == _end; }

  // Only the shortest encoding of a value is taken, in at most max_bytes bytes.
  bool varint(uint64_t& out, int max_bytes = 10) {
    // Tags, sizes and flags are nearly all one byte.
    if (_at != _end && (static_cast<uint8_t>(*_at) & 0x80) == 0) {
      out = static_cast<uint8_t>(*_at++);
      return true;
    }
    out = 0;
    for (int index = 0; index < max_bytes; ++index) {
      if (_at == _end) return false;
      const auto byte = static_cast<uint8_t>(*_at++);
      const int shift = 7 * index;
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return (index == 0 || byte != 0) && (shift < 63 || byte <= 1);
    }
    return false;
  }

  // The next field's number and wire type. The description's field numbers take one or two
  // bytes; field number 0 is no field.
  bool tag(uint32_t& number, uint32_t& wire_type) {
    uint64_t key = 0;
    if (!varint(key, 2) || (key >> 3) == 0) return false;
    number = static_cast<uint32_t>(key >> 3);
    wire_type = static_cast<uint32_t>(key & 7);
    return true;
  }

  bool bytes(std::string_view& out) {
    uint64_t size = 0;
    if (!varint(size) || size > static_cast<uint64_t>(_end - _at)) return false;
    out = std::string_view(_at, static_cast<size_t>(size));
    _at += size;
    return true;
  }

  // A string field: protobuf checks it is UTF-8; ASCII, which the description holds, passes
  // here and anything else is left to protobuf.
  bool text(std::string_view& out) { return bytes(out) && pv_wire_is_ascii(out); }

 private:
  const char* _at;
  const char* _end;
};

// Reads the fields of one message: field(number, wire type) reads the field's value from the
// cursor and answers false for a field it does not take.
template <typename ReadField>
inline bool pv_wire_message(std::string_view bytes, ReadField&& field) {
  pv_wire_cursor_t cursor(bytes);
  while (!cursor.done()) {
    uint32_t number = 0;
    uint32_t wire_type = 0;
    if (!cursor.tag(number, wire_type) || !field(cursor, number, wire_type)) return false;
  }
  return true;
}

inline bool pv_wire_u32(pv_wire_cursor_t& cursor, uint32_t wire_type, uint32_t& out) {
  uint64_t value = 0;
  if (wire_type != kPVWireVarint || !cursor.varint(value)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

inline bool pv_wire_u64(pv_wire_cursor_t& cursor, uint32_t wire_type, uint64_t& out) {
  return wire_type == kPVWireVarint && cursor.varint(out);
}

inline bool pv_wire_bool(pv_wire_cursor_t& cursor, uint32_t wire_type, bool& out) {
  uint64_t value = 0;
  if (wire_type != kPVWireVarint || !cursor.varint(value)) return false;
  out = value != 0;
  return true;
}

inline bool pv_wire_text(pv_wire_cursor_t& cursor, uint32_t wire_type, std::string& out) {
  std::string_view text;
  if (wire_type != kPVWireLengthDelimited || !cursor.text(text)) return false;
  out.assign(text);
  return true;
}

inline bool pv_wire_view(pv_wire_cursor_t& cursor, uint32_t wire_type, std::string_view& out) {
  return wire_type == kPVWireLengthDelimited && cursor.text(out);
}

inline bool pv_wire_nested(pv_wire_cursor_t& cursor, uint32_t wire_type, std::string_view& out) {
  return wire_type == kPVWireLengthDelimited && cursor.bytes(out);
}
