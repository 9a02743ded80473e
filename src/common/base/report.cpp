#include "common/base/report.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

#include "common/base/report_capture.h"
#include "common/base/terminal_text.h"

namespace {

// The tag of each level: its colours, and its name.
struct tag_t {
  const char* colours;
  const char* name;
};
const tag_t kTags[] = {
    {"\033[101m\033[97m", "Error"},
    {"\033[103m\033[97m", "Warn"},
    {"\033[104m\033[97m", "Log"},
};

std::atomic<int> g_max_level{PV_REPORT_LOG};
thread_local std::string* t_first_report = nullptr;

bool shown(pv_report_level_t level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

// Whether the report is to be formatted at all: shown, or the first failure a caller captures.
bool wanted(pv_report_level_t level) {
  return shown(level) || (level <= PV_REPORT_WARN && t_first_report != nullptr && t_first_report->empty());
}

// Escape codes only reach a terminal: a report written to a file or a pipe is read by programs
// and people who see the codes as text. Asked at every report, since a caller may redirect the
// stream at any time.
bool in_colour() { return isatty(fileno(stderr)) == 1; }

void write_tag(pv_report_level_t level) {
  const tag_t& tag = kTags[level];
  if (in_colour()) {
    fprintf(stderr, "%s PIVANE %s \033[0m ", tag.colours, tag.name);
  } else {
    fprintf(stderr, "PIVANE %s  ", tag.name);
  }
}

// The caller's text only ever arrives as a format checked by the compiler at the call site; each
// conversion below is formatted by the C library from a format of that one conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void append_formatted(std::string& out, const std::string& conversion, T value) {
  char small[128];
  const int n = snprintf(small, sizeof(small), conversion.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string large(static_cast<size_t>(n) + 1, '\0');
  snprintf(large.data(), large.size(), conversion.c_str(), value);
  out.append(large.data(), static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// An integer argument, of the type that the conversion's length modifier names.
template <bool is_signed>
void append_integer(std::string& out, const std::string& directive, const std::string& length, va_list& args) {
  using int_t = std::conditional_t<is_signed, int, unsigned>;
  using long_t = std::conditional_t<is_signed, long, unsigned long>;
  using long_long_t = std::conditional_t<is_signed, long long, unsigned long long>;
  using size_t_ = std::conditional_t<is_signed, ptrdiff_t, size_t>;
  using max_t = std::conditional_t<is_signed, intmax_t, uintmax_t>;
  if (length == "l") {
    append_formatted(out, directive, va_arg(args, long_t));
  } else if (length == "ll" || length == "q") {
    append_formatted(out, directive, va_arg(args, long_long_t));
  } else if (length == "z" || length == "t") {
    append_formatted(out, directive, va_arg(args, size_t_));
  } else if (length == "j") {
    append_formatted(out, directive, va_arg(args, max_t));
  } else {
    append_formatted(out, directive, va_arg(args, int_t));  // hh and h arrive as int
  }
}

// A field width or precision: digits, or '*' taken from the arguments (into star).
std::string read_count(const char*& at, va_list& args, int* star = nullptr) {
  if (*at == '*') {
    ++at;
    const int value = va_arg(args, int);
    if (star != nullptr) *star = value;
    return std::to_string(value);
  }
  std::string digits;
  while (*at >= '0' && *at <= '9') digits += *at++;
  return digits;
}

// The message as vprintf writes it, except that a text (%s) or character (%c) argument is
// written as terminal text: a name taken from a binary (a kernel's, a section's) or a tool's
// output may hold anything, and a report must not let it move the cursor or send the terminal a
// command. Line breaks are kept: some reports pass a message of several lines as their text (a
// load failure, ptxas's output).
std::string format_message(const char* format, va_list& args) {
  std::string out;
  for (const char* at = format; *at != '\0';) {
    if (*at != '%') {
      out += *at++;
      continue;
    }
    ++at;
    std::string head = "%";  // flags and width
    while (*at != '\0' && strchr("-+ #0'", *at) != nullptr) head += *at++;
    head += read_count(at, args);
    std::string precision;
    int star = 0;
    if (*at == '.') {
      ++at;
      const bool from_star = *at == '*';
      precision = read_count(at, args, &star);
      // A negative precision from the arguments counts as none.
      precision = from_star && star < 0 ? std::string() : "." + (precision.empty() ? "0" : precision);
    }
    std::string length;
    while (*at != '\0' && strchr("hlLqjzt", *at) != nullptr) length += *at++;
    const char conversion = *at;
    if (conversion == '\0') break;
    ++at;
    const std::string directive = head + precision + length + conversion;
    switch (conversion) {
      case '%':
        out += '%';
        break;
      case 's':
      case 'c': {
        std::string text;
        if (conversion == 'c') {
          text.assign(1, static_cast<char>(va_arg(args, int)));
        } else {
          const char* value = va_arg(args, const char*);
          if (value == nullptr) value = "(null)";
          text = precision.empty() ? value : std::string(value, strnlen(value, std::stoul(precision.substr(1))));
        }
        append_formatted(out, head + "s", pv_terminal_text(text, true).c_str());
        break;
      }
      case 'd':
      case 'i':
        append_integer<true>(out, directive, length, args);
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        append_integer<false>(out, directive, length, args);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          append_formatted(out, directive, va_arg(args, long double));
        } else {
          append_formatted(out, directive, va_arg(args, double));
        }
        break;
      case 'p':
        append_formatted(out, directive, va_arg(args, void*));
        break;
      case 'n':
        (void)va_arg(args, void*);  // nothing to store: the message is not the caller's
        break;
      default:
        out += directive;  // not a conversion: kept as text
        break;
    }
  }
  return out;
}

// Writes the message after the tag (a tag of its own for a member report) when the level is
// shown, and keeps it as the first failure when one is captured.
void write_report(pv_report_level_t level, const char* member_tag, const char* format, va_list& args) {
  std::string message = format_message(format, args);
  if (level <= PV_REPORT_WARN && t_first_report != nullptr && t_first_report->empty()) *t_first_report = message;
  if (!shown(level)) return;
  write_tag(level);
  if (member_tag != nullptr) fputs(member_tag, stderr);
  message += '\n';
  fwrite(message.data(), 1, message.size(), stderr);
}

}  // namespace

std::string demangle(const char* type_name) {
  int status = -4;
  char* demangled = abi::__cxa_demangle(type_name, nullptr, nullptr, &status);
  std::string result = (status == 0 && demangled != nullptr) ? demangled : type_name;
  free(demangled);
  return result;
}

std::string pv_report_class_name(const std::type_info& type) {
  const char* name = type.name();
  if (*name == '*') ++name;
  return demangle(name);
}

void pv_report(pv_report_level_t level, const char* format, ...) {
  if (!wanted(level)) return;
  va_list args;
  va_start(args, format);
  write_report(level, nullptr, format, args);
  va_end(args);
}

void pv_report_member(pv_report_level_t level, const std::type_info& type, const void* self,
                      const char* format, ...) {
  if (!wanted(level)) return;
  char address[32];
  snprintf(address, sizeof(address), "%p", self);
  const std::string tag = "[" + pv_report_class_name(type) + " @ " + address + "]  ";
  va_list args;
  va_start(args, format);
  write_report(level, tag.c_str(), format, args);
  va_end(args);
}

void pv_report_detail(const char* file, const char* function, int line) {
  const bool colour = in_colour();
  const char* on = colour ? "\033[33m" : "";
  const char* off = colour ? "\033[0m" : "";
  fprintf(stderr, "%sfile:%s       %s;\n%sfunction:%s   %s;\n%sline:%s       %d;\n", on, off, file, on, off, function,
          on, off, line);
}

void pv_report_set_max_level(pv_report_level_t level) { g_max_level.store(level, std::memory_order_relaxed); }

void pv_report_capture_first(std::string* first) { t_first_report = first; }

void pv_exit_fatal() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  fflush(nullptr);
  exit(1);
}
