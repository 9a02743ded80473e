// Operands that name the first register of a wider value put every register it covers into the
// register sets: the data of 64- and 128-bit loads, stores and atomics, the 64-bit counter of
// CS2R, the doubles and 64-bit integers of conversions, and the fragments of warp and warpgroup matrix instructions. The kernels are nvcc's.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "sass_kernel_kit.h"

namespace {

using namespace sass_kernel_kit;

// Each kernel moves data of one width, so that the width of its accesses follows from its source.
const char* k_cover_source = R"(
extern "C" __global__ void k_copy128(float4* out, const float4* in) { out[threadIdx.x] = in[threadIdx.x]; }
extern "C" __global__ void k_copy64(double* out, const double* in) { out[threadIdx.x] = in[threadIdx.x]; }
extern "C" __global__ void k_shared128(float4* out, const float4* in) {
  __shared__ float4 tile[32];
  tile[threadIdx.x] = in[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] = tile[(threadIdx.x + 1) % 32];
}
extern "C" __global__ void k_atomic64(unsigned long long* c, unsigned long long* out) {
  out[threadIdx.x] = atomicAdd(c, 1ull);
}
extern "C" __global__ void k_cas64(unsigned long long* c, unsigned long long expected, unsigned long long value) {
  atomicCAS(c, expected, value);
}
extern "C" __global__ void k_clock(long long* out) { out[threadIdx.x] = clock64(); }
extern "C" __global__ void k_red(int* counts) { atomicAdd(&counts[threadIdx.x], 1); }
extern "C" __global__ void k_widen(double* out, const float* in) { out[threadIdx.x] = in[threadIdx.x]; }
extern "C" __global__ void k_narrow(float* out, const double* in) { out[threadIdx.x] = (float)in[threadIdx.x]; }
extern "C" __global__ void k_d2ll(long long* out, const double* in) { out[threadIdx.x] = (long long)in[threadIdx.x]; }
extern "C" __global__ void k_f2ll(long long* out, const float* in) { out[threadIdx.x] = (long long)in[threadIdx.x]; }
extern "C" __global__ void k_ll2d(double* out, const long long* in) { out[threadIdx.x] = (double)in[threadIdx.x]; }
extern "C" __global__ void k_i2d(double* out, const int* in) { out[threadIdx.x] = (double)in[threadIdx.x]; }
extern "C" __global__ void k_mma(float* out, const unsigned* a, const unsigned* b) {
  int l = threadIdx.x;
  float d[4] = {out[l], out[l + 32], out[l + 64], out[l + 96]};
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
               : "r"(a[l]), "r"(a[l + 32]), "r"(a[l + 64]), "r"(a[l + 96]), "r"(b[l]), "r"(b[l + 32]));
  int e[4] = {(int)d[0], (int)d[1], (int)d[2], (int)d[3]};
  asm volatile("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
               : "+r"(e[0]), "+r"(e[1]), "+r"(e[2]), "+r"(e[3])
               : "r"(a[l + 1]), "r"(a[l + 33]), "r"(a[l + 65]), "r"(a[l + 97]), "r"(b[l + 1]), "r"(b[l + 33]));
  for (int k = 0; k < 4; ++k) out[l + 32 * k] = d[k] + e[k];
}
)";

// One warpgroup MMA of m64n32k16 with FP32 accumulators: 16 registers a thread.
const char* k_wgmma_source = R"(
#include <cstdint>
extern "C" __global__ void k_wgmma(float* out, uint64_t desc_a, uint64_t desc_b, int scale) {
  float d[16];
  for (int k = 0; k < 16; ++k) d[k] = out[threadIdx.x + 128 * k];
  asm volatile("wgmma.fence.sync.aligned;");
  asm volatile("{\n.reg .pred p;\nsetp.ne.b32 p, %18, 0;\n"
      "wgmma.mma_async.sync.aligned.m64n32k16.f32.f16.f16 "
      "{%0,%1,%2,%3,%4,%5,%6,%7,%8,%9,%10,%11,%12,%13,%14,%15}, %16, %17, p, 1, 1, 0, 0;\n}\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3]), "+f"(d[4]), "+f"(d[5]), "+f"(d[6]), "+f"(d[7]),
        "+f"(d[8]), "+f"(d[9]), "+f"(d[10]), "+f"(d[11]), "+f"(d[12]), "+f"(d[13]), "+f"(d[14]), "+f"(d[15])
      : "l"(desc_a), "l"(desc_b), "r"(scale));
  asm volatile("wgmma.commit_group.sync.aligned;");
  asm volatile("wgmma.wait_group.sync.aligned 0;");
  for (int k = 0; k < 16; ++k) out[threadIdx.x + 128 * k] = d[k];
}
)";

