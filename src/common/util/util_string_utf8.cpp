// Well-formed UTF-8 and the replacement of what is not: names in binaries are bytes, and every
// JSON text must be UTF-8.

#include "common/util/util_string.h"

namespace {

// The bytes of the sequence that starts at `at`: its length when it is well-formed, else the
// length of the ill-formed part to replace (at least 1).
size_t scan_sequence(std::string_view text, size_t at, bool& well_formed) {
  const auto lead = static_cast<unsigned char>(text[at]);
  well_formed = true;
  if (lead < 0x80) return 1;
  size_t length = 0;
  // The range of the second byte: narrower after E0, ED, F0 and F4, which keeps out overlong
  // forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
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
    if (byte < low || byte > high) break;
    low = 0x80;
    high = 0xBF;
  }
  well_formed = k == length;
  return k;
}

}  // namespace

size_t PVUtilString::valid_utf8_length(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    bool well_formed = false;
    const size_t length = scan_sequence(text, at, well_formed);
    if (!well_formed) break;
    at += length;
  }
  return at;
}

std::string PVUtilString::replace_invalid_utf8(std::string_view text) {
  size_t at = valid_utf8_length(text);
  std::string out(text.substr(0, at));
  if (at == text.size()) return out;
  out.reserve(text.size() + 2);
  while (at < text.size()) {
    bool well_formed = false;
    const size_t length = scan_sequence(text, at, well_formed);
    if (well_formed) {
      out.append(text.substr(at, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += length;
  }
  return out;
}
