/*
 * Pins which registers a block defines and which it uses from a given pc to its end. A register is
 * a use when its earlier value may still matter, and a define when it is certainly written. Each
 * block keeps a record for each register class and pc asked for, and later queries return that
 * record without looking at the instructions again. Tests therefore start with a new block
 * whenever they need a new answer.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/kernel_kit.h"

namespace {

using pv_test::KernelKit;
using regs = std::set<uint64_t>;

struct Sets {
  regs define, use;
};

// Asks for both sets at the same pc. It uses EXPECT because the ASSERT macros cannot stand in a
// function that returns a value.
Sets sets_of(PVBasicBlock* block, const std::string& reg_type, uint64_t pc) {
  Sets out;
  EXPECT_EQ(block->get_registers_define_set(reg_type, pc, out.define), PV_SUCCESS);
  EXPECT_EQ(block->get_registers_use_set(reg_type, pc, out.use), PV_SUCCESS);
  return out;
}

// One block at base pc 0x100 with 16-byte instructions, the whole block asked for.
TEST(DefineUseTest, SetsOfOneBlock) {
  // A guarded write may not happen, so the old value can survive and the register counts as used,
  // not defined. Thus "@3 w1" gives use 1. After a plain w1 the same guard adds nothing, as the
  // old value is already gone. Predicate 7 is always true here, so "@7" is no guard at all and
  // "@!7" removes the whole instruction.
  struct {
    const char* what;
    std::vector<std::string> instructions;
    regs define, use;
  } cases[] = {
      {"write then read", {"w1", "r1"}, {1}, {}},
      {"read then write", {"r1", "w1"}, {1}, {1}},
      {"guarded write is a use", {"@3 w1"}, {}, {1}},
      {"write under PT defines", {"@7 w1"}, {1}, {}},
      {"guarded write after a definition", {"w1", "@0 w1"}, {1}, {}},
      {"rw is a use and a define", {"rw2", "r2"}, {2}, {2}},
      {"guarded rw is only a use", {"@1 rw2"}, {}, {2}},
      {"negated PT never executes", {"@!7 w1 r2 rw3"}, {}, {}},
      {"negated other predicate is only a guard", {"@!2 w1"}, {}, {1}},
      {"one instruction reads before it writes", {"w1 r1"}, {1}, {1}},
      {"uniform registers are another class", {"uw1 ur2"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Operand objects are allocated in both orders: the result must not depend on it.
    for (bool reversed : {false, true}) {
      // A new kit for each round is needed: a block filled again would still answer from its
      // stored record.
      KernelKit kit;
      kit.build("A");
      PVBasicBlock* block = kit.block("A");
      block->base_pc = 0x100;
      kit.fill(block, c.instructions, reversed);
      Sets sets = sets_of(block, "general", 0x100);
      EXPECT_EQ(sets.define, c.define);
      EXPECT_EQ(sets.use, c.use);
    }
  }
}

// Which ids hold no value is the architecture's answer, through the instructions' definition.
TEST(DefineUseTest, ValuelessIdsComeFromTheDefinition) {
  // With these settings general registers from 10 up hold no value, so only r9 counts. Predicate 3
  // takes over as the always-true one, which turns 7 into an ordinary guard.
  struct {
    const char* what;
    std::string instruction;
    regs define, use;
  } cases[] = {
      {"the zero register and past it", "w10 r11 r9", {}, {9}},
      {"a guard on the always-true predicate", "@3 w1", {1}, {}},
      {"a guard on another predicate", "@7 w1", {}, {1}},
      {"never runs", "@!3 w1 r2", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KernelKit kit;
    kit.def().valueless_ids = {{"general", 10}, {"predicate", 3}};
    kit.build("A");
    PVBasicBlock* block = kit.block("A");
    kit.fill(block, {c.instruction});
    Sets sets = sets_of(block, "general", 0);
    EXPECT_EQ(sets.define, c.define);
    EXPECT_EQ(sets.use, c.use);
  }
}

TEST(DefineUseTest, StartingPcSelectsTheInstructions) {
  KernelKit kit;
  kit.build("A");
  PVBasicBlock* block = kit.block("A");
  block->base_pc = 0x100;
  kit.fill(block, {"w1", "r1 r2", "w3"});
  // Only instructions from the pc onwards count. At 0x110 the write to 1 lies behind, so reading 1
  // becomes a use. A pc inside an instruction includes that instruction, but one below the block
  // gives empty sets, not the whole block.
  struct {
    uint64_t pc;
    regs define, use;
  } cases[] = {
      {0x100, {1, 3}, {2}},
      {0x110, {3}, {1, 2}},
      {0x11f, {3}, {1, 2}},  // inside the second instruction
      {0x120, {3}, {}},
      {0x130, {}, {}},       // past the last instruction
      {0x0f0, {}, {}},       // below the block
  };
  for (const auto& c : cases) {
    Sets sets = sets_of(block, "general", c.pc);
    EXPECT_EQ(sets.define, c.define) << c.pc;
    EXPECT_EQ(sets.use, c.use) << c.pc;
  }
  const auto& records = block->map_reg_define_use_records.at("general");
  // Twelve queries leave six records, since the define and use queries for one pc share a record.
  // They stay in the order asked, not sorted by pc.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2].base_pc, 0x11fu);  // stored under the pc as given
  EXPECT_EQ(records[5].base_pc, 0x0f0u);

  // A class with no operands in the block is no error: the call succeeds with empty sets.
  Sets none = sets_of(block, "predicate", 0x100);
  EXPECT_TRUE(none.define.empty() && none.use.empty());
}

TEST(DefineUseTest, RecordsAreComputedOnceAndKept) {
  KernelKit kit;
  kit.build("A");
  PVBasicBlock* block = kit.block("A");
  kit.fill(block, {"w1"});
  // The 99 shows that the result replaces what the set held before.
  regs out{99};
  ASSERT_EQ(block->get_registers_define_set("general", 0, out), PV_SUCCESS);
  EXPECT_EQ(out, regs{1});
  kit.fill(block, {"w2"});
  ASSERT_EQ(block->get_registers_define_set("general", 0, out), PV_SUCCESS);
  // The second fill goes unnoticed: whoever changes a block's instructions after a query still
  // gets the old sets.
  EXPECT_EQ(out, regs{1});
  EXPECT_EQ(block->map_reg_define_use_records.at("general").size(), 1u);
}

}  // namespace