// In kernel `kernel`, every instruction whose readable name is readable_name (with or without
// modifiers: "LDG" stands for "LDG.e") has each operand of `operands`
// (that is not RZ) cover exactly `span` registers from the one it names.
struct cover_case_t {
  const char* kernel;
  const char* readable_name;
  std::vector<const char*> operands;
  uint64_t span;
};

// The registers of an operand and of those the decoder or the kernel definition added for it;
// for a memory operand (or a memory descriptor's), the general registers of its address.
std::set<uint64_t> covered_registers(const PVInstruction* instruction, const std::string& operand) {
  std::set<uint64_t> values;
  for (const auto& [name, value] : instruction->map_operands) {
    if (name != operand && name.rfind(operand + "_extend_", 0) != 0) continue;
    const auto* sass = static_cast<const PVOperand_SASS*>(value);
    const std::string& kind = sass->get_def()->type;
    if (kind != "mem" && kind != "DESC") {
      values.insert(value->value.u64);
      continue;
    }
    for (const PVOperand_SASS* member : kind == "mem" ? sass->mem_operands : sass->desc_second_operands) {
      const std::string& type = member->get_def()->type;
      if (type.find("Register") != std::string::npos && type.find("Uniform") == std::string::npos) {
        values.insert(member->value.u64);
      }
    }
  }
  return values;
}

void expect_cover(const std::vector<uint8_t>& cubin, const std::vector<cover_case_t>& cases) {
  for (const cover_case_t& expected : cases) {
    SCOPED_TRACE(std::string(expected.kernel) + " " + expected.readable_name);
    size_t matched = 0;
    for (const auto& section : sm90_kit::text_sections(cubin)) {
      if (section.name != std::string(".text.") + expected.kernel) continue;
      auto def = decode(section.bytes, section.name);
      ASSERT_NE(def, nullptr);
      for (PVInstruction* instruction : def->list_instructions) {
        const std::string& readable = instruction->get_def()->readable_name;
        if (readable.substr(0, readable.find('.')) != expected.readable_name) continue;
        ++matched;
        const std::set<uint64_t> general = registers_of(instruction, "general");
        for (const char* operand : expected.operands) {
          ASSERT_TRUE(instruction->map_operands.count(operand)) << operand;
          const std::set<uint64_t> covered = covered_registers(instruction, operand);
          ASSERT_FALSE(covered.empty()) << operand;
          const uint64_t first = *covered.begin();
          if (first == 255) continue;  // RZ stands for zeros, whatever the width
          std::set<uint64_t> range;
          for (uint64_t reg = first; reg < first + expected.span; ++reg) range.insert(reg);
          EXPECT_EQ(covered, range) << operand;
          for (uint64_t reg : range) EXPECT_TRUE(general.count(reg)) << "R" << reg << " of " << operand;
        }
      }
    }
    EXPECT_GT(matched, 0u);
  }
}

