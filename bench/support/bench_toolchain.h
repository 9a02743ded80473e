#pragma once

// What the benchmarks that make their inputs with the CUDA toolchain share: finding nvcc,
// running a program without a shell, and a scratch folder.

#include <filesystem>
#include <string>
#include <vector>

namespace pv_bench {

// PV_NVCC when set, else the CUDA toolkit's nvcc, else "nvcc" looked up on PATH.
std::string nvcc();

// Runs argv without a shell; true when it exits normally with status 0.
bool run(std::vector<std::string> argv);

// A fresh folder under the system's temporary folder, removed with the object. path() is
// empty when the folder could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace pv_bench
