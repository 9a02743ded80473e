// The register-operation traces and the kernel's register index sets name every register that an
// instruction's JSON names: the members of memory addresses, constant-bank indexes and matrix
// descriptors, and each register of a covered range, with the access its definition gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "sass_kernel_kit.h"
#include "support/library_cubins.h"

namespace {

using namespace sass_kernel_kit;

// Memory of every kind, with 64-bit addresses, and a constant bank indexed by a register.
const char* const k_memory_source = R"(
__constant__ float table[64];
extern "C" __global__ void k_memory(float* out, const float* in, const double* d, int n) {
  __shared__ float tile[256];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = in[i];
  __syncthreads();
  float v = tile[(threadIdx.x + 7) & 255];
  out[i] = v + (float)d[i];
  atomicAdd(out + n, v);
}
extern "C" __global__ void k_constant(float* out, const int* index) {
  out[threadIdx.x] = table[index[threadIdx.x] & 63] * table[(index[threadIdx.x] + 5) & 63];
}
)";

// Warp and warpgroup matrix words: an HMMA, an HGMMA and a BGMMA with their descriptors.
const char* const k_matrix_source = R"(
#include <cstdint>
extern "C" __global__ void k_mma(float* out, const unsigned* a, const unsigned* b) {
  int l = threadIdx.x;
  float d[4] = {out[l], out[l + 32], out[l + 64], out[l + 96]};
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
               : "r"(a[l]), "r"(a[l + 32]), "r"(a[l + 64]), "r"(a[l + 96]), "r"(b[l]), "r"(b[l + 32]));
  for (int k = 0; k < 4; ++k) out[l + 32 * k] = d[k];
}
extern "C" __global__ void k_wgmma(float* out, int* bits, uint64_t desc_a, uint64_t desc_b) {
  float d[8];
  for (int k = 0; k < 8; ++k) d[k] = out[threadIdx.x + 128 * k];
  int e[4] = {0, 0, 0, 0};
  asm volatile("wgmma.fence.sync.aligned;");
  asm volatile("wgmma.mma_async.sync.aligned.m64n16k16.f32.f16.f16 {%0,%1,%2,%3,%4,%5,%6,%7}, %8, %9, 1, 1, 1, 0, 0;"
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3]), "+f"(d[4]), "+f"(d[5]), "+f"(d[6]), "+f"(d[7])
               : "l"(desc_a), "l"(desc_b));
  asm volatile("wgmma.mma_async.sync.aligned.m64n8k256.s32.b1.b1.and.popc {%0,%1,%2,%3}, %4, %5, 1;"
               : "+r"(e[0]), "+r"(e[1]), "+r"(e[2]), "+r"(e[3]) : "l"(desc_b), "l"(desc_a));
  asm volatile("wgmma.commit_group.sync.aligned;");
  asm volatile("wgmma.wait_group.sync.aligned 0;");
  for (int k = 0; k < 8; ++k) out[threadIdx.x + 128 * k] = d[k];
  for (int k = 0; k < 4; ++k) bits[threadIdx.x + 128 * k] = e[k];
}
)";