TEST(SassKernelRegisterCover, AccessesAndWarpMatricesCoverTheirWidth) {
  const std::vector<uint8_t> cubin =
      pv_test::read_file(pv_test::compile_cuda(k_cover_source, {"-cubin", "-arch=sm_90", "-O3"}, ".cubin"));
  expect_cover(cubin, {
                          {"k_copy128", "LDG", {"Rd"}, 4},
                          {"k_copy128", "STG", {"Rb"}, 4},
                          {"k_copy64", "LDG", {"Rd"}, 2},
                          {"k_copy64", "STG", {"Rb"}, 2},
                          {"k_shared128", "LDS", {"Rd"}, 4},
                          {"k_shared128", "STS", {"Rb"}, 4},
                          {"k_atomic64", "ATOMG", {"Rd", "Rb"}, 2},
                          {"k_cas64", "ATOMG", {"Rb", "Rc"}, 2},
                          {"k_clock", "CS2R", {"Rd"}, 2},
                          {"k_red", "REDG", {"memoryDescriptor"}, 2},  // a 64-bit address
                          // Conversions: the double's side is a pair, the float's one register.
                          {"k_widen", "F2F", {"Rd"}, 2},
                          {"k_widen", "F2F", {"Rb"}, 1},
                          {"k_narrow", "F2F", {"Rd"}, 1},
                          {"k_narrow", "F2F", {"Rb"}, 2},
                          {"k_d2ll", "F2I", {"Rd", "Rb"}, 2},
                          {"k_f2ll", "F2I", {"Rd"}, 2},
                          {"k_f2ll", "F2I", {"Rb"}, 1},
                          {"k_ll2d", "I2F", {"Rd", "Rb"}, 2},
                          {"k_i2d", "I2F", {"Rd"}, 2},
                          {"k_i2d", "I2F", {"Rb"}, 1},
                          {"k_mma", "HMMA", {"Rd", "Ra", "Rc"}, 4},
                          {"k_mma", "HMMA", {"Rb"}, 2},
                          {"k_mma", "IMMA", {"Rd", "Ra", "Rc"}, 4},
                          {"k_mma", "IMMA", {"Rb"}, 2},
                      });
}

// Words of forms no compiled kernel here holds, with the reference's reading of each: the width
// of each operand follows from the modifiers the word prints, never from the form its class was
// first read from (st_e_64 takes ST.U8 too, ldsm_16_m88_4 LDSM.16.M88.2), and a .U32 address is one
// register whatever the .E bit says.
struct word_cover_t {
  const char* word;
  const char* reference;
  std::vector<std::pair<const char*, uint64_t>> spans;  // operand, registers it covers
};

