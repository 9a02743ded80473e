// The registers and predicates that memory, barrier and call forms read and write, as the
// analyses see them through a decoded kernel: the forms whose operands the reference prints only
// for some values (LDG's predicate output and input, SULD's predicate output, B2R.RESULT's
// predicate, CALL.ABS.NOINC's register pair with an address, ARRIVES' and CCTLT's address register,
// LDGSTS's shared-memory address, the texture instructions' second destination, the patch
// attributes' missing vertex).
// Each word is unguarded, so every write is a definition.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/kernel/register_access.h"
#include "sass_kernel_kit.h"

namespace {

using namespace sass_kernel_kit;

struct role_case_t {
  const char* word;       // as the reference prints it
  const char* reference;  // the reference's reading
  const char* reg_class;
  std::set<uint64_t> use;
  std::set<uint64_t> define;
};

const role_case_t k_cases[] = {
    {"0x0b2e2b1b4f84bb7f26ce4fdd5a8c7981", "LDG.E.EF.LTC256B.64.STRONG.SM P2, R140, [R90.64+0x26ce4f], !P0",
     "predicate", {0}, {2}},
    {"0x277fdd1cdc95a35d1873ce6e1bcd7981", "LDG.E.LTC64B.S8.CONSTANT.VC P2, R205, [R27.64+UR46+0x1873ce], !P2",
     "uniform_general", {46}, {}},
    {"0x0f85dca1dd572b0328518f1f4ada7f99", "SULD.D.BA.1D_BUFFER.NA.64.CONSTANT.SM P3, R218, [R74], UR15, 0x46",
     "predicate", {}, {3}},
    {"0xa68e47b595ed42430514690d82db731c", "B2R.RESULT R219, P6", "predicate", {}, {6}},
    {"0xa68e47b595ed42430514690d82db731c", "B2R.RESULT R219, P6", "general", {}, {219}},
    {"0x6ecfee8930f63479057d1aaffcdd7343", "CALL.ABS.NOINC P1, R252 -0x1cb86fa82e5508c", "general", {252, 253}, {}},
    {"0x6ecfee8930f63479057d1aaffcdd7343", "CALL.ABS.NOINC P1, R252 -0x1cb86fa82e5508c", "predicate", {1}, {}},
    {"0x88eff3e92ae49a0ce6b4a948512a79b0", "ARRIVES.LDGSTSBAR.64 [R81+UR12+-0x194b57]", "general", {81}, {}},
    {"0x16c7d5a596a7c4d8449ebb480d0a7391", "CCTLT.IVTH R72", "general", {72}, {}},
    {"0x0007e80009101d76020000000c037fae", "LDGSTS.E.BYPASS.LTC128B.128 [R3+0x2000], [R12.64], P2 (desc[UR54])",
     "general", {3, 12, 13}, {}},
    // The texture instructions write a second destination (bits 64-71), printed first.
    {"0x836fd5b0f1824447ef1fd65ff42e7b60", "TEX.B.LL.DC.EF P1, R71, R46, R244, R95, 0x1c, 0x1fd6, ARRAY_CUBE, 0x4",
     "general", {244, 95}, {71, 46}},
    {"0xab1cdcbbf7ee6597a926a1d35c167b6f", "TXQ.B.NODEP R151, R22, R92, TEX_HEADER_SAMPLER_POS, 0x4, 0x26a1, 0x5",
     "general", {92}, {151, 22}},
    // A patch attribute names no vertex: the reference prints the slot as no register (???N).
    {"0x80678635adfc15a68a77d082248f7521", "ALD.P.64 R143, a[UR36+-0x30], ???130", "general", {}, {143, 144}},
    {"0x4f7deb5a82a255670aecfdc18afb7322", "AST.P.64 a[R138+-0x303], R193, ???103", "general", {138, 193, 194}, {}},
};

TEST(SassKernelOperandRoles, MemoryBarrierAndCallFormsReadAndWriteWhatTheReferenceShows) {
  for (const role_case_t& c : k_cases) {
    SCOPED_TRACE(std::string(c.word) + ": " + c.reference + " (" + c.reg_class + ")");
    auto def = decode(sm90_kit::word_bytes(c.word));
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->list_instructions.size(), 1u);
    std::vector<uint64_t> use;
    std::vector<uint64_t> define;
    pv_register_use_define(*def->list_instructions.front(), c.reg_class, use, define);
    EXPECT_EQ(std::set<uint64_t>(use.begin(), use.end()), c.use);
    EXPECT_EQ(std::set<uint64_t>(define.begin(), define.end()), c.define);
  }
}

}  // namespace
