#pragma once

// Helpers of the SASS kernel tests: real sm_90 kernels made by nvcc at test time, decoded into
// kernel definitions, and instruction words made from real ones with other values.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/live_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/test_env.h"

namespace sass_kernel_kit {

// Kernels with the shapes the analyses must handle: loops, FP64 pairs, vector accesses,
// a call to a device function, early exits, a loop that keeps about a hundred registers live.
inline const char* k_source = R"(
struct S { int a, b, c; };
__device__ __noinline__ double helper(double x, double y) { return x * y + 1.0; }
extern "C" __global__ void k_wide(const double* a, const float4* v, double* out, float4* vout, long long* l, S s, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    double d = a[i] * 2.0 + a[i + 1];
    for (int k = 0; k < s.a; ++k) d = d * d + 1.5;
    out[i] = helper(d, (double)s.b);
    float4 f = v[i];
    f.x += f.w; f.y *= f.z;
    vout[i] = f;
    l[i] = (long long)i * s.c;
  }
}
extern "C" __global__ void k_loop(int* out, const int* in, int n) {
  int acc = 0;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    if (in[i] & 1) acc += in[i]; else acc ^= i;
  }
  out[threadIdx.x] = acc;
}
extern "C" __global__ void k_empty() {}
extern "C" __global__ void k_pressure(float* out, const float* in, int n) {
  float acc[96];
#pragma unroll
  for (int j = 0; j < 96; ++j) acc[j] = in[j * blockDim.x + threadIdx.x];
  for (int i = 0; i < n; ++i) {
#pragma unroll
    for (int j = 0; j < 96; ++j) acc[j] = acc[j] * acc[(j + 1) % 96] + 1.0f;
  }
  float sum = 0;
#pragma unroll
  for (int j = 0; j < 96; ++j) sum += acc[j] * (j + 1);
  out[threadIdx.x] = sum;
}
)";

// The sm_90 cubin of k_source, compiled once per test program.
inline const std::vector<uint8_t>& cubin() {
  static const std::vector<uint8_t> bytes =
      pv_test::read_file(pv_test::compile_cuda(k_source, {"-cubin", "-arch=sm_90", "-O3"}, ".cubin"));
  return bytes;
}

// The text of one kernel of the cubin (empty after a test failure when it is missing).
inline std::vector<uint8_t> kernel_text(const std::string& kernel) {
  for (const sm90_kit::text_section_t& section : sm90_kit::text_sections(cubin())) {
    if (section.name == ".text." + kernel) return section.bytes;
  }
  ADD_FAILURE() << "no text section for " << kernel;
  return {};
}

// A definition of architecture "90" holding the decoded bytes; null after a test failure.
inline std::unique_ptr<PVKernelDef_CUDA_SASS> decode(const std::vector<uint8_t>& text, const std::string& name = "k") {
  if (sm90_kit::sm90_set() == nullptr) return nullptr;
  auto def = std::make_unique<PVKernelDef_CUDA_SASS>();
  def->mangled_prototype = name;
  def->params()->arch_version = "90";
  pv_retval_t retval = def->parse_instructions(text.data(), text.size());
  EXPECT_EQ(retval, PV_SUCCESS) << name;
  return def;
}

inline std::unique_ptr<PVKernelDef_CUDA_SASS> decode_kernel(const std::string& kernel) {
  return decode(kernel_text(kernel), kernel);
}

// The first word of text whose class has the readable name; empty when none.
inline std::vector<uint8_t> find_word(const std::vector<uint8_t>& text, const std::string& readable_name) {
  for (size_t pc = 0; pc + 16 <= text.size(); pc += 16) {
    PVInstruction* decoded = nullptr;
    if (sm90_kit::sm90_set()->disassemble(text.data() + pc, decoded) != PV_SUCCESS) continue;
    std::unique_ptr<PVInstruction> instruction(decoded);
    if (instruction->get_def()->readable_name == readable_name) return {text.begin() + pc, text.begin() + pc + 16};
  }
  return {};
}

// word with its operand set to value, encoded again.
inline std::vector<uint8_t> with_operand(const std::vector<uint8_t>& word, const std::string& operand, uint64_t value) {
  PVInstruction* decoded = nullptr;
  EXPECT_EQ(sm90_kit::sm90_set()->disassemble(word.data(), decoded), PV_SUCCESS);
  std::unique_ptr<PVInstruction> instruction(decoded);
  EXPECT_EQ(instruction->set_operand_unsigned(operand, "", "", value), PV_SUCCESS);
  instruction->bytes.clear();
  std::vector<uint8_t> out;
  EXPECT_EQ(instruction->encode(out), PV_SUCCESS);
  return out;
}

// The register values of an instruction's operands of a class.
inline std::set<uint64_t> registers_of(const PVInstruction* instruction, const std::string& reg_class) {
  std::set<uint64_t> values;
  auto it = instruction->map_register_operands.find(reg_class);
  if (it == instruction->map_register_operands.end()) return values;
  for (const PVOperand* operand : it->second) values.insert(operand->value.u64);
  return values;
}

// The registers of a class live before (after) an instruction, as the definition answers them;
// a failure when it does not know them.
inline std::set<uint64_t> live_registers(const PVKernelDef& def, const PVInstruction* instruction,
                                         const std::string& reg_class, bool after = false) {
  std::vector<uint64_t> ids;
  EXPECT_TRUE(pv_instruction_live_registers(instruction, reg_class, after, ids)) << reg_class;
  return {ids.begin(), ids.end()};
}

}  // namespace sass_kernel_kit
