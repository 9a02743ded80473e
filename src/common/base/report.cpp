#include "common/base/report.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

const char* const kPlainTag[] = {
    "\033[101m\033[97m PIVANE Error \033[0m ",
    "\033[103m\033[97m PIVANE Warn \033[0m ",
    "\033[104m\033[97m PIVANE Log \033[0m ",
};

const char* const kMemberTag[] = {
    "\033[101m\033[97m PIVANE Error \033[0m [%s @ %p]  ",
    "\033[103m\033[97m PIVANE Warn \033[0m [%s @ %p]  ",
    "\033[104m\033[97m PIVANE Log \033[0m [%s @ %p]  ",
};

// The tags are fixed texts of this file; the caller's text only ever arrives as a format
// checked by the compiler at the call site.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void write_message(const char* format, va_list args) {
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
}

void write_member_tag(pv_report_level_t level, const std::string& name, const void* self) {
  fprintf(stderr, kMemberTag[level], name.c_str(), self);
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
  fputs(kPlainTag[level], stderr);
  va_list args;
  va_start(args, format);
  write_message(format, args);
  va_end(args);
}

void pv_report_member(pv_report_level_t level, const std::type_info& type, const void* self,
                      const char* format, ...) {
  write_member_tag(level, pv_report_class_name(type), self);
  va_list args;
  va_start(args, format);
  write_message(format, args);
  va_end(args);
}

void pv_report_detail(const char* file, const char* function, int line) {
  fprintf(stderr,
          "\033[33mfile:\033[0m       %s;\n\033[33mfunction:\033[0m   %s;\n"
          "\033[33mline:\033[0m       %d;\n",
          file, function, line);
}

void pv_exit_fatal() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  fflush(nullptr);
  exit(1);
}