// The source is read from the test tree at run time, so PV_TEST_SOURCE_DIR has to point at a
// directory that holds fixtures/calls/tables.cu.
std::string calls_fixture() {
  return pv_test::read_text(std::filesystem::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls" / "tables.cu");
}

using access_t = std::tuple<std::string, uint64_t, std::string>;  // class, register, access text

// The registers of a class type among the operands of an instruction's JSON, members included.
void json_registers(const nlohmann::json& operands, std::multiset<std::pair<std::string, uint64_t>>& out) {
  // The output is a multiset, so a register named by two operands of one instruction is counted
  // twice; the trace comparison relies on these counts.
  for (const nlohmann::json& operand : operands) {
    const int index = pv_sass_register_class_index_of_type(operand.value("type", ""));
    const nlohmann::json& value = operand["value"];
    // A negative index means that the type is no register class. Values that are not strings
    // starting with 0x are passed over, which also keeps std::stoull from throwing on text it
    // cannot parse.
    if (index >= 0 && value.is_string() && value.get<std::string>().rfind("0x", 0) == 0) {
      out.emplace(kPvSassRegisterClasses[index].name, std::stoull(value.get<std::string>(), nullptr, 16));
    }
    // The descent does not depend on the test above: a composite operand is no register itself,
    // but its members may be.
    if (operand.contains("list_suboperands")) json_registers(operand["list_suboperands"], out);
  }
}

// The same registers read off the operand objects, each with its definition's access text.
void object_registers(const PVOperand_SASS* operand, std::multiset<access_t>& out) {
  // This walk has to select the same registers as json_registers, since expect_whole_traces
  // demands that both give equal multisets. An operand without a definition has neither a class
  // nor an access text, so it ends the walk there, members included.
  const PVOperandDef* def = operand->get_def();
  if (def == nullptr) return;
  const int index = pv_sass_register_class_index_of_type(def->type);
  if (index >= 0 && operand->has_value) out.emplace(kPvSassRegisterClasses[index].name, operand->value.u64, def->optype);
  // Each entry of pv_sass_sublists holds a pointer to a member list of PVOperand_SASS, so one loop
  // reaches every kind of composite in that table. Null members are skipped before the recursion,
  // which dereferences its argument at once.
  for (const pv_sass_sublist_t& list : pv_sass_sublists) {
    for (const PVOperand_SASS* member : operand->*list.operand_list) {
      if (member != nullptr) object_registers(member, out);
    }
  }
}

// Every register that each instruction's JSON names is in the trace of its class at the
// instruction's pc, with the access text of its operand, as often as the instruction names it,
// and in the kernel's index set of the class.
void expect_whole_traces(const PVKernelDef_CUDA_SASS& def) {
  // The library's trace goes from register to a list of (pc, access) pairs. It is turned round
  // here so that each instruction can look up everything recorded at its own pc.
  std::map<uint64_t, std::multiset<access_t>> traced;  // by pc
  // The order of these four sets must match the class indexes that pv_sass_register_class_index
  // returns, because the last check of the function picks a set by that index. A class added to
  // the table needs its set added here too.
  const std::set<uint64_t>* indexes[] = {&def.set_general_reg_idx, &def.set_predicate_reg_idx,
                                         &def.set_uniform_general_reg_idx, &def.set_uniform_predicate_reg_idx};
  for (const pv_sass_register_class_t& reg_class : kPvSassRegisterClasses) {
    PVKernelDef::register_op_trace_t trace;
    ASSERT_EQ(def.get_register_op_trace(reg_class.name, trace), PV_SUCCESS);
    for (const auto& [id, accesses] : trace) {
      for (const auto& [pc, optype] : accesses) traced[pc].emplace(reg_class.name, id, optype);
    }
  }
  for (size_t i = 0; i < def.list_instructions.size(); ++i) {
    PVInstruction* instruction = def.list_instructions[i];
    // Every instruction word takes 16 bytes and the list is taken to start at pc 0 without gaps,
    // so the third instruction (i = 2) is looked up at pc 32.
    const uint64_t pc = i * 16;
    std::multiset<std::pair<std::string, uint64_t>> named;
    json_registers(instruction->serialize()["list_operands"], named);
    std::multiset<access_t> accesses;
    for (const auto& [name, operand] : instruction->map_operands) {
      if (operand != nullptr) object_registers(static_cast<const PVOperand_SASS*>(operand), accesses);
    }
    // The JSON reading carries no access text, so it is dropped from the object reading before the
    // two are compared. This step comes first because a member missed by the object walk would
    // otherwise never be looked for in the trace, and the test would pass without it.
    std::multiset<std::pair<std::string, uint64_t>> named_by_objects;
    for (const auto& [reg_class, id, optype] : accesses) named_by_objects.emplace(reg_class, id);
    ASSERT_EQ(named_by_objects, named) << "pc " << pc << ": " << instruction->str(true, true);
    const std::multiset<access_t>& at_pc = traced[pc];
    // The copy into a set visits each distinct access once, while the counts still come from the
    // multisets. An instruction that names R4 in two operands with the same access text needs at
    // least two such entries at its pc; extra entries in the trace are accepted.
    for (const access_t& access : std::set<access_t>(accesses.begin(), accesses.end())) {
      const auto& [reg_class, id, optype] = access;
      EXPECT_GE(at_pc.count(access), accesses.count(access))
          << reg_class << " " << id << " (" << optype << ") at pc " << pc << ": " << instruction->str(true, true);
      const int index = pv_sass_register_class_index(reg_class);
      EXPECT_TRUE(indexes[index]->count(id) != 0) << reg_class << " " << id << " at pc " << pc << " is in no index set";
    }
  }
}

TEST(SassKernelRegisterTrace, EveryRegisterAWordNamesIsTracedWithItsAccess) {
  struct case_t {
    const char* name;
    std::string source;
    const char* arch;
  };
  // The matrix source is built for sm_90a because the wgmma instructions exist only on that
  // target.
  const case_t cases[] = {
      {"memory and an indexed constant bank", k_memory_source, "-arch=sm_90"},
      {"warp and warpgroup matrices", k_matrix_source, "-arch=sm_90a"},
      {"calls through tables of device functions", calls_fixture(), "-arch=sm_90"},
  };
  size_t nb_instructions = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cubin =
        pv_test::read_file(pv_test::compile_cuda(c.source, {"-cubin", c.arch, "-O3"}, ".cubin"));
    for (const auto& section : sm90_kit::text_sections(cubin)) {
      SCOPED_TRACE(section.name);
      auto def = decode(section.bytes, section.name);
      ASSERT_NE(def, nullptr);
      // An ASSERT inside the helper only returns from the helper, so the wrapper is what stops the
      // test after a fatal failure.
      ASSERT_NO_FATAL_FAILURE(expect_whole_traces(*def));
      nb_instructions += def->list_instructions.size();
    }
  }
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins({"libcublas.so."}, 1, [&](pv_test::library_cubin_t& c) {
    for (const auto& section : sm90_kit::text_sections(c.bytes)) {
      SCOPED_TRACE(section.name);
      auto def = decode(section.bytes, section.name);
      ASSERT_NE(def, nullptr);
      ASSERT_NO_FATAL_FAILURE(expect_whole_traces(*def));
    }
  }));
  // Only the compiled sources add to this count, not the library's cubins, so it fails if no
  // instruction of those sources was ever checked.
  EXPECT_GT(nb_instructions, 0u);
}

