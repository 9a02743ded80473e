#pragma once

// The one reporting convention of the library. Every report goes to standard error as
// a tag, the printf-formatted message and a newline. The tag is coloured when standard error
// is a terminal, and plain text otherwise.
//
//   PV_ERROR / PV_WARN / PV_LOG              plain tag: free and static functions
//   PV_ERROR_M / PV_WARN_M / PV_LOG_M        member tag "[Class @ 0x...]": member functions
//   PV_ERROR_DETAIL()                        the file / function / line block
//   PV_CHECK_RETVAL(retval, "call text")     "failed to call %s: retval(%d)", always plain
//   PV_CALL_FAILED(retval, call)             runs call into retval; reports and yields true on failure
//   PV_FATAL / PV_FATAL_M                    error report, flush every stream, exit(1)
//   PV_FATAL_DETAIL / PV_FATAL_DETAIL_M      the same with the detail block
//
// PV_FATAL is for impossible internal states. Input never ends the process.

#include <string>
#include <typeinfo>

#include "common/base/export.h"
#include "common/base/retval.h"

enum pv_report_level_t : int {
  PV_REPORT_ERROR = 0,
  PV_REPORT_WARN = 1,
  PV_REPORT_LOG = 2,
};

PV_EXPORT void pv_report(pv_report_level_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
PV_EXPORT void pv_report_member(pv_report_level_t level, const std::type_info& type,
                                const void* self, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
PV_EXPORT void pv_report_detail(const char* file, const char* function, int line);
// Reports of a level above level are dropped (PV_REPORT_ERROR: errors only); every level is
// shown until this is called. C linkage: a host that loads the library with dlopen looks it up
// by this name.
extern "C" PV_EXPORT void pv_report_set_max_level(pv_report_level_t level);
// Flushes every output stream and ends the process with status 1.
[[noreturn]] PV_EXPORT void pv_exit_fatal();

// The demangled form of a run-time type or symbol name, or the name unchanged when it cannot be
// demangled.
PV_EXPORT std::string demangle(const char* type_name);
// The class name of a member tag: the type's name with one leading '*' skipped, demangled.
PV_EXPORT std::string pv_report_class_name(const std::type_info& type);

#define PV_ERROR(...) pv_report(PV_REPORT_ERROR, __VA_ARGS__)
#define PV_WARN(...) pv_report(PV_REPORT_WARN, __VA_ARGS__)
#define PV_LOG(...) pv_report(PV_REPORT_LOG, __VA_ARGS__)

#define PV_ERROR_M(...) pv_report_member(PV_REPORT_ERROR, typeid(*this), this, __VA_ARGS__)
#define PV_WARN_M(...) pv_report_member(PV_REPORT_WARN, typeid(*this), this, __VA_ARGS__)
#define PV_LOG_M(...) pv_report_member(PV_REPORT_LOG, typeid(*this), this, __VA_ARGS__)

#define PV_ERROR_DETAIL() pv_report_detail(__FILE__, __PRETTY_FUNCTION__, __LINE__)

#define PV_CHECK_RETVAL(retval, call_text) \
  pv_report(PV_REPORT_WARN, "failed to call %s: retval(%d)", (call_text), static_cast<int>(retval))

#define PV_CALL_FAILED(retval, call) \
  ((((retval) = (call)) != PV_SUCCESS) && (PV_CHECK_RETVAL((retval), #call), true))

#define PV_FATAL(...)      \
  do {                     \
    PV_ERROR(__VA_ARGS__); \
    pv_exit_fatal();       \
  } while (0)

#define PV_FATAL_M(...)      \
  do {                       \
    PV_ERROR_M(__VA_ARGS__); \
    pv_exit_fatal();         \
  } while (0)

#define PV_FATAL_DETAIL(...) \
  do {                       \
    PV_ERROR(__VA_ARGS__);   \
    PV_ERROR_DETAIL();       \
    pv_exit_fatal();         \
  } while (0)

#define PV_FATAL_DETAIL_M(...) \
  do {                         \
    PV_ERROR_M(__VA_ARGS__);   \
    PV_ERROR_DETAIL();         \
    pv_exit_fatal();           \
  } while (0)
