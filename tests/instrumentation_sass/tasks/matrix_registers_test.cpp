// A warpgroup matrix word (HGMMA) reads its A fragment and writes its accumulators while it runs,
// until the WARPGROUP.DEPBAR that retires its group; the liveness lets its A registers go when it
// issues. The instrumentation's pools never offer them from the fence before the word to that
// wait, at a point or over a span.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/planner_kit.h"
#include "task_kit.h"

namespace {

using namespace task_kit;

class PoolCxt : public PVInstrumentCxt_CUDA {
 public:
  using PVInstrumentCxt_CUDA::__helper_reg_reused_begin;
  using PVInstrumentCxt_CUDA::PVInstrumentCxt_CUDA;
};

TEST(MatrixRegisters, PoolsNeverOfferWhatAMatrixWordHasInFlight) {
  ASSERT_NE(sm90(), nullptr);
  Cubin cubin(planner_kit::k_switch_source, {"-cubin", "-arch=sm_90a"});
  PVKernelDef_CUDA_SASS* def = cubin.kernel("k_wgmma");
  ASSERT_NE(def, nullptr);
  // Two words, each after its fence, then wait_group 1 (the first word's) and 0 (the second's).
  const auto& list = def->list_instructions;
  const auto [fences, words, waits] = planner_kit::matrix_pipeline(*def);
  ASSERT_EQ(fences.size(), 2u);
  ASSERT_EQ(words.size(), 2u);
  ASSERT_EQ(waits.size(), 2u);

  PVKernel kernel(def);
  PoolCxt cxt(nullptr, &kernel);
  cxt._reg_alloc_cxt = new PVInstrumentRegAllocCxt_CUDA(&kernel);
  uint64_t offered_elsewhere = 0;
  for (uint64_t w = 0; w < 2; ++w) {
    std::vector<uint64_t> regs;
    for (const PVOperand* operand : list[words[w]]->map_register_operands.at("general")) {
      regs.push_back(operand->value.u64);
    }
    ASSERT_GE(regs.size(), 4u + 8u) << "the A fragment and the accumulators";
    for (uint64_t i = fences[w] + 1; i <= waits[w]; ++i) {
      SCOPED_TRACE(testing::Message() << "word " << w << ", pc 0x" << std::hex << i * 16);
      PVInstrumentCxt_CUDA::map_idle_reg_t point, span;
      cxt.idx_origin_instruction = i;
      testing::internal::CaptureStderr();
      ASSERT_EQ(cxt.__helper_reg_reused_begin(point), PV_SUCCESS);
      ASSERT_EQ(cxt.__helper_reg_reused_begin(span, i, std::min<uint64_t>(i + 2, list.size() - 1)), PV_SUCCESS);
      testing::internal::GetCapturedStderr();
      for (uint64_t reg : regs) {
        EXPECT_EQ(point["general"].count(reg), 0u) << "R" << reg;
        EXPECT_EQ(span["general"].count(reg), 0u) << "R" << reg;
      }
    }
    // Outside the loop, before any word, the A fragment is free again.
    PVInstrumentCxt_CUDA::map_idle_reg_t entry;
    cxt.idx_origin_instruction = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cxt.__helper_reg_reused_begin(entry), PV_SUCCESS);
    testing::internal::GetCapturedStderr();
    offered_elsewhere += entry["general"].count(list[words[w]]->map_operands.at("Ra")->value.u64);
  }
  EXPECT_EQ(offered_elsewhere, 2u) << "the pools still offer the A fragments where nothing has them in flight";
}

}  // namespace
