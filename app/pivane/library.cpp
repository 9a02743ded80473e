/*
 * Loads the library, copies out its interface table and words the messages about its failures. The
 * flag g_errors_only steers the rest, so set_errors_only has to run before load_library, which
 * passes the level on, and before a failure_reason_t is built, which then captures a report.
 */
#include "library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace pivane {

namespace {

bool g_errors_only = false;

}  // namespace

void set_errors_only() { g_errors_only = true; }

std::string where_reported() {
  return g_errors_only ? " (the library's report is shown without -q)" : " (see the report above)";
}

// The library is handed the address of _first, so this object must be built before the operation
// it explains. _kept freezes the flag, so that the destructor undoes just what was done here.
failure_reason_t::failure_reason_t(const library_t& library) : _library(library), _kept(g_errors_only) {
  if (_kept) _library.report_capture_first(&_first);
}

failure_reason_t::~failure_reason_t() {
  // Withdraws the address before _first is destroyed; a later report would otherwise go to a dead
  // string.
  if (_kept) _library.report_capture_first(nullptr);
}

std::string failure_reason_t::text() const {
  if (!_kept) return where_reported();
  // A report's line breaks would break pivane's one line.
  std::string reason = _first.empty() ? "the library gave no reason" : _first;
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  return ": " + reason;
}

bool report_instruction_set_failure(const library_t& library, const std::string& label, const std::string& arch) {
  const std::string failure = library.instruction_set_load_failure(arch);
  // An empty text means no load failure is known, and the caller is left to explain the error
  // itself.
  if (failure.empty()) return false;
  fprintf(stderr, "pivane: %s: the library's instruction set for sm_%s failed to load: %s\n", label.c_str(),
          arch.c_str(), failure.c_str());
  return true;
}

bool take_interface_table(const pv_host_interface_t* table, library_t& library) {
  // Entries are only appended to the table: a library at least as new as pivane's header holds
  // every entry pivane calls where pivane looks for it, and its later entries are not copied.
  if (table == nullptr || table->size < sizeof(library_t)) {
    fprintf(stderr,
            "pivane: the library's interface table holds %zu bytes where pivane needs %zu: the library is older "
            "than pivane\n",
            table != nullptr ? table->size : size_t{0}, sizeof(library_t));
    return false;
  }
  library = *table;
  return true;
}

bool load_library(library_t& library) {
  const char* path = getenv("PIVANE_LIBRARY");
  if (path == nullptr || *path == '\0') {
    path = PIVANE_DEFAULT_LIBRARY;
  }
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at some later call. The
  // handle stays open on success because the copied table's entries point into the loaded code.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "pivane: cannot load %s: %s\n", path, dlerror());
    return false;
  }
  using interface_fn = const pv_host_interface_t* (*)();
  auto entry = reinterpret_cast<interface_fn>(dlsym(handle, kPvHostInterfaceSymbol));
  if (entry == nullptr) {
    fprintf(stderr, "pivane: the library does not export %s\n", kPvHostInterfaceSymbol);
    return false;
  }
  if (!take_interface_table(entry(), library)) return false;
  // The level is set through the table, so this can only follow the copy.
  if (g_errors_only) library.set_report_max_level(PV_REPORT_ERROR);
  return true;
}

}  // namespace pivane
