#pragma once

// The one form in which loading instruction sets fails: a PVException whose message names
// the library, the source position, the details and where to report the problem.

#include <string>
#include <string_view>

#include "common/base/exception.h"

// Source positions of the load sequence and of the archive reader, as they appear in
// failure messages (the build root is cut off by __pv_relative_path).
inline constexpr std::string_view kPVEntrySource = "/src/fenn/cuda_impl/lib";
inline constexpr std::string_view kPVArchiveReaderSource = "/src/fenn/cuda_impl/assemble/load_instruction_set";

// `path` without the build root of the source tree, so that positions do not depend on the
// machine that built the library. A path that does not start with the root comes back as is.
std::string_view __pv_relative_path(std::string_view path);

// The build root that __pv_relative_path removes (the absolute source folder, no trailing '/').
std::string_view __pv_build_root();

// The message text of a load failure at `source` (a path relative to the build root,
// starting with '/') and `line`.
std::string __pv_load_failure_message(std::string_view source, int line, const std::string& detail);

// A failure of the load sequence: a PVException with the message above. Where the file it
// concerns is known, the failure names it and says in words why it failed, in its message and
// apart, for the reports of programs that cannot use what the library failed to load.
class PVLoadFailure : public PVException {
 public:
  PVLoadFailure(std::string_view source, int line, std::string detail);

  // Records the file the failure concerns and why it failed, for file() and reason().
  void concerns(const std::string& file, const std::string& reason);
  // The same, and the message's detail then ends with them (for a detail that does not name
  // the file).
  void name_file(const std::string& file, const std::string& reason);

  int line() const { return _line; }
  const std::string& file() const { return _file; }
  const std::string& reason() const { return _reason; }

 private:
  std::string _source;
  int _line;
  std::string _detail;
  std::string _file;
  std::string _reason;
};

// Throws PVLoadFailure with the message above.
[[noreturn]] void __pv_throw_load_failure(std::string_view source, int line, const std::string& detail);
