#pragma once

// Text helpers shared across the library. Texts are byte strings; no character set is assumed.

#include <cstddef>
#include <cstdint>
#include <string>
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
};

extern template std::string PVUtilString::hash<16>(const std::string&);
extern template std::string PVUtilString::vector_to_string<uint8_t>(const std::vector<uint8_t>&, bool,
                                                                    std::string);
