/*
 * Builds the text of load failures and the exception that carries it. The message is composed once
 * at construction and again when name_file learns which file was at fault, so a handler can enrich
 * a caught failure and rethrow it.
 */
#include "fenn/cuda_impl/assemble/load_failure.h"

#include <utility>

#ifndef PV_SOURCE_BUILD_ROOT
#error "PV_SOURCE_BUILD_ROOT must be set by the build"
#endif
#ifndef PV_ISSUE_TRACKER_URL
#error "PV_ISSUE_TRACKER_URL must be set by the build"
#endif

std::string_view __pv_build_root() { return PV_SOURCE_BUILD_ROOT; }

std::string_view __pv_relative_path(std::string_view path) {
  const std::string_view root = __pv_build_root();
  // The size test comes first, so a path shorter than the root is returned unchanged.
  if (root.empty() || path.size() < root.size() || path.substr(0, root.size()) != root) return path;
  return path.substr(root.size());
}

std::string __pv_load_failure_message(std::string_view source, int line, const std::string& detail) {
  // Positions are formed from the build root so that they read the same on every machine.
  const std::string full_path = std::string(__pv_build_root()) + std::string(source);
  std::string message = "failure occurs in libpivane_fenn.so\n  - position: ";
  message += __pv_relative_path(full_path);
  message += ":" + std::to_string(line);
  message += "\n  - metadata: " + detail;
  message += "\nplease try to reinstall Pivane, or open a issue at ";
  message += PV_ISSUE_TRACKER_URL;
  return message;
}

// The base class is initialised before the members, so detail is still intact for the message when
// _detail takes it over by move.
PVLoadFailure::PVLoadFailure(std::string_view source, int line, std::string detail)
    : PVException(__pv_load_failure_message(source, line, detail)),
      _source(source),
      _line(line),
      _detail(std::move(detail)) {}

void PVLoadFailure::concerns(const std::string& file, const std::string& reason) {
  _file = file;
  _reason = reason;
}

void PVLoadFailure::name_file(const std::string& file, const std::string& reason) {
  concerns(file, reason);
  // A detail that is the file's name already is not repeated.
  const std::string named = _detail == file ? file + ": " + reason : _detail + " (" + file + ": " + reason + ")";
  // _detail itself stays unchanged, so a second call replaces the file and reason in the message
  // instead of adding to them.
  message = __pv_load_failure_message(_source, _line, named);
}

void __pv_throw_load_failure(std::string_view source, int line, const std::string& detail) {
  throw PVLoadFailure(source, line, detail);
}
