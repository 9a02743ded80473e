// Register accounting of an instrumented kernel: extra registers come in runs that start at an
// even id below the last one, recorded operations only go to registers the kernel uses, and
// the highest id is found (or reported missing) without a crash on an empty trace.

#include <gtest/gtest.h>

#include "instr_kit.h"

namespace {

using namespace instr_kit;
using trace_t = PVKernelDef::register_op_trace_t;

std::unique_ptr<TestKernelDef> kernel_with_general(const std::set<uint64_t>& used) {
  if (set_with_limits() == nullptr) return nullptr;
  auto kernels = compile_kernels("__global__ void k(int* p) { p[threadIdx.x] = 1; }", "sm_90");
  if (kernels.empty()) return nullptr;
  auto def = kernel_from_text(kernels.front());
  for (uint64_t id : used) def->traces["general"][id] = {{0, "w"}};
  return def;
}

TEST(RegAlloc, ExtraRegistersComeInEvenRuns) {
  struct case_t {
    std::set<uint64_t> used;
    uint64_t limit;
    std::vector<uint32_t> requests;
    std::vector<uint64_t> expected;  // every id handed out, in order
    pv_retval_t last;
  };
  const case_t cases[] = {
      {{0, 1, 2, 3, 255}, 255, {2, 1}, {4, 5, 6}, PV_SUCCESS},
      {{0}, 16, {1}, {2}, PV_SUCCESS},
      {{3}, 16, {4}, {4, 5, 6, 7}, PV_SUCCESS},
      {{}, 8, {7}, {0, 1, 2, 3, 4, 5, 6}, PV_SUCCESS},
      {{}, 8, {8}, {}, PV_FAILED_NOT_EXIST},  // the last id is never handed out
  };
  for (const case_t& c : cases) {
    auto def = kernel_with_general(c.used);
    ASSERT_NE(def, nullptr);
    Rig rig(std::move(def));
    sm90_set()->arch_metadata["max_general_reg_per_thread"] = c.limit;
    std::vector<uint64_t> ids;
    pv_retval_t retval = PV_SUCCESS;
    for (uint32_t count : c.requests) retval = rig.cxt._reg_alloc_cxt->alloc_extra("general", count, ids);
    EXPECT_EQ(retval, c.last);
    EXPECT_EQ(ids, c.expected);
    EXPECT_EQ(rig.cxt._reg_alloc_cxt->get_nb_extra_reg("general"), c.expected.size());
  }
  set_with_limits();
}

TEST(RegAlloc, HighestIdAndRecords) {
  // 256: RZ read as a 64-bit operand covers the id past it.
  auto def = kernel_with_general({2, 5, 255, 256});
  ASSERT_NE(def, nullptr);
  Rig rig(std::move(def));
  PVInstrumentRegAllocCxt* regs = rig.cxt._reg_alloc_cxt;
  uint64_t highest = 0;
  ASSERT_EQ(regs->get_max_reg_id("general", highest, true), PV_SUCCESS);
  EXPECT_EQ(highest, 5u);
  ASSERT_EQ(regs->get_max_reg_id("general", highest, false), PV_SUCCESS);
  EXPECT_EQ(highest, 256u);
  // No uniform register at all: there is no largest one.
  highest = 99;
  EXPECT_EQ(regs->get_max_reg_id("uniform_general", highest, false), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(highest, 99u);
  EXPECT_EQ(regs->get_max_reg_id("vector", highest, false), PV_FAILED_NOT_EXIST);

  EXPECT_EQ(regs->record_operation("general", 9, 0x40, "w"), PV_FAILED_NOT_EXIST);
  uint64_t extra = 0;
  ASSERT_EQ(regs->alloc_extra("general", extra), PV_SUCCESS);
  EXPECT_EQ(extra, 0u);
  EXPECT_EQ(regs->record_operation("general", 0, 0x40, "w"), PV_SUCCESS);
  EXPECT_EQ(regs->_map_reg_op["general"][0], (std::vector<std::pair<uint64_t, std::string>>{{0x40, "w"}}));
  EXPECT_EQ(regs->record_operation("uniform", 0, 0x40, "w"), PV_FAILED_INVALID_INPUT);
}

TEST(RegAlloc, TraceThatCannotBeGatheredThrows) {
  auto def = kernel_with_general({});
  ASSERT_NE(def, nullptr);
  def->fail_traces = true;
  PVKernel kernel(def.get());
  EXPECT_THROW(PVInstrumentRegAllocCxt_CUDA regs(&kernel), PVException);
}

}  // namespace