TEST(SassKernelRegisterCover, WordsCoverTheWidthTheirModifiersPrint) {
  const std::vector<word_cover_t> cases = {
      {"0x339a53ec7b050b76c4c615cb452b5981", "@P5 LDG.E.EF.LTC256B.64.MMIO.GPU P2, R43, [R69.U32+UR11+-0x3b39eb], P1",
       {{"Rd", 2}, {"Sa", 1}}},
      {"0xb209aae807fe1de335407e0050393381", "@P3 LDG.E.INVALID7.LTC128B.128 R57, [R80+0x35407e], P4",
       {{"Rd", 4}, {"Sa", 2}}},
      {"0x0269dc85837e22d17f27a7393e255381", "@P5 LDG.INVALID7.LTC64B.S8.CONSTANT.PRIVATE R37, [R62+0x7f27a7], P6",
       {{"Rd", 1}, {"Sa", 1}}},
      {"0xe5ffe560a46d0160c1585d004601e385", "@!P6 ST.E.INVALID6.U8.MMIO.GPU [R70+-0x3ea7a300], R96",
       {{"Rc", 1}, {"Sa", 2}}},
      {"0xb0b4eb3ba7cd04153a42cde0d271b3a9", "@!P3 ATOMG.CAS.EU.64.MMIO.GPU P6, R113, [R210+0x3a42cd], R224, R21",
       {{"Rd", 2}, {"Rb", 2}, {"Rc", 2}, {"Sa", 1}}},
      {"0xee3a6206bd1a01db93f8796beb46383b", "@P3 LDSM.16.M88.2 R70, [R235+UR43+-0x6c0787]", {{"Rd", 2}}},
      {"0x0aa19483bc63fdc42e7155d208c629a3", "@P2 ATOMG.E.ADD.INVALID6.F32x4.RN.CONSTANT.GPU P1, R198, [R8.64+0x2e7155], R210",
       {{"Rd", 4}, {"Rb", 4}, {"memoryDescriptor", 2}}},
      {"0x725df7aced5e8392e6332d7ce00269a6", "@P6 REDG.E.MIN.NA.F16x4.RN.STRONG.SM.PRIVATE [R224.64+-0x19ccd3], R124",
       {{"Rb", 2}}},
      {"0x206d2e441c2ead72612f96e4be64cdbd", "@!P4 STAS.128.???2.???1 [R190.64+UR50+0x612f96], R228", {{"Rb", 4}}},
      {"0xb1725ec500821ac26c61adbf668c1799", "@P1 SULD.D.2D.EF.64 P1, R140, [R102], 0x11, 0x2d, 0x86", {{"Rd", 2}}},
      {"0xc3e7e4b1b0d8ecd0a2a43953ca9da79d", "@!P2 SUST.D.3D.NA.128.STRONG.GPU.IGN [R202], R83, 0xa, 0x39, 0x90",
       {{"Rb", 4}}},
      {"0xd7e4ed38162bc5cbc130d2a432758394",
       "@!P0 SUATOM.D.BA.INVALID6.INVALID12.EL.U64.CONSTANT.VC.PRIVATE.IGN P5, R117, [R50], R164, R203",
       {{"Rd", 2}, {"Rb", 2}, {"Rc", 1}}},
      {"0xb6a8da3ba80508e56be4681b5270e521", "@!P6 ALD.96 R112, a[UR18+-0x398], R27", {{"Rd", 3}, {"Rb", 1}}},
      {"0xa339f6febac747a592b65617f6735522", "@P5 AST.64 a[UR54+-0x1aa], R23, R165", {{"Rb", 2}, {"Rc", 1}}},
  };
  for (const word_cover_t& expected : cases) {
    SCOPED_TRACE(std::string(expected.word) + ": " + expected.reference);
    auto def = decode(sm90_kit::word_bytes(expected.word));
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->list_instructions.size(), 1u);
    const PVInstruction* instruction = def->list_instructions.front();
    const std::set<uint64_t> general = registers_of(instruction, "general");
    for (const auto& [operand, span] : expected.spans) {
      const std::set<uint64_t> covered = covered_registers(instruction, operand);
      ASSERT_FALSE(covered.empty()) << operand;
      std::set<uint64_t> range;
      for (uint64_t reg = *covered.begin(); reg < *covered.begin() + span; ++reg) range.insert(reg);
      EXPECT_EQ(covered, range) << operand;
      for (uint64_t reg : range) EXPECT_TRUE(general.count(reg)) << "R" << reg << " of " << operand;
    }
  }
}

TEST(SassKernelRegisterCover, WarpgroupAccumulatorsCoverTheirWidthAndStayLive) {
  const std::vector<uint8_t> cubin =
      pv_test::read_file(pv_test::compile_cuda(k_wgmma_source, {"-cubin", "-arch=sm_90a", "-O3"}, ".cubin"));
  expect_cover(cubin, {{"k_wgmma", "HGMMA", {"Rd", "Rc"}, 16}});

  // The accumulators the HGMMA reads are live into it, all sixteen of them.
  const auto sections = sm90_kit::text_sections(cubin);
  ASSERT_EQ(sections.size(), 1u);
  auto def = decode(sections[0].bytes, sections[0].name);
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
  ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  size_t nb_hgmma = 0;
  for (PVInstruction* instruction : def->list_instructions) {
    if (instruction->get_def()->readable_name != "HGMMA") continue;
    ++nb_hgmma;
    const uint64_t first = instruction->map_operands.at("Rc")->value.u64;
    if (first == 255) continue;
    const auto live = live_registers(*def, instruction, "general");
    for (uint64_t reg = first; reg < first + 16; ++reg) EXPECT_TRUE(live.count(reg)) << "R" << reg;
  }
  EXPECT_GT(nb_hgmma, 0u);
}

}  // namespace