// A descriptor quad names its first uniform register; one that starts near the top of the file
// covers the registers up to the last before URZ, as a pair does, and URZ alone covers nothing.
TEST(SassKernelRegisterTrace, DescriptorQuadsStopWhereTheUniformFileEnds) {
  const std::vector<uint8_t> cubin =
      pv_test::read_file(pv_test::compile_cuda(k_matrix_source, {"-cubin", "-arch=sm_90a", "-O3"}, ".cubin"));
  std::vector<uint8_t> word;
  for (const auto& section : sm90_kit::text_sections(cubin)) {
    // The guard keeps the first HGMMA found; later sections cannot replace it.
    if (word.empty()) word = find_word(section.bytes, "HGMMA");
  }
  ASSERT_EQ(word.size(), 16u);
  // The descriptor's composite operand and the name of its register.
  PVInstruction* decoded = nullptr;
  ASSERT_EQ(sm90_kit::sm90_set()->disassemble(word.data(), decoded), PV_SUCCESS);
  std::unique_ptr<PVInstruction> original(decoded);
  std::string composite, member;
  // The operand is recognised by its non-empty gmma_operands list rather than by a fixed name. The
  // front member is the register that the word itself encodes, and its definition's name is what
  // set_operand_unsigned needs below.
  for (const auto& [name, operand] : original->map_operands) {
    const auto* sass = static_cast<const PVOperand_SASS*>(operand);
    if (sass != nullptr && !sass->gmma_operands.empty()) {
      composite = name;
      member = sass->gmma_operands.front()->get_def()->name;
    }
  }
  ASSERT_FALSE(composite.empty());
  const uint64_t urz = kPvSassUniformGeneral.valueless;
  struct case_t {
    uint64_t first;
    std::vector<uint64_t> covered;
  };
  // A quad from 60 would run to 63, but the expected list stops at 62, the last register before
  // URZ; from 62 only the first register is left. URZ itself still appears as the named register,
  // with nothing added after it.
  const case_t cases[] = {
      {4, {4, 5, 6, 7}}, {60, {60, 61, 62}}, {62, {62}}, {urz, {urz}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("UR" + std::to_string(c.first));
    // Each case decodes the compiled word afresh, so its edit never builds on the one before. The
    // unique_ptr takes over the raw pointer that disassemble hands out.
    PVInstruction* shaped = nullptr;
    ASSERT_EQ(sm90_kit::sm90_set()->disassemble(word.data(), shaped), PV_SUCCESS);
    std::unique_ptr<PVInstruction> instruction(shaped);
    ASSERT_EQ(instruction->set_operand_unsigned(composite, "gmma", member, c.first), PV_SUCCESS);
    // The bytes kept from decoding are dropped so that the new word comes from the edited
    // operands. The same is done before the second encoding below.
    instruction->bytes.clear();
    std::vector<uint8_t> encoded;
    ASSERT_EQ(instruction->encode(encoded), PV_SUCCESS);
    // The edited word goes through decode() as a one-instruction kernel because the register trace
    // belongs to a kernel definition, not to a lone instruction.
    auto def = decode(encoded, "quad");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->list_instructions.size(), 1u);
    const auto* descriptor = static_cast<const PVOperand_SASS*>(def->list_instructions[0]->map_operands.at(composite));
    std::vector<uint64_t> covered;
    // A vector keeps order and repeats, so this checks that the named register comes first and
    // that none is added twice.
    for (const PVOperand_SASS* reg : descriptor->gmma_operands) covered.push_back(reg->value.u64);
    EXPECT_EQ(covered, c.covered) << def->list_instructions[0]->str(true, true);
    PVKernelDef::register_op_trace_t trace;
    ASSERT_EQ(def->get_register_op_trace("uniform_general", trace), PV_SUCCESS);
    std::set<uint64_t> traced;
    for (const auto& [id, accesses] : trace) traced.insert(id);
    // The comparison is exact in both directions: a register past the end of the file would fail
    // it just as a missing one would.
    EXPECT_EQ(traced, std::set<uint64_t>(c.covered.begin(), c.covered.end()));
    std::vector<uint8_t> again;
    def->list_instructions[0]->bytes.clear();
    // The operand list now holds up to three registers more than the word names, and encoding must
    // ignore them: for a quad from 4, registers 5 to 7 may not change a bit.
    ASSERT_EQ(def->list_instructions[0]->encode(again), PV_SUCCESS);
    EXPECT_EQ(again, encoded) << "the covered registers are no fields of the word";
  }
}

}  // namespace
