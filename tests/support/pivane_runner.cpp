/*
 * Runs the built pivane program through /bin/sh with its output streams sent to files in a
 * temporary folder, then reads the files back and returns the exit status.
 */
#include "support/pivane_runner.h"

#include "support/test_env.h"

namespace pv_test {

std::string pivane_path() {
  return (std::filesystem::path(PV_TEST_BINARY_DIR).parent_path() / "app" / "pivane" / "pivane").string();
}

int run_pivane(const std::vector<std::string>& args, std::string& out, std::string& err,
               const std::filesystem::path& temporary_folder, int limit_seconds) {
  TempDir captured;
  // The shell only sends the two streams to files; the arguments reach pivane as they are.
  std::string script = "\"$0\" \"$@\" >\"" + (captured / "out").string() + "\" 2>\"" + (captured / "err").string() + "\"";
  if (!temporary_folder.empty()) script = "TMPDIR=\"" + temporary_folder.string() + "\" " + script;
  std::vector<std::string> argv{"/bin/sh", "-c", script};
  // The first word after the script becomes $0 and the rest "$@", so with a limit the shell runs
  // timeout, which in turn starts pivane.
  if (limit_seconds > 0) argv.insert(argv.end(), {"timeout", "-s", "KILL", std::to_string(limit_seconds)});
  argv.push_back(pivane_path());
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = run(argv);
  out = read_text(captured / "out");
  err = read_text(captured / "err");
  return status;
}

}  // namespace pv_test
