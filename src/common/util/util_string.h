#pragma once

// Text helpers shared across the library. Texts are byte strings; no character set is assumed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PVUtilString {
 public:
  // A name of N characters from [a-zA-Z0-9] derived from the text (FNV-1a over its bytes,
  // then a fixed mixing walk); stable across runs and builds, used to name output files.
  template <size_t N>
  static std::string hash(const std::string& text);

  // The text without blanks, tabs, line feeds, carriage returns, form feeds and vertical tabs
  // at either end.
  static std::string normalize_trim(std::string text);

  // Replaces lines with the text cut at every line feed (the feeds removed). An empty text
  // gives no line; a final empty line after a closing feed is kept only with
  // keep_trailing_empty.
  static void split_lines(const std::string& text, std::vector<std::string>& lines,
                          bool keep_trailing_empty);

  // The lines joined by line feeds, with one more after the last when trailing_newline is set.
  static std::string join_lines(const std::vector<std::string>& lines, bool trailing_newline);

  // The text itself when shorter than n characters, else its first n characters and "...".
  static std::string shorten(std::string text, uint64_t n);

  // The elements written as numbers (lower-case hexadecimal without prefix when hex is set),
  // separated by the separator and one blank.
  template <typename T>
  static std::string vector_to_string(const std::vector<T>& values, bool hex, std::string separator);

  // How many bytes at the start of the text form well-formed UTF-8 (the whole size when all do).
  static size_t valid_utf8_length(std::string_view text);
  // The text as it appears in every JSON text the library writes: each ill-formed part becomes
  // U+FFFD, a part being a byte that starts no UTF-8 sequence, or the longest start of one that
  // the text cuts short (the Unicode standard's recommended practice, and the JSON dependency's
  // "replace" handling, byte for byte). Well-formed text comes back unchanged.
  static std::string replace_invalid_utf8(std::string_view text);
  // The text as UTF-8 that keeps every byte string apart, for names that are keys of a JSON
  // text (file paths of binaries, which are bytes): a well-formed text without a backslash
  // followed by "x" comes back unchanged; any other gets each backslash doubled and each byte of
  // an ill-formed part written as "\x" and two upper-case hexadecimal digits. A text holds "\x"
  // exactly when it was escaped, so the original bytes can always be told.
  static std::string escape_invalid_utf8(std::string_view text);
  // Whether escape_invalid_utf8 changes the text.
  static bool needs_utf8_escape(std::string_view text);
};

extern template std::string PVUtilString::hash<16>(const std::string&);
extern template std::string PVUtilString::vector_to_string<uint8_t>(const std::vector<uint8_t>&, bool,
                                                                    std::string);
