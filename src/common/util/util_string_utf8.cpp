// Well-formed UTF-8 and the replacement of what is not: names in binaries are bytes, and every
// JSON text must be UTF-8.

#include "common/util/util_string.h"

#include "common/base/terminal_text.h"

// Stops at the first ill-formed part, so the result is also that part's offset: "a", 0xFF, "b"
// gives 1.
size_t PVUtilString::valid_utf8_length(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    bool well_formed = false;
    const size_t length = pv_utf8_sequence(text, at, well_formed);
    if (!well_formed) break;
    at += length;
  }
  return at;
}

std::string PVUtilString::replace_invalid_utf8(std::string_view text) {
  // The well-formed start is copied in one piece, and the loop resumes at the first ill-formed
  // part.
  size_t at = valid_utf8_length(text);
  std::string out(text.substr(0, at));
  if (at == text.size()) return out;
  out.reserve(text.size() + 2);
  while (at < text.size()) {
    bool well_formed = false;
    const size_t length = pv_utf8_sequence(text, at, well_formed);
    if (well_formed) {
      out.append(text.substr(at, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Steps over the whole part, so an ill-formed part of several bytes yields one replacement
    // character.
    at += length;
  }
  return out;
}

bool PVUtilString::needs_utf8_escape(std::string_view text) {
  // Well-formed text that already holds a backslash and "x" must be escaped too, or it could pass
  // for an escaped byte.
  return text.find("\\x") != std::string_view::npos || valid_utf8_length(text) != text.size();
}

std::string PVUtilString::escape_invalid_utf8(std::string_view text) {
  if (!needs_utf8_escape(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // Doubling keeps the two cases apart: the typed characters \xFF become \\xFF, while the
      // single byte 0xFF becomes \xFF. Text such as C:\dir returned earlier with its backslash
      // single.
      if (byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    bool well_formed = false;
    const size_t length = pv_utf8_sequence(text, at, well_formed);
    if (well_formed) {
      out.append(text.substr(at, length));
    } else {
      // Unlike replace_invalid_utf8, which merges a part into one character, this writes every
      // byte, high half first, so 0xC3 becomes \xC3 and nothing is lost.
      for (size_t i = at; i < at + length; ++i) {
        const auto part = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[part >> 4];
        out += kHex[part & 0xf];
      }
    }
    at += length;
  }
  return out;
}
