// The registers that nvcc's device functions keep for their callers, read off the code nvcc makes
// now: device functions of several register pressures, called through a table of pointers, each
// storing below the stack pointer the registers it must give back and loading them before RET.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/kernel/register_access.h"
#include "fenn/cuda_impl/kernel/sass_call_convention.h"
#include "sass_kernel_kit.h"

namespace {

using namespace sass_kernel_kit;

// work<N> keeps N floats live across a loop: the more, the more registers it takes, and the more
// of the kept ones it must save.
const char* const k_pressure_source = R"(
typedef float (*fn_t)(const float*, int);
template <int N>
__device__ __noinline__ float work(const float* p, int n) {
  float acc[N];
#pragma unroll
  for (int i = 0; i < N; ++i) acc[i] = p[i * n];
  for (int k = 0; k < n; ++k) {
#pragma unroll
    for (int i = 0; i < N; ++i) acc[i] = acc[i] * acc[(i + 1) % N] + p[k + i];
  }
  float s = 0;
#pragma unroll
  for (int i = 0; i < N; ++i) s += acc[i] * (i + 1);
  return s;
}
__device__ fn_t table[] = {work<2>, work<8>, work<24>, work<40>, work<64>};
extern "C" __global__ void k(float* out, const float* p, int n, int which) {
  out[threadIdx.x] = table[which](p, n);
}
)";

std::string mnemonic(const PVInstruction* instruction) {
  const std::string& readable = instruction->get_def()->readable_name;
  return readable.substr(0, readable.find('.'));
}

// One device function: the registers it stores through the stack pointer and loads back (the
// saved ones), and every other general register it writes.
struct callee_t {
  std::set<uint64_t> saved;
  std::set<uint64_t> written;
};

// The device functions of a kernel's text: each runs from the instruction after the kernel's
// EXIT or the previous function's RET to its own RET.
std::vector<callee_t> callees_of(const PVKernelDef_CUDA_SASS& def) {
  std::vector<callee_t> callees;
  std::set<uint64_t> stored, loaded;
  callee_t current;
  bool inside = false;
  std::vector<uint64_t> use, define;
  for (const PVInstruction* instruction : def.list_instructions) {
    const std::string name = mnemonic(instruction);
    if (name == "EXIT" && !inside) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    pv_register_use_define(*instruction, "general", use, define);
    const std::set<uint64_t> general = registers_of(instruction, "general");
    if (name == "STL" && general.count(kPvSassStackPointer) != 0) {
      for (uint64_t id : general) stored.insert(id);
    } else if (name == "LDL" && general.count(kPvSassStackPointer) != 0) {
      loaded.insert(define.begin(), define.end());
    } else {
      current.written.insert(define.begin(), define.end());
    }
    if (name != "RET") continue;
    for (uint64_t id : stored) {
      if (id != kPvSassStackPointer && loaded.count(id) != 0) current.saved.insert(id);
    }
    for (uint64_t id : current.saved) current.written.erase(id);
    current.written.erase(kPvSassStackPointer);  // moved down and back up by the frame's size
    callees.push_back(current);
    current = callee_t();
    stored.clear();
    loaded.clear();
  }
  return callees;
}

// Every register a callee saves is one the rule keeps, every other one it writes is one the
// rule leaves to it; the most pressed callee saves exactly the kept registers up to its highest.
TEST(SassCallConvention, CalleesKeepWhatTheySaveAndNothingElse) {
  const std::vector<uint8_t> cubin =
      pv_test::read_file(pv_test::compile_cuda(k_pressure_source, {"-cubin", "-arch=sm_90", "-O3"}, ".cubin"));
  const std::vector<uint8_t> text = [&] {
    for (const auto& section : sm90_kit::text_sections(cubin)) {
      if (section.name == ".text.k") return section.bytes;
    }
    return std::vector<uint8_t>();
  }();
  auto def = decode(text, "k");
  ASSERT_NE(def, nullptr);
  const std::vector<callee_t> callees = callees_of(*def);
  ASSERT_EQ(callees.size(), 5u) << "one function for each pressure";
  const callee_t* widest = &callees.front();
  for (size_t c = 0; c < callees.size(); ++c) {
    SCOPED_TRACE("function " + std::to_string(c));
    for (uint64_t id : callees[c].saved) EXPECT_TRUE(pv_sass_callee_keeps("general", id)) << "R" << id << " saved";
    for (uint64_t id : callees[c].written) {
      EXPECT_FALSE(pv_sass_callee_keeps("general", id)) << "R" << id << " written and not saved";
    }
    if (callees[c].saved.size() > widest->saved.size()) widest = &callees[c];
  }
  ASSERT_FALSE(widest->saved.empty());
  const uint64_t highest = *widest->saved.rbegin();
  EXPECT_GT(highest, 100u) << "the table reaches far into the file";
  std::set<uint64_t> kept;
  for (uint64_t id = 0; id <= highest; ++id) {
    if (id != kPvSassStackPointer && pv_sass_callee_keeps("general", id)) kept.insert(id);
  }
  EXPECT_EQ(widest->saved, kept);
}

}  // namespace
