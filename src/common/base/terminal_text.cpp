/*
 * Makes outside text fit to show by copying it piece by piece and replacing what could act on a
 * terminal. The sanitizer first skips the leading run of plain bytes and returns at once if that
 * is the whole text. From there it handles ASCII itself and hands each byte of 0x80 or more to the
 * UTF-8 scanner, whose returned length, at least 1, moves the position on.
 */
#include "common/base/terminal_text.h"

#include <cstdio>

size_t pv_utf8_sequence(std::string_view text, size_t at, bool& well_formed) {
  const auto lead = static_cast<unsigned char>(text[at]);
  well_formed = true;
  if (lead < 0x80) return 1;
  size_t length = 0;
  // The range of the second byte: narrower after E0, ED, F0 and F4, which keeps out overlong
  // forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could begin only overlong forms, so they fall to the last branch with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    well_formed = false;
    return 1;
  }
  size_t k = 1;
  for (; k < length && at + k < text.size(); ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    // The offending byte is not consumed: for E2 82 41 the loop stops at k = 2, and 41 is read
    // next as a letter.
    if (byte < low || byte > high) break;
    low = 0x80;
    high = 0xBF;
  }
  well_formed = k == length;
  return k;
}

namespace {

bool is_plain(unsigned char byte, bool keep_line_breaks) {
  return (byte >= 0x20 && byte < 0x7f) || byte == '\t' || (keep_line_breaks && byte == '\n');
}

}  // namespace

std::string pv_terminal_text(std::string_view text, bool keep_line_breaks) {
  size_t at = 0;
  while (at < text.size() && is_plain(static_cast<unsigned char>(text[at]), keep_line_breaks)) ++at;
  std::string out(text.substr(0, at));
  if (at == text.size()) return out;
  char escape[8];
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (is_plain(byte, keep_line_breaks)) {
      out += static_cast<char>(byte);
      ++at;
    } else if (byte == '\n') {
      out += "\\n";
      ++at;
    } else if (byte == '\r') {
      out += "\\r";
      ++at;
    } else if (byte < 0x80) {
      snprintf(escape, sizeof(escape), "\\x%02x", byte);
      out += escape;
      ++at;
    } else {
      bool well_formed = false;
      const size_t length = pv_utf8_sequence(text, at, well_formed);
      const auto second = length == 2 ? static_cast<unsigned char>(text[at + 1]) : 0;
      if (!well_formed) {
        out += "\xEF\xBF\xBD";
      } else if (byte == 0xC2 && second < 0xA0) {  // U+0080 to U+009F
        snprintf(escape, sizeof(escape), "\\u%04x", second);
        out += escape;
      } else {
        out.append(text.substr(at, length));
      }
      at += length;
    }
  }
  return out;
}
