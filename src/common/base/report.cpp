#include "common/base/report.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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

bool shown(pv_report_level_t level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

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

// The caller's text only ever arrives as a format checked by the compiler at the call site.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void write_message(const char* format, va_list args) {
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
}
#pragma GCC diagnostic pop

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
  if (!shown(level)) return;
  write_tag(level);
  va_list args;
  va_start(args, format);
  write_message(format, args);
  va_end(args);
}

void pv_report_member(pv_report_level_t level, const std::type_info& type, const void* self,
                      const char* format, ...) {
  if (!shown(level)) return;
  write_tag(level);
  fprintf(stderr, "[%s @ %p]  ", pv_report_class_name(type).c_str(), self);
  va_list args;
  va_start(args, format);
  write_message(format, args);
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

void pv_exit_fatal() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  fflush(nullptr);
  exit(1);
}
