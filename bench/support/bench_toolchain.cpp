#include "support/bench_toolchain.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string dir_template = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(dir_template.data()) != nullptr) _path = dir_template;
}

ScratchDir::~ScratchDir() {
  if (_path.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(_path, error);
}

}  // namespace pv_bench
