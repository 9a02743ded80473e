// The shipped PTX instruction table: every entry compiles and is filed, and the forms nvcc
// writes decode with their operands where the templates put them.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/model/instruction.h"
#include "ptx_kernel/ptx_kernel_env.h"

namespace {

// The shipped form table is checked from two sides. One test loads it into a set of its own and
// compares the number of definitions filed with the number of JSON entries. The other goes through
// the set registered under "9.0", decodes a list of literal statements and compares the operands
// and modifiers it finds by name. They share the table file and no other state, so either can run
// alone.
TEST(ShippedPtxTable, EveryEntryCompilesAndIsFiled) {
  std::ifstream file(pv_test::shipped_ptx_table());
  nlohmann::json entries = nlohmann::json::parse(file);
  ASSERT_TRUE(entries.is_array());
  PVInstructionSet_PTX set("9.0", 0);
  ASSERT_EQ(set.load_metadata_from_json_file(pv_test::shipped_ptx_table().string()), PV_SUCCESS);
  size_t filed = 0;
  for (const auto& [mnemonic, defs] : set.map_mnemonic_to_defs) {
    // The definitions are grouped by mnemonic, so the total is summed over the groups. An entry
    // dropped on loading leaves the sum short of the JSON array's size even when the load reports
    // success.
    filed += defs.size();
  }
  EXPECT_EQ(filed, entries.size());
}

// A row checks just the names it lists; further operands of the decoded statement go unchecked.
// The default on the last field lets rows without modifiers leave it out.
struct decode_case_t {
  const char* statement;
  // operand name -> expected text (and value, for numbers and offsets)
  std::vector<std::tuple<const char*, const char*, int64_t>> operands;
  // modifier name -> expected text
  std::vector<std::pair<const char*, const char*>> modifiers = {};
};

TEST(ShippedPtxTable, NvccFormsDecodeWithTheirOperands) {
  // Registration has to come first: at() on the next line throws when the map has no "9.0".
  pv_test::register_shipped_ptx_set();
  PVInstructionSet_PTX* set = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map().at("9.0");
  // The numbers are written out by hand, so a wrong base shows. 052 is octal, 5*8+2 = 42, and the
  // offset 010 is 8; read as decimal they would give 52 and 10 and fail.
  for (const decode_case_t& c : {
           decode_case_t{"call.uni (retval0), vprintf, ( param0, param1 );",
                         {{"ret", "retval0", 0}, {"func", "vprintf", 0}, {"params", "param0, param1", 0}}},
           decode_case_t{"call (retval0), %rd17, ( param0 ), prototype_7;",
                         {{"target", "%rd17", 0}, {"proto", "prototype_7", 0}}},
           decode_case_t{"call.uni __trap, ( );", {{"func", "__trap", 0}}},
           decode_case_t{"ld.global.nc.v2.f32 {%f1, %f2}, [%rd1+8];", {{"d1_", "%f2", 0}, {"a", "%rd1+8", 8}}},
           decode_case_t{"st.local.u32 [%rd2+-4], %r1;", {{"a", "%rd2+-4", -4}, {"b", "%r1", 0}}},
           decode_case_t{"mov.u64 %rd1, $str$1;", {{"a", "$str$1", 0}}},
           decode_case_t{"mov.u32 %r1, %tid.x;", {{"a", "%tid.x", 0}}},
           decode_case_t{"mov.b32 C, 0x3fb8aa3bU;", {{"a", "0x3fb8aa3bU", 0x3fb8aa3b}}},
           // Every notation of an integer is an immediate, never a label of value 0.
           decode_case_t{"mov.u32 %r1, 0b101010;", {{"a", "0b101010", 42}}},
           decode_case_t{"mov.u32 %r1, 42U;", {{"a", "42U", 42}}},
           decode_case_t{"mov.u32 %r1, 0x2AU;", {{"a", "0x2AU", 42}}},
           decode_case_t{"mov.u32 %r1, 052;", {{"a", "052", 42}}},
           decode_case_t{"ld.global.u32 %r1, [%rd1+010];", {{"a", "%rd1+010", 8}}},
           decode_case_t{"mapa.shared::cluster.u32 %r1, %r2, %r3;", {{"b", "%r3", 0}}, {{"space", "shared::cluster"}}},
           decode_case_t{"st.shared::cluster.u32 [%r1], %r2;", {{"b", "%r2", 0}}, {{"space", "shared::cluster"}}},
           decode_case_t{"st.shared.u32 [%r1], %r2;", {{"b", "%r2", 0}}, {{"space", "shared"}}},
           decode_case_t{"cvt.rna.tf32.f32 %r1, %f1;", {{"a", "%f1", 0}}, {{"rnd", "rna"}}},
           decode_case_t{"fma.rn.f32 %f1, %f2, 0f3F800000, %f3;", {{"b", "0f3F800000", 0}}},
           decode_case_t{"setp.lt.f16 __$temp3, %rs25, %rs29;", {{"p", "__$temp3", 0}}},
           decode_case_t{"shfl.sync.bfly.b32 %r23|%p2, %r15, %r22, %r21, %r20;", {{"p", "%p2", 0}}},
           decode_case_t{"tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd2, {%f5, %f6}];", {{"c1_", "%f6", 0}}},
           decode_case_t{"cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes [%r2], "
                         "[%rd1, {%r6, %r7}], [%r1];",
                         {{"t", "%rd1", 0}, {"mbar", "%r1", 0}}},
           decode_case_t{"wgmma.mma_async.sync.aligned.m64n8k16.f32.f16.f16 {%f1, %f2, %f3, %f4}, %rd1, %rd2, p, "
                         "1, 1, 0, 0;",
                         {{"d3_", "%f4", 0}, {"tb", "0", 0}}},
           decode_case_t{"@!%p1 bra.uni $L__BB0_2;", {{"target", "$L__BB0_2", 0}, {"predicate", "%p1", 0}}},
       }) {
    SCOPED_TRACE(c.statement);
    PVInstruction* decoded = nullptr;
    // No length is passed, just the pointer to the literal. A failure here ends the whole test, so
    // later rows are not tried.
    ASSERT_EQ(set->disassemble(reinterpret_cast<const uint8_t*>(c.statement), decoded), PV_SUCCESS);
    // Owning the instruction from here frees it on each pass, also when an ASSERT below returns
    // early.
    std::unique_ptr<PVInstruction> instruction(decoded);
    for (const auto& [name, text, value] : c.operands) {
      // The presence check guards the at() calls below, which throw on a missing name.
      ASSERT_EQ(instruction->map_operands.count(name), 1u) << name;
      EXPECT_EQ(instruction->map_operands.at(name)->name, text);
      // The value is compared for each listed operand, so a row whose operand is a register or
      // label must give 0. For [%rd2+-4] the text is "%rd2+-4" and the value -4.
      EXPECT_EQ(instruction->map_operands.at(name)->value.s64, value) << name;
    }
    for (const auto& [name, text] : c.modifiers) {
      ASSERT_EQ(instruction->map_modifiers.count(name), 1u) << name;
      EXPECT_EQ(instruction->map_modifiers.at(name)->name, text) << name;
    }
  }
}

}  // namespace
