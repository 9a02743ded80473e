// The test-side references judge code that nothing here can run: the snippet machine computes
// what instructions mean, the hazard checker what the hardware would trip over. Both are shown
// on the thread-index sequence written exactly as first specified (its scoreboard fields
// included): it computes the right index, and its missing scoreboards are caught.

#include <gtest/gtest.h>

#include <memory>

#include "instr_kit.h"

namespace {

using namespace instr_kit;
using map_u = PVInstructionSet::map_subop_unsigned_t;
using map_c = PVInstructionSet::map_constrain_unsigned_t;
using map_m = PVInstructionSet::map_modifier_t;

// One instruction as the arguments create_instruction takes: class name, operand values,
// constraint values and modifiers. Keys and values go through as written, so a row can carry
// scoreboard fields that the checker is meant to reject.
struct row_t {
  const char* cls;
  map_u operands;
  map_c constraints;
  map_m modifiers;
};

// Builds the control modifiers of a row. wait is a bit mask in which bit k waits on scoreboard k,
// so 0x10 waits on scoreboard 4, while dst and src are plain scoreboard numbers. A negative dst or
// src leaves the modifier out of the map altogether, which differs from passing 0xff as its value.
map_m control(uint64_t wait, int64_t dst = -1, int64_t src = -1) {
  map_m m = {{"batch_t", 0}, {"pm_pred", 0}, {"req_bit_set", wait}, {"usched_info", 0}};
  if (dst >= 0) m["dst_wr_sb"] = static_cast<uint64_t>(dst);
  if (src >= 0) m["src_rel_sb"] = static_cast<uint64_t>(src);
  return m;
}

// Throws on a name the set does not list, and dereferences the set, so callers have to check
// sm90_set() for null first.
uint64_t sreg(const char* name) { return sm90_set()->map_special_registers_name2id.at(name); }

// The sixteen rows with r0=R0, r3=R3, r5=R5, r7=R7, ur4..ura = UR4..UR10.
std::vector<row_t> specified_rows() {
  // The destination scoreboard is a parameter because the rows share them: R0 is loaded under 0,
  // R5 and R3 both under 1.
  auto s2r = [](uint64_t rd, const char* name, int64_t dst) {
    return row_t{"s2r_", {{{"Pg", "", ""}, 7}, {{"Pg@not", "", ""}, 0}, {{"Rd", "", ""}, rd}, {{"SRa", "", ""}, sreg(name)}},
                 {}, control(0, dst, 0xff)};
  };
  auto s2ur = [](uint64_t urd, const char* name) {
    return row_t{"s2ur_",
                 {{{"UPg", "", ""}, 7}, {{"UPg@not", "", ""}, 0}, {{"URd", "", ""}, urd}, {{"SRa", "", ""}, sreg(name)}},
                 {}, control(0, 0xff, 0xff)};
  };
  // Loads from constant bank 0 at a byte address. control(0) gives neither scoreboard modifier.
  auto uldc = [](uint64_t urd, uint64_t address) {
    return row_t{"uldc_const__RCR",
                 {{{"UPg", "", ""}, 7}, {{"UPg@not", "", ""}, 0}, {{"URd", "", ""}, urd},
                  {{"Sa", "c_first", "Sa_bank"}, 0}, {{"Sa", "c_second", "Sa_addr"}, address}},
                 {{{"Opcode", "", "", "sz"}, 4}}, control(0)};
  };
  // Computes URd = URa * URb + URc. Predicate 7 is the constant true one, so negating it feeds a
  // false carry in and the sum gets no extra one.
  auto uimad = [](uint64_t urd, uint64_t ura, uint64_t urb, uint64_t urc, uint64_t wait) {
    return row_t{"uimad_x__URURUR_URURUR",
                 {{{"UPg", "", ""}, 7}, {{"UPg@not", "", ""}, 0}, {{"URd", "", ""}, urd}, {{"URa", "", ""}, ura},
                  {{"URb", "", ""}, urb}, {{"URc", "", ""}, urc}, {{"UPp", "", ""}, 7}, {{"UPp@not", "", ""}, 1},
                  {{"URc@invert", "", ""}, 0}},
                 {{{"Opcode", "", "", "fmt"}, 1}, {{"Opcode", "", "", "X"}, 0}}, control(wait)};
  };
  // The same multiply-add on general registers, with the multiplier taken from a uniform register:
  // Rd = Ra * URb + Rc.
  auto imad = [](uint64_t rd, uint64_t ra, uint64_t urb, uint64_t rc, uint64_t wait) {
    return row_t{"imad_x__RUR_RUR",
                 {{{"Pg", "", ""}, 7}, {{"Pg@not", "", ""}, 0}, {{"Rd", "", ""}, rd}, {{"Ra", "", ""}, ra},
                  {{"URb", "", ""}, urb}, {{"Rc", "", ""}, rc}, {{"Pp", "", ""}, 7}, {{"Pp@not", "", ""}, 1},
                  {{"Rc@invert", "", ""}, 0}},
                 {{{"Opcode", "", "", "fmt"}, 1}, {{"Opcode", "", "", "X"}, 0}, {{"Ra", "", "", "reuse_src_a"}, 0},
                  {{"Rc", "", "", "reuse_src_c"}, 0}},
                 control(wait)};
  };
  // Base register 0xff is RZ, which reads as zero, so the address is the offset 8 alone. This
  // brings the block's z size into R7 under scoreboard 0.
  row_t ldc{"ldc__RaNonRZ",
            {{{"Pg", "", ""}, 7}, {{"Pg@not", "", ""}, 0}, {{"Rd", "", ""}, 7}, {{"Sa", "c_first", "Sa_bank"}, 0},
             {{"Sa", "c_second", "Ra"}, 0xff}, {{"Sa", "c_second", "Ra_offset"}, 8}},
            {{{"Opcode", "", "", "sz"}, 4}, {{"Opcode", "", "", "ad"}, 0}}, control(0, 0, 0xff)};
  // The first eleven rows load the inputs and the last five fold them, so their order matters. UR4
  // becomes ctaid.z * grid.y + ctaid.y, then UR4 * grid.x + ctaid.x, the linear block index. R0
  // starts as tid.z and becomes block.z * UR4 + R0, then R0 * block.y + tid.y, then R0 * block.x +
  // tid.x. UR4 and R0 are both input and accumulator, so swapping two of these rows changes the
  // result.
  return {s2ur(4, "SR_CTAID.Y"), s2r(0, "SR_TID.Z", 0), uldc(6, 0xc),  uldc(8, 0x10),
          uldc(9, 0x0),          s2r(5, "SR_TID.Y", 1), uldc(10, 0x4), s2ur(7, "SR_CTAID.Z"),
          s2r(3, "SR_TID.X", 1), s2ur(5, "SR_CTAID.X"), ldc,           uimad(4, 7, 8, 4, 0x4),
          uimad(4, 4, 6, 5, 0x10), imad(0, 7, 4, 0, 0x1), imad(0, 0, 10, 5, 0x2), imad(0, 0, 9, 3, 0x8)};
}

// Both tests read the sequence from decoded, which comes from the encoded words, so a field lost
// in encoding would show up in them.
class References : public testing::Test {
 protected:
  // The null check has to come first, since building the rows already looks up special registers
  // in the set.
  void SetUp() override {
    ASSERT_NE(sm90_set(), nullptr);
    for (const row_t& row : specified_rows()) {
      PVInstruction* built = nullptr;
      pv_retval_t retval = sm90_set()->create_instruction(row.cls, row.operands, {}, row.constraints, {}, row.modifiers, built);
      // Ownership is taken before the assertion, so an instruction returned along with a failure
      // is still freed.
      owned.emplace_back(built);
      ASSERT_EQ(retval, PV_SUCCESS) << row.cls;
    }
    for (auto& instruction : owned) built.push_back(instruction.get());
    decoded = redecode(built, keep);
  }
  // These own what the raw pointers in built and decoded refer to, and must live as long as those
  // lists are used.
  std::vector<std::unique_ptr<PVInstruction>> owned, keep;
  std::vector<PVInstruction*> built, decoded;
};

TEST_F(References, MachineComputesTheGlobalThreadIndex) {
  pv_test::launch_shape_t shape;
  shape.grid[0] = 4, shape.grid[1] = 3, shape.grid[2] = 2;
  shape.block[0] = 8, shape.block[1] = 2, shape.block[2] = 2;
  struct case_t {
    std::array<uint32_t, 3> ctaid, tid;
    uint32_t expected;
  };
  const case_t cases[] = {
      {{0, 0, 0}, {0, 0, 0}, 0},
      {{1, 2, 1}, {5, 1, 1}, 701},  // B = (1*3+2)*4+1 = 21; ((21*2+1)*2+1)*8+5
      {{3, 2, 1}, {7, 1, 1}, 767},  // the last thread of the launch
  };
  for (const case_t& c : cases) {
    // A new machine for each case keeps registers of the previous thread from hiding a missing
    // write.
    pv_test::SnippetMachine machine(sm90_set());
    machine.set_thread(shape, c.ctaid, c.tid);
    machine.run(decoded);
    EXPECT_EQ(machine.r(0), c.expected) << c.ctaid[0] << "," << c.ctaid[1] << "," << c.ctaid[2];
  }
}

TEST_F(References, CheckerCatchesTheUnsetScoreboards) {
  std::vector<std::string> hazards = pv_test::check_snippet(decoded);
  // Searches for a fragment instead of a whole message, so the tests do not depend on the rest of
  // the wording.
  auto mentions = [&](const std::string& text) {
    for (const std::string& hazard : hazards) {
      if (hazard.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(mentions("variable-latency write without a scoreboard")) << testing::PrintToString(hazards);
  // Row 12 waits with mask 0x4, which is bit 2, and row 13 with 0x10, which is bit 4. The rows
  // name only 0 and 1 as scoreboards to set.
  EXPECT_TRUE(mentions("waits on scoreboard 2 that nothing set")) << testing::PrintToString(hazards);
  EXPECT_TRUE(mentions("waits on scoreboard 4 that nothing set")) << testing::PrintToString(hazards);
  // R7 of the constant load is read by row 14, which waits on scoreboard 0 ... set by row 2 and
  // the load alike; R3 and R5 share scoreboard 1 and are waited on by rows 15 and 16.
  EXPECT_FALSE(mentions("reads R7")) << testing::PrintToString(hazards);
}

TEST(HazardChecker, StoreSourcesAndLiveRegistersAndPredicates) {
  ASSERT_NE(set_with_limits(), nullptr);
  // STG R4 released on scoreboard 2; then R4 overwritten without waiting; a predicate written.
  PVInstruction* store = nullptr;
  const uint8_t stg32[16] = {0x86, 0x79, 0x00, 0x02, 0x05, 0x28, 0x00, 0x00, 0x04, 0x19, 0x10, 0x0c, 0x00, 0xe2, 0x0f, 0x00};
  ASSERT_EQ(sm90_set()->disassemble(stg32, store), PV_SUCCESS);
  std::unique_ptr<PVInstruction> store_owned(store);
  // Scoreboard 2 guards the store's source registers until they have been read, so a later write
  // to R4 must wait on it.
  ASSERT_EQ(store->set_modifier("src_rel_sb", 2), PV_SUCCESS);
  ASSERT_EQ(store->set_modifier("dst_wr_sb", 7), PV_SUCCESS);
  PVInstruction* add = nullptr;
  // Writes R4 and predicate P0 and reads R6 and UR4. No modifiers are passed, so nothing asks for
  // a wait on scoreboard 2.
  ASSERT_EQ(sm90_set()->create_instruction(
                "iadd_noimm__RUR_RUR",
                {{{"Pg", "", ""}, 7}, {{"Pu", "", ""}, 0}, {{"Rd", "", ""}, 4}, {{"Ra", "", ""}, 6}, {{"URb", "", ""}, 4}},
                {}, {}, {}, {}, add),
            PV_SUCCESS);
  std::unique_ptr<PVInstruction> add_owned(add);
  // Each item is an instruction, whether it was inserted, and the registers the kernel holds live
  // there. R6 is listed as live so that a checker confusing reads with writes would be caught.
  std::vector<pv_test::hazard_item_t> items = {{store, true, {}}, {add, true, {{"general", 6}, {"general", 4}}}};
  std::vector<std::string> hazards = pv_test::check_hazards(items);
  const std::string all = testing::PrintToString(hazards);
  EXPECT_NE(all.find("overwrites store source R4 before read scoreboard 2"), std::string::npos) << all;
  EXPECT_NE(all.find("writes R4 that the kernel holds live"), std::string::npos) << all;
  // The live set names no predicate, so this report does not depend on liveness.
  EXPECT_NE(all.find("writes predicate P0"), std::string::npos) << all;
  EXPECT_EQ(all.find("R6"), std::string::npos) << all;  // read, not written
}

// The checker knows the uniform registers: an inserted write to one the kernel holds live is
// reported, the upper half of a 64-bit constant load included.
TEST(HazardChecker, UniformRegistersHeldLive) {
  ASSERT_NE(set_with_limits(), nullptr);
  struct case_t {
    row_t row;
    pv_test::sass_reg_t live;
    const char* report;
  };
  const map_u s2ur_ur4 = {{{"UPg", "", ""}, 7}, {{"UPg@not", "", ""}, 0}, {{"URd", "", ""}, 4}, {{"SRa", "", ""}, sreg("SR_CTAID.X")}};
  const map_u uldc_ur4 = {{{"UPg", "", ""}, 7}, {{"UPg@not", "", ""}, 0}, {{"URd", "", ""}, 4},
                          {{"Sa", "c_first", "Sa_bank"}, 0}, {{"Sa", "c_second", "Sa_addr"}, 0x208}};
  // Both instructions name UR4 as destination. The second case holds only UR5 live, so its report
  // can come only from counting the second register of the 64-bit load.
  const case_t cases[] = {
      {{"s2ur_", s2ur_ur4, {}, control(0, 0, 0xff)}, {"uniform_general", 4}, "writes UR4 that the kernel holds live"},
      {{"uldc_const__RCR", uldc_ur4, {{{"Opcode", "", "", "sz"}, 5}}, control(0)},
       {"uniform_general", 5},
       "writes UR5 that the kernel holds live"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.report);
    PVInstruction* built = nullptr;
    ASSERT_EQ(sm90_set()->create_instruction(c.row.cls, c.row.operands, {}, c.row.constraints, {}, c.row.modifiers, built),
              PV_SUCCESS);
    std::unique_ptr<PVInstruction> owned(built);
    const std::string all = testing::PrintToString(pv_test::check_hazards({{built, true, {c.live}}}));
    EXPECT_NE(all.find(c.report), std::string::npos) << all;
    // Not live: nothing to report about the register.
    const std::string clean = testing::PrintToString(pv_test::check_hazards({{built, true, {}}}));
    // Only the liveness report has to be absent; other hazards of a lone instruction may still be
    // listed.
    EXPECT_EQ(clean.find("holds live"), std::string::npos) << clean;
  }
}

}  // namespace
