/*
 * Checks the dominator analysis on small graphs written as recipes. The analysis gives each block
 * an immediate dominator and a set of dominators, and the tests compare the two with each other as
 * well as with expected values. Blocks that cannot be reached from the first one hold only
 * themselves, which keeps memory in proportion. The analysis can be run again on the same graph,
 * and refuses to run when there is no graph or an empty one.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/kernel_kit.h"

namespace {

using pv_test::KernelKit;
using block_set_t = decltype(PVBasicBlock::set_dominators);

// "B:A C:B" lists each block's immediate dominator; blocks not listed have none.
std::map<std::string, std::string> parse_idoms(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream stream(text);
  std::string pair;
  while (stream >> pair) out[pair.substr(0, pair.find(':'))] = pair.substr(pair.find(':') + 1);
  return out;
}

TEST(DominatorTest, ImmediateDominatorsAndSets) {
  // The idoms column names blocks that have an immediate dominator. In the diamond, C is reached
  // through A or B, so neither dominates it and E does. Edges from unreachable blocks do not
  // count: with "A>C; U>C" C still belongs to A.
  struct {
    const char* what;
    const char* recipe;
    const char* idoms;
  } cases[] = {
      {"one block", "A", ""},
      {"straight line", "A>B; B>C; C", "B:A C:B"},
      {"diamond", "E>A,B; A>C; B>C; C", "A:E B:E C:E"},
      {"loop", "A>B; B>C; C>B,D; D", "B:A C:B D:C"},
      {"nested loops", "A>B; B>C; C>D; D>C,E; E>B,F; F", "B:A C:B D:C E:D F:E"},
      {"two unreachable blocks", "A>B; B; U>V; V>U", "B:A"},
      {"three unreachable blocks", "A; U>V; V>W; W>U", ""},
      {"EXIT, self-branch and NOP tail", "A:3>B,C; B>C; C:2; S>S; N:4", "B:A C:A"},
      {"unreachable predecessor", "A>C; U>C; C", "C:A"},
      {"block split by a branch into its middle", "A>X1; X1>X2; X2:2>L; L>X2,Z; Z",
       "X1:A X2:X1 L:X2 Z:L"},
      {"side entry into a middle", "A:2>B,M; B>M; M>R; R", "B:A M:A R:M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KernelKit kit;
    PVCFG* cfg = kit.build(c.recipe);
    testing::internal::CaptureStderr();
    ASSERT_EQ(kit.kernel().parse_dominator(), PV_SUCCESS);
    // None of these shapes may cause a warning, not even the unreachable loops.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::map<std::string, std::string> idoms = parse_idoms(c.idoms);
    std::set<PVBasicBlock*> reachable;
    // Reachability is taken from the depth-first walk, independently of the analysis under test.
    for (PVBasicBlock* block : cfg->get_dfs_sequence(true)) reachable.insert(block);
    for (PVBasicBlock* block : cfg->list_basic_blocks) {
      std::string name = kit.name_of(block);
      // A block missing from the row, such as the entry, must have no immediate dominator, which
      // reads as an empty name.
      EXPECT_EQ(kit.name_of(block->idom), idoms.count(name) ? idoms[name] : "") << name;
      if (!reachable.count(block)) {
        EXPECT_EQ(block->set_dominators, block_set_t{block}) << name;
        continue;
      }
      // The set is the block and its chain of immediate dominators.
      block_set_t chain;
      // For C in "A>B; B>C" the walk goes C, B, A, so the set must be exactly those three.
      for (PVBasicBlock* d = block; d != nullptr; d = d->idom) chain.insert(d);
      EXPECT_EQ(block->set_dominators, chain) << name;
    }
  }
}

// Unreachable blocks hold only themselves: a set of every block for each of them made the sets of a
// kernel of many such blocks grow with the square of the blocks.
TEST(DominatorTest, UnreachableBlocksKeepTheSetsLinear) {
  constexpr size_t kUnreachable = 300;
  std::string recipe = "A>B; B";
  for (size_t i = 0; i < kUnreachable; ++i) {
    recipe += "; U" + std::to_string(i);
    // The extra blocks form one long chain that A never reaches.
    if (i + 1 < kUnreachable) recipe += ">U" + std::to_string(i + 1);
  }
  KernelKit kit;
  PVCFG* cfg = kit.build(recipe);
  ASSERT_EQ(kit.kernel().parse_dominator(), PV_SUCCESS);
  size_t held = 0;
  for (const PVBasicBlock* block : cfg->list_basic_blocks) held += block->set_dominators.size();
  // A holds 1, B holds 2 and each unreachable block 1, which makes 303. With a set of all 302
  // blocks for each unreachable one it would be 90603.
  EXPECT_EQ(held, 1 + 2 + kUnreachable);
}

TEST(DominatorTest, LoopBackDoesNotChangeTheHeadersDominators) {
  KernelKit kit;
  kit.build("A>B; B>C; C>B,D; D");
  ASSERT_EQ(kit.kernel().parse_dominator(), PV_SUCCESS);
  // The edge from C back to B adds a predecessor that B itself dominates, so C must not enter the
  // set and A must not drop out.
  EXPECT_EQ(kit.block("B")->set_dominators,
            (block_set_t{kit.block("A"), kit.block("B")}));
}

TEST(DominatorTest, SecondRunRecomputesFromScratch) {
  KernelKit kit;
  kit.build("E>A,B; A>C; B>C; C");
  ASSERT_EQ(kit.kernel().parse_dominator(), PV_SUCCESS);
  PVBasicBlock* c = kit.block("C");
  // Spoils both results on purpose. A run that started from the old set instead of clearing it
  // would keep A.
  c->set_dominators.insert(kit.block("A"));
  c->idom = kit.block("B");
  ASSERT_EQ(kit.kernel().parse_dominator(), PV_SUCCESS);
  EXPECT_EQ(c->set_dominators, (block_set_t{kit.block("E"), c}));
  EXPECT_EQ(c->idom, kit.block("E"));
}

TEST(DominatorTest, WithoutAGraphNothingIsComputed) {
  pv_test::KitKernelDef def;
  char address[32];
  snprintf(address, sizeof(address), "%p", static_cast<void*>(&def));
  const std::string expected = std::string("PIVANE Warn  [pv_test::KitKernelDef @ ") +
                               address + "]  failed to parse dominator, CFG not parsed\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(def.parse_dominator(), PV_FAILED_NOT_READY);
  // A graph without blocks is treated like no graph at all, with the same code and the same
  // warning.
  def.cfg = new PVCFG(16);
  EXPECT_EQ(def.parse_dominator(), PV_FAILED_NOT_READY);
  // Both calls are captured together, so the text must be the warning twice and nothing else.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + expected);
}

}  // namespace
