/*
 * Compiles a source string with nvcc: the text goes into a scratch folder, the compiler runs as a
 * child process, and its output is read into memory before the folder is removed.
 */
#include "support/bench_toolchain.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace pv_bench {

std::string nvcc() {
  if (const char* env = getenv("PV_NVCC")) return env;
  if (access("/usr/local/cuda/bin/nvcc", X_OK) == 0) return "/usr/local/cuda/bin/nvcc";
  return "nvcc";
}

bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // argv is taken by value because posix_spawnp wants mutable char pointers; they stay valid as
  // long as argv is not changed.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  // A child ended by a signal fails WIFEXITED and so counts as a failure.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so dir_template holds the real folder name
  // afterwards.
  std::string dir_template = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(dir_template.data()) != nullptr) _path = dir_template;
}

ScratchDir::~ScratchDir() {
  if (_path.empty()) return;
  std::error_code error;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(_path, error);
}

std::vector<uint8_t> nvcc_output(const std::string& source, const std::vector<std::string>& options,
                                 const std::string& extension) {
  ScratchDir dir("pv_bench");
  if (dir.path().empty()) return {};
  const std::filesystem::path input = dir.path() / "kernels.cu";
  const std::filesystem::path output = dir.path() / ("kernels" + extension);
  // The temporary stream closes at the end of this statement, so the source is written out before
  // nvcc starts.
  std::ofstream(input) << source;
  std::vector<std::string> argv = {nvcc()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-o", output.string(), input.string()});
  if (!run(argv)) return {};
  std::ifstream in(output, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pv_bench
