#pragma once

// The one form in which loading instruction sets fails: a PVException whose message names
// the library, the source position, the details and where to report the problem.

#include <string>
#include <string_view>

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

// Throws PVException with the message above.
[[noreturn]] void __pv_throw_load_failure(std::string_view source, int line, const std::string& detail);
