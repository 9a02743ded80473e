/*
 * Turns byte strings into file names, trimmed or shortened text, lines and number lists. The
 * functions are independent and share no mutable state, only the constants below. Template bodies
 * live here rather than in the header, so just the forms instantiated at the end can be linked
 * from elsewhere.
 */
#include "common/util/util_string.h"

#include <charconv>
#include <type_traits>

namespace {

// Changing the seed, the prime or the alphabet's order changes the names hash gives for the same
// text.
constexpr uint64_t kHashSeed = 0x14650fb0739d0383ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;
constexpr char kHashAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* kBlanks = " \t\n\r\f\v";

}  // namespace

template <size_t N>
std::string PVUtilString::hash(const std::string& text) {
  uint64_t h = kHashSeed;
  for (unsigned char b : text) {
    h ^= b;
    h *= kHashPrime;
  }
  std::string result;
  result.reserve(N);
  // Each round takes one character from h modulo 62, the alphabet's length, then stirs h; both
  // halves of the step read the old h, and overflow wraps as unsigned arithmetic. An empty text
  // still gives N characters, from the seed alone.
  for (size_t i = 0; i < N; ++i) {
    result.push_back(kHashAlphabet[h % 62]);
    h = (h * kHashPrime) ^ (h >> 1);
  }
  return result;
}

std::string PVUtilString::normalize_trim(std::string text) {
  size_t first = text.find_first_not_of(kBlanks);
  // Text of blanks alone must leave here, as substr would throw on npos.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

void PVUtilString::split_lines(const std::string& text, std::vector<std::string>& lines,
                               bool keep_trailing_empty) {
  // The text must not be an element of lines, since this would destroy it before it is read.
  lines.clear();
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // After a closing feed start equals the size, so "a\nb\n" gives "a" and "b" here, and the
      // empty third line comes only from the check below.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (keep_trailing_empty && text.back() == '\n') lines.emplace_back();
}

std::string PVUtilString::join_lines(const std::vector<std::string>& lines, bool trailing_newline) {
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += '\n';
    result += lines[i];
  }
  if (trailing_newline && !lines.empty()) result += '\n';
  return result;
}

std::string PVUtilString::shorten(std::string text, uint64_t n) {
  // A text of exactly n characters also gets the dots: with n = 4, "abc" stays and "abcd" becomes
  // "abcd...".
  if (text.size() < n) return text;
  text.resize(n);
  return text + "...";
}

template <typename T>
std::string PVUtilString::vector_to_string(const std::vector<T>& values, bool hex, std::string separator) {
  // Every instruction's JSON form carries its word this way: numbers are written straight into
  // the text, as a hexadecimal stream would write them (unsigned, lower case, no prefix).
  static_assert(std::is_integral_v<T>, "elements are written as integers");
  using unsigned_t = std::make_unsigned_t<T>;
  std::string text;
  text.reserve(values.size() * (separator.size() + 4));
  // Room for any 64-bit value in decimal with its sign, so the to_chars results need no error
  // check. Bytes 10 and 255 in hex with separator "," give "a, ff".
  char digits[24];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      text += separator;
      text += ' ';
    }
    // Character-sized elements are numbers here, not characters.
    const auto end = hex || sizeof(T) == 1
                         ? std::to_chars(digits, digits + sizeof(digits), static_cast<unsigned_t>(values[i]), hex ? 16 : 10).ptr
                         : std::to_chars(digits, digits + sizeof(digits), values[i]).ptr;
    text.append(digits, end);
  }
  return text;
}

// Another N or element type needs its own instantiation here.
template std::string PVUtilString::hash<16>(const std::string&);
template std::string PVUtilString::vector_to_string<uint8_t>(const std::vector<uint8_t>&, bool, std::string);
