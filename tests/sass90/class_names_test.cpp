// A listing shows each word's class by its readable name: the names of the shipped sm_90 classes
// hold no value the reference leaves unnamed, and a word of nvcc's shows its own modifiers
// through its opcode's labels, as the reference prints them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "sm90_kit.h"
#include "support/test_env.h"

namespace {

TEST(ClassNames, ReadableNamesNameNoUnnamedValue) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  for (const PVInstructionDef* def : set->list_instruction_defs) {
    EXPECT_EQ(def->readable_name.find("???"), std::string::npos) << def->name << " reads " << def->readable_name;
  }
}

// The reference prints nvcc's b1 warpgroup MMA as BGMMA.64x8x256.AND.POPC.
TEST(ClassNames, BinaryWarpgroupMatricesReadAsTheReferenceShowsThem) {
  const char* const source = R"(
#include <cstdint>
extern "C" __global__ void k_bgmma(int* out, uint64_t desc_a, uint64_t desc_b) {
  int d[4] = {0, 0, 0, 0};
  asm volatile("wgmma.fence.sync.aligned;\n"
               "wgmma.mma_async.sync.aligned.m64n8k256.s32.b1.b1.and.popc {%0,%1,%2,%3}, %4, %5, 1;\n"
               "wgmma.commit_group.sync.aligned;\nwgmma.wait_group.sync.aligned 0;\n"
               : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3]) : "l"(desc_a), "l"(desc_b));
  out[threadIdx.x] = d[0] + d[1] + d[2] + d[3];
}
)";
  ASSERT_NE(sm90_kit::sm90_set(), nullptr);
  const std::vector<uint8_t> cubin =
      pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90a", "-O3"}, ".cubin"));
  size_t found = 0;
  for (const sm90_kit::text_section_t& section : sm90_kit::text_sections(cubin)) {
    for (size_t pc = 0; pc + 16 <= section.bytes.size(); pc += 16) {
      PVInstruction* decoded = nullptr;
      ASSERT_EQ(sm90_kit::sm90_set()->disassemble(section.bytes.data() + pc, decoded), PV_SUCCESS);
      std::unique_ptr<PVInstruction> instruction(decoded);
      if (instruction->get_def()->readable_name.rfind("BGMMA", 0) != 0) continue;
      ++found;
      EXPECT_EQ(instruction->get_def()->readable_name, "BGMMA");
      std::string labels;
      const auto* opcode = static_cast<const PVOperand_SASS*>(instruction->map_operands.at("Opcode"));
      for (const PVOperand_SASS* constrain : opcode->list_constrains) labels += "." + constrain->enum_label;
      EXPECT_EQ(labels, ".64x8x256.AND.POPC");
    }
  }
  EXPECT_EQ(found, 1u);
}

}  // namespace
