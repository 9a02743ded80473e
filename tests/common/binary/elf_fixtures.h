#pragma once

// Real ELF files made at test time: sm_90 cubins and host objects from nvcc, and 32-bit
// files from the GNU assembler and linker.

#include <cstdint>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace pv_elf_test {

inline const char* kKernelSource = R"(
__device__ int counter;
__global__ void saxpy(float a, const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
  if (i == 0) atomicAdd(&counter, 1);
}
int host_entry(int v) { return v + 1; }
)";

inline std::vector<uint8_t> cubin() {
  return pv_test::read_file(pv_test::compile_cuda(kKernelSource, {"-cubin", "-arch=sm_90"}, ".cubin"));
}

// A relocatable cubin: its global data and shared memory lie in sections of CUDA's no-bits
// types, larger than the file.
inline std::vector<uint8_t> relocatable_cubin() {
  const std::string source = std::string(kKernelSource) + R"(
__device__ float table[65536];
__global__ void tile(float* out) {
  __shared__ float staged[12288];
  staged[threadIdx.x] = table[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] = staged[threadIdx.x ^ 1];
}
)";
  return pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90", "-rdc=true"}, ".cubin"));
}

inline std::vector<uint8_t> host_object() {
  return pv_test::read_file(pv_test::compile_cuda(kKernelSource, {"-c", "-arch=sm_90"}, ".o"));
}

// A 32-bit relocatable object (no program headers) and a 32-bit executable (program headers
// and a NOBITS section), cached under the test build tree.
inline std::vector<uint8_t> elf32(bool executable) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(PV_TEST_BINARY_DIR) / "elf32_cache";
  fs::create_directories(dir);
  fs::path object = dir / "start.o", program = dir / "start";
  if (!fs::exists(program)) {
    // Parallel test processes each build their own copy and publish it with a rename.
    fs::path work = dir / std::to_string(getpid());
    fs::create_directories(work);
    pv_test::write_file(work / "start.s", std::string(".globl _start\n_start:\n  movl $1, %eax\n  int $0x80\n"
                                                      ".data\nvalue: .long 5\n.bss\nspace: .space 4096\n"));
    std::string log;
    if (pv_test::run({"as", "--32", "-o", (work / "start.o").string(), (work / "start.s").string()}, &log) != 0 ||
        pv_test::run({"ld", "-m", "elf_i386", "-o", (work / "start").string(), (work / "start.o").string()}, &log) != 0) {
      ADD_FAILURE() << "binutils failed: " << log;
      return {};
    }
    fs::rename(work / "start.o", object);
    fs::rename(work / "start", program);
    fs::remove_all(work);
  }
  return pv_test::read_file(executable ? program : object);
}

template <typename T>
T read_le(const std::vector<uint8_t>& bytes, size_t at) {
  T value;
  memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <typename T>
void write_le(std::vector<uint8_t>& bytes, size_t at, T value) {
  memcpy(bytes.data() + at, &value, sizeof(T));
}

// The file offset of the header of section index in an ELF64 image.
inline size_t elf64_section_header(const std::vector<uint8_t>& bytes, size_t index) {
  return read_le<uint64_t>(bytes, 40) + index * read_le<uint16_t>(bytes, 58);
}

}  // namespace pv_elf_test
