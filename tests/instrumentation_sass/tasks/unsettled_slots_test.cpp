// A draft class's register slot whose kind is not settled ("UnsettledRegister" in the shipped
// description) is a read of every register it may name: the general register of its byte, the
// uniform register of its low six bits, and the aligned pair or quad either may start, but no
// general register past the kernel's register count. Its define/use sets and the liveness keep
// them, the register trace lists them, and an inserting task never takes one of them before such
// a word. The words are of a generic draft class (key 0x020e), whose slot at bits 16-23 the draft
// used to call a written register.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/register_access.h"
#include "fenn/cuda_impl/instrumentation_sass/taken_registers.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "task_kit.h"

namespace {

using namespace task_kit;
using reg_set = std::set<uint64_t>;

constexpr const char* kDraft = "unknown_020e__raw020e";

// A word of the draft with every slot at its zero register but one.
PVInstruction* draft_word(const std::string& slot, uint64_t value) {
  PVInstructionSet::map_subop_unsigned_t operands = {{{"Pg", "", ""}, 7}, {{"Pu", "", ""}, 7}, {{"Pv", "", ""}, 7}};
  for (const char* name : {"Rd", "Ra", "Rb", "Rc"}) operands[{name, "", ""}] = name == slot ? value : 255;
  return make(kDraft, operands);
}

reg_set live_before(const PVInstruction* instruction, const char* reg_class) {
  std::vector<uint64_t> ids;
  EXPECT_TRUE(pv_instruction_live_registers(instruction, reg_class, false, ids));
  return reg_set(ids.begin(), ids.end());
}

struct slot_case_t {
  const char* slot;
  uint64_t value;
  reg_set general;
  reg_set uniform;
};

// The kernels name R0 to R31 (kernel_of_words), so no general register past R31.
const slot_case_t kCases[] = {
    {"Rd", 0, {0, 1, 2, 3}, {0, 1, 2, 3}},  // a quad may start at 0; the old draft called it a write
    {"Ra", 6, {6, 7}, {6, 7}},              // a pair
    {"Rc", 13, {13}, {13}},
    {"Rd", 30, {30, 31}, {30, 31}},
    {"Rb", 69, {}, {5}},     // past the kernel's registers; a uniform register of its low six bits
    {"Ra", 254, {}, {62}},   // the low byte of the immediate -2; neither span reaches a zero register
    {"Rd", 255, {}, {}},     // RZ, and URZ in its low bits: nothing
};
TEST(UnsettledSlots, AreReadsOfEveryRegisterTheyMayName) {
  ASSERT_NE(sm90(), nullptr);
  for (const slot_case_t& c : kCases) {
    SCOPED_TRACE(std::string(c.slot) + "=" + std::to_string(c.value));
    // 0 S2R R31; 1 the draft word; 2 EXIT.
    auto def = kernel_of_words({registers(), draft_word(c.slot, c.value), exit_()});
    ASSERT_NE(def, nullptr);
    const PVInstruction* word = def->list_instructions.at(1);
    ASSERT_EQ(word->get_def()->name, kDraft);
    for (const auto& [reg_class, expected] : {std::pair{"general", c.general}, std::pair{"uniform_general", c.uniform}}) {
      SCOPED_TRACE(reg_class);
      std::vector<uint64_t> use, define;
      pv_register_use_define(*word, reg_class, use, define);
      EXPECT_EQ(reg_set(use.begin(), use.end()), expected);
      EXPECT_TRUE(define.empty()) << "a guessed write kills nothing";
      EXPECT_EQ(live_before(word, reg_class), expected);
      PVKernelDef::register_op_trace_t trace;
      ASSERT_EQ(def->get_register_op_trace(reg_class, trace), PV_SUCCESS);
      reg_set traced;
      for (const auto& [id, accesses] : trace) {
        for (const auto& [pc, access] : accesses) {
          if (pc != 16) continue;
          traced.insert(id);
          EXPECT_EQ(access, "r") << id;
        }
      }
      EXPECT_EQ(traced, expected);
    }
    std::vector<uint8_t> bytes;
    ASSERT_EQ(def->list_instructions.at(1)->encode(bytes), PV_SUCCESS);
    std::vector<uint8_t> again;
    ASSERT_EQ(std::unique_ptr<PVInstruction>(draft_word(c.slot, c.value))->encode(again), PV_SUCCESS);
    EXPECT_EQ(bytes, again) << "the registers it may read are not written back";
  }
}

// A snippet before a predicated EXIT runs for every thread, and the threads that stay read the
// slot's registers in the draft word after it: the snippet takes none of them, nor does the
// kernel's entry snippet. The kernel ends in a loop, so that no snippet follows the word.
TEST(UnsettledSlots, InsertedCodeTakesNoRegisterALaterWordMayRead) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  for (const slot_case_t& c : kCases) {
    SCOPED_TRACE(std::string(c.slot) + "=" + std::to_string(c.value));
    // 0 S2R R31; 1 NOP; 2 @P0 EXIT; 3 the draft word; 4 BRA 4.
    auto def = kernel_of_words({registers(), nop(), exit_(0), draft_word(c.slot, c.value), bra(4, 4)});
    ASSERT_NE(def, nullptr);
    Launch launch(def.get(), "count_control_flow");
    ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
    ASSERT_EQ(snippets(*launch.cxt).count(2), 1u);
    reg_set taken;
    pv_instrument_taken_registers(*launch.cxt, "general", taken);
    EXPECT_FALSE(taken.empty());
    for (uint64_t id : c.general) EXPECT_EQ(taken.count(id), 0u) << "R" << id;
    pv_instrument_taken_registers(*launch.cxt, "uniform_general", taken);
    for (uint64_t id : c.uniform) EXPECT_EQ(taken.count(id), 0u) << "UR" << id;
    pv_trace_buffer_discard(*launch.cxt);
  }
}

}  // namespace
