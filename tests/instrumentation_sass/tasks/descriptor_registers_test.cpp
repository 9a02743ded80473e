// nvcc's sm_90 global and generic accesses read a 64-bit memory descriptor from a uniform
// register pair (desc[UR6][R2.64]; the reference disassembler prints no descriptor), loaded once
// from the constant bank (ULDC.64 UR6, c[0x0][0x208]) and held through the kernel. Both registers
// are live at every access, and the instrumentation's pools never offer them, nor the address
// pair, where the access still needs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "support/sass_view.h"
#include "task_kit.h"

namespace {

using namespace task_kit;

// Loads, stores, atomics with and without a result, integer and float, global and generic (a
// pointer read from memory), and an asynchronous copy to shared memory.
const char* kSource = R"(
#include <cuda_pipeline.h>
__global__ void accesses(int** table, int* out, float* f, unsigned long long* c, float4* v) {
  __shared__ int tile[256];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  int* p = table[i & 7];
  int x = p[threadIdx.x];
  p[threadIdx.x + 1] = x + 1;
  atomicAdd(p + 2, x);
  out[i] = atomicAdd(out + 64, 1);
  atomicAdd(out + 65, x);
  atomicAdd(f + 1, 2.0f);
  out[i + 128] = (int)atomicAdd(f, 1.0f);
  atomicMax(c, (unsigned long long)x);
  __pipeline_memcpy_async(&tile[threadIdx.x * 4 % 256], &v[i], 16);
  __pipeline_commit();
  __pipeline_wait_prior(0);
  __syncthreads();
  out[i + 256] = tile[(threadIdx.x + 4) % 256];
}
)";

// The mnemonic as the reference prints it, up to its first qualifier.
std::string mnemonic_of(const PVInstruction* instruction) {
  const std::string& name = instruction->get_def()->readable_name;
  return name.substr(0, name.find('.'));
}

const PVOperand_SASS* descriptor_of(const PVInstruction* instruction) {
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand != nullptr && operand->get_def() != nullptr && operand->get_def()->type == "DESC") {
      return static_cast<const PVOperand_SASS*>(operand);
    }
  }
  return nullptr;
}

// The uniform register that the kernel loads the descriptor into, read from the load's word.
std::optional<uint64_t> descriptor_load(const PVKernelDef_CUDA_SASS& def) {
  for (const PVInstruction* instruction : def.list_instructions) {
    if (pv_test::class_of(instruction).rfind("uldc", 0) != 0) continue;
    if (pv_test::member_of(instruction, "Sa", "c_second", "Sa_addr") == 0x208) {
      return pv_test::value_of(instruction, "URd");
    }
  }
  return std::nullopt;
}

class DescriptorRegisters : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sm90(), nullptr);
    cubin = std::make_unique<Cubin>(kSource);
    def = cubin->kernel("accesses");
    ASSERT_NE(def, nullptr);
    descriptor = descriptor_load(*def);
    ASSERT_TRUE(descriptor.has_value()) << "no ULDC.64 of c[0x0][0x208]";
  }
  std::unique_ptr<Cubin> cubin;
  PVKernelDef_CUDA_SASS* def = nullptr;
  std::optional<uint64_t> descriptor;
};

TEST_F(DescriptorRegisters, EveryGlobalAccessReadsTheLoadedPairAndHoldsItLive) {
  const std::set<std::string> through_descriptor = {"LD", "LDG", "ST", "STG", "ATOM", "ATOMG", "RED", "REDG", "LDGSTS"};
  std::set<std::string> seen;
  for (size_t i = 0; i < def->list_instructions.size(); ++i) {
    const PVInstruction* instruction = def->list_instructions[i];
    const std::string mnemonic = mnemonic_of(instruction);
    if (through_descriptor.count(mnemonic) == 0) continue;
    SCOPED_TRACE(testing::Message() << "pc 0x" << std::hex << i * 16 << " " << pv_test::class_of(instruction));
    seen.insert(mnemonic);
    // The compiler's words name the pair in the descriptor field.
    ASSERT_NE(descriptor_of(instruction), nullptr);
    EXPECT_EQ(pv_test::member_of(instruction, "memoryDescriptor", "desc_first", "URa"), *descriptor);
    std::vector<uint64_t> live;
    ASSERT_TRUE(pv_instruction_live_registers(instruction, "uniform_general", false, live));
    EXPECT_EQ(std::count(live.begin(), live.end(), *descriptor), 1) << "UR" << *descriptor;
    EXPECT_EQ(std::count(live.begin(), live.end(), *descriptor + 1), 1) << "UR" << *descriptor + 1;
    // The uniform registers the access names: the pair and nothing else.
    std::set<uint64_t> named;
    for (const PVOperand* operand : instruction->map_register_operands.at("uniform_general")) {
      named.insert(operand->value.u64);
    }
    EXPECT_EQ(named, (std::set<uint64_t>{*descriptor, *descriptor + 1}));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"LD", "LDG", "ST", "STG", "ATOM", "ATOMG", "REDG", "LDGSTS"}));
}

// The pools of a point and of a span reaching over an access offer neither its descriptor nor
// its address pair.
class PoolCxt : public PVInstrumentCxt_CUDA {
 public:
  using PVInstrumentCxt_CUDA::__helper_reg_reused_begin;
  using PVInstrumentCxt_CUDA::PVInstrumentCxt_CUDA;
};

TEST_F(DescriptorRegisters, PoolsNeverOfferThePairsOfAnAccess) {
  PVKernel kernel(def);
  PoolCxt cxt(nullptr, &kernel);
  cxt._reg_alloc_cxt = new PVInstrumentRegAllocCxt_CUDA(&kernel);
  size_t accesses = 0;
  for (uint64_t i = 1; i + 1 < def->list_instructions.size(); ++i) {
    const PVInstruction* instruction = def->list_instructions[i];
    if (descriptor_of(instruction) == nullptr) continue;
    ++accesses;
    const auto address = pv_test::member_of(instruction, "memoryDescriptor", "desc_second",
                                            mnemonic_of(instruction) == "LDGSTS" ? "Rb" : "Ra");
    ASSERT_TRUE(address.has_value());
    SCOPED_TRACE(testing::Message() << "pc 0x" << std::hex << i * 16 << " " << pv_test::class_of(instruction));
    PVInstrumentCxt_CUDA::map_idle_reg_t point, span;
    cxt.idx_origin_instruction = i;
    ASSERT_EQ(cxt.__helper_reg_reused_begin(point), PV_SUCCESS);
    ASSERT_EQ(cxt.__helper_reg_reused_begin(span, i - 1, i + 1), PV_SUCCESS);
    for (auto* pools : {&point, &span}) {
      for (uint64_t k = 0; k < 2; ++k) {
        EXPECT_EQ((*pools)["uniform_general"].count(*descriptor + k), 0u) << "UR" << *descriptor + k;
        EXPECT_EQ((*pools)["general"].count(static_cast<uint64_t>(*address) + k), 0u) << "R" << *address + k;
      }
    }
  }
  EXPECT_GE(accesses, 8u);
}

}  // namespace
