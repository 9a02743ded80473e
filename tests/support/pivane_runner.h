#pragma once

// Running the pivane command of this build as a user would, from the tests of its commands.

#include <filesystem>
#include <string>
#include <vector>

namespace pv_test {

// The pivane program built beside the test programs.
std::string pivane_path();

// Runs pivane with args and returns its exit status, its standard output in out and its
// standard error (the library's reports) in err. With a temporary folder, TMPDIR points there,
// so the library's private folder and any file it writes stay inside it. With a limit, pivane is
// killed after limit_seconds (137 then), so that a command that blocks fails instead of hanging.
int run_pivane(const std::vector<std::string>& args, std::string& out, std::string& err,
               const std::filesystem::path& temporary_folder = {}, int limit_seconds = 0);

}  // namespace pv_test
