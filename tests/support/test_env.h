#pragma once

// Shared helpers of the test programs: temporary folders, running the CUDA toolchain to
// make real inputs, and reading files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pv_test {

// A fresh folder under the test build tree, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Runs argv without a shell; returns the exit status (-1 when it could not run).
// Standard output and error are collected into output when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// The id of a process that has ended (a child that exited and was waited for): what a killed
// writer's files are named after.
int ended_process_id();

// Whether the process pid runs command_line (its arguments joined by spaces) and is no zombie.
bool process_runs(int pid, const std::string& command_line);

// Whether the process pid, started as command_line, ends within a few seconds: gone, or a zombie its adopter has yet to reap. Another command line at
// that id counts as ended, so that a reused id never passes for the process. One that still runs
// then is killed, so that a failing test leaves nothing behind.
bool process_ends(int pid, const std::string& command_line);

// The path of nvcc, or empty when the toolkit is missing.
std::string nvcc_path();

// Compiles CUDA source text with nvcc and the given options (for example {"-cubin",
// "-arch=sm_90"}) into a file named after the source's hash under the test build tree.
// Results are cached across tests. Fails the calling test when nvcc fails.
std::filesystem::path compile_cuda(const std::string& source, const std::vector<std::string>& options,
                                   const std::string& extension);

std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace pv_test
