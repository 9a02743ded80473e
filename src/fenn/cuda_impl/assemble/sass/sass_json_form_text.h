#pragma once

// What the fixed JSON texts of operand objects (sass_operand_json_form.h) and of an instruction's
// lists (sass_instruction_json_form.h) share: making the text as the ordinary writer would, and
// writing an object from it with its values between.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

class PVOperand_SASS;
class pv_json_text_writer_t;

// Fixed texts are copied in runs of this many bytes without a call, past their end as far as the
// run goes: each keeps this much padding after it, and the room asked for covers one run more
// than the text.
inline constexpr size_t PV_SASS_COPY_RUN = 32;

inline char* pv_sass_copy_runs(char* at, const char* from, size_t size) {
  for (size_t done = 0; done < size; done += PV_SASS_COPY_RUN) std::memcpy(at + done, from + done, PV_SASS_COPY_RUN);
  return at + size;
}

// A text as the writer writes it as a JSON string.
std::string pv_sass_json_string(std::string_view text);

// A line break and `blanks` blanks; the same followed by a key, its quotes, colon and blank.
void pv_sass_json_line(std::string& text, size_t blanks);
void pv_sass_json_key(std::string& text, size_t blanks, std::string_view key);

// Whether a definition's text equals `size` bytes at `bytes`. Names and types are a few bytes
// long: they are compared in words, without a call.
inline bool pv_sass_same_text(const std::string& text, const char* bytes, size_t size) {
  if (text.size() != size) return false;
  const char* mine = text.data();
  const auto equal_at = [&](size_t at, auto word) {
    decltype(word) a;
    decltype(word) b;
    std::memcpy(&a, mine + at, sizeof(a));
    std::memcpy(&b, bytes + at, sizeof(b));
    return a == b;
  };
  if (size >= 8) {
    for (size_t at = 0; at + 8 < size; at += 8) {
      if (!equal_at(at, uint64_t{})) return false;
    }
    return equal_at(size - 8, uint64_t{});
  }
  if (size >= 4) return equal_at(0, uint32_t{}) && equal_at(size - 4, uint32_t{});
  for (size_t at = 0; at < size; ++at) {
    if (mine[at] != bytes[at]) return false;
  }
  return true;
}

// The most a "value" member's text takes without a special register's name, quotes included.
inline constexpr size_t PV_SASS_QUOTED_NUMBER_TEXT = PV_SASS_NUMBER_TEXT + 2;

// The value as a JSON string without a special register's name, at `at`; returns where it ends.
inline char* pv_sass_put_quoted_number(char* at, const PVOperand_SASS& operand) {
  *at = '"';
  at = pv_sass_put_number_text(at + 1, operand);
  *at = '"';
  return at + 1;
}

// The word as a "bytes" member spells it, each byte in hexadecimal without leading zero and ", "
// between them (the form of PVUtilString::vector_to_string), at `at`; returns where it ends.
inline constexpr size_t PV_SASS_BYTES_TEXT_PER_BYTE = 4;
inline char* pv_sass_put_bytes_text(char* at, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) {
      at[0] = ',';
      at[1] = ' ';
      at += 2;
    }
    const uint8_t byte = bytes[i];
    *at = "0123456789abcdef"[byte >> 4];
    at += byte >= 16;
    *at++ = "0123456789abcdef"[byte & 15];
  }
  return at;
}

// A special register's value goes on with its name, which is written as any text is.
void pv_sass_write_register_value(pv_json_text_writer_t& writer, const PVOperand_SASS& operand);
