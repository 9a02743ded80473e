#pragma once

// What the benchmarks that make their inputs with the CUDA toolchain share: finding nvcc,
// running a program without a shell, a scratch folder, and nvcc's output for a source.

#include <cstdint>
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

// What `nvcc <options> -o kernels<extension> kernels.cu` writes for the source, compiled in a
// scratch folder; empty when nvcc fails.
std::vector<uint8_t> nvcc_output(const std::string& source, const std::vector<std::string>& options,
                                 const std::string& extension);

}  // namespace pv_bench
