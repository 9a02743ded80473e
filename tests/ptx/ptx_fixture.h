/*
 * Builds the table as JSON rows, each with a name, an asm template and its outs and ins operands,
 * mostly by looping over operations and types. Many rows share the same template and differ only
 * in operand types, so a decoder has to tell them apart by what the operands look like. The table,
 * the kernel source and the statement cutter depend on each other: what the compiler makes of the
 * kernels must be covered by the rows. Functions are inline or templates because several sources
 * include this header.
 */
#pragma once

// Fixtures of the PTX tests and the decode benchmark: a PTX instruction table of a few hundred
// instruction rows, in the style of a compiler back-end's instruction records, covering what
// nvcc writes for the sample kernels below; the kernels' CUDA source; and the cutting of PTX
// text into instruction statements. The table is not the shipped one.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv_test {

// One PTX type as the rows need it: the suffix written in the opcode, the operand type of a
// register holding it, and the operand type of an immediate. The members point to string literals,
// so copies are cheap and stay valid.
struct ptx_type_t {
  const char* suffix;
  const char* reg;
  const char* imm;
};

// The braces hold two pairs that start with a string, which nlohmann::json turns into an object,
// {"name": "a", "type": "B32"}, and not into an array.
inline nlohmann::json ptx_operand(const std::string& name, const std::string& type) {
  return nlohmann::json{{"name", name}, {"type", type}};
}

// Lists as vectors: a braced single json element would be copied rather than wrapped in an
// array by some compilers.
inline nlohmann::json ptx_entry(const std::string& name, const std::string& asm_text,
                                const std::vector<nlohmann::json>& outs, const std::vector<nlohmann::json>& ins) {
  // Both lists are created up front as arrays, so a row without operands, such as "ret;", still
  // has "outs": [] and "ins": []. Filling a default json value instead would leave null for an
  // empty list.
  nlohmann::json operands = nlohmann::json::object();
  operands["outs"] = nlohmann::json::array();
  operands["ins"] = nlohmann::json::array();
  for (const auto& operand : outs) operands["outs"].push_back(operand);
  for (const auto& operand : ins) operands["ins"].push_back(operand);
  nlohmann::json entry = nlohmann::json::object();
  entry["name"] = name;
  entry["asm"] = asm_text;
  entry["operands"] = std::move(operands);
  return entry;
}

inline nlohmann::json ptx_form_table_fixture() {
  using nlohmann::json;
  // Signed and unsigned types of one width share a register type, so s32 and u32 differ in the
  // opcode suffix alone.
  const std::vector<ptx_type_t> ints = {{"s16", "B16", "i16imm"}, {"u16", "B16", "i16imm"}, {"s32", "B32", "i32imm"},
                                        {"u32", "B32", "i32imm"}, {"s64", "B64", "i64imm"}, {"u64", "B64", "i64imm"}};
  // Untyped bit suffixes, used where the sign of the value makes no difference: logic operations,
  // left shifts and bit counting.
  const std::vector<ptx_type_t> bits = {{"b16", "B16", "i16imm"}, {"b32", "B32", "i32imm"}, {"b64", "B64", "i64imm"}};
  // Floats live in the same B32 and B64 registers as integers and only their immediates have types
  // of their own.
  const std::vector<ptx_type_t> floats = {{"f32", "B32", "f32imm"}, {"f64", "B64", "f64imm"}};
  // Types for loads, stores, moves and selects. The 8-bit ones use B16 registers, since no
  // narrower register type is used for values here.
  const std::vector<ptx_type_t> mem = {{"u8", "B16", "i16imm"},  {"s8", "B16", "i16imm"},  {"u16", "B16", "i16imm"},
                                       {"s16", "B16", "i16imm"}, {"u32", "B32", "i32imm"}, {"s32", "B32", "i32imm"},
                                       {"b32", "B32", "i32imm"}, {"u64", "B64", "i64imm"}, {"s64", "B64", "i64imm"},
                                       {"b64", "B64", "i64imm"}, {"f32", "B32", "f32imm"}, {"f64", "B64", "f64imm"}};
  json rows = json::array();

  // Adds two rows per type with identical text; only the type of b differs. For add and s32 these
  // are add_s32rr with b as B32 and add_s32ri with b as i32imm, so "add.s32 %r1, %r2, 5;" fits the
  // second and "add.s32 %r1, %r2, %r3;" the first. An immediate is accepted in b but not in a.
  auto binary = [&](const std::string& op, const std::vector<ptx_type_t>& types) {
    for (const auto& t : types) {
      std::string text = op + "." + t.suffix + " \t$dst, $a, $b;";
      rows.push_back(ptx_entry(op + "_" + t.suffix + "rr", text, {ptx_operand("dst", t.reg)},
                               {ptx_operand("a", t.reg), ptx_operand("b", t.reg)}));
      rows.push_back(ptx_entry(op + "_" + t.suffix + "ri", text, {ptx_operand("dst", t.reg)},
                               {ptx_operand("a", t.reg), ptx_operand("b", t.imm)}));
    }
  };
  // One row per type, with a register source only: a statement with an immediate source has no row
  // here.
  auto unary = [&](const std::string& op, const std::vector<ptx_type_t>& types) {
    for (const auto& t : types) {
      rows.push_back(ptx_entry(op + "_" + t.suffix, op + "." + t.suffix + " \t$dst, $src;", {ptx_operand("dst", t.reg)},
                               {ptx_operand("src", t.reg)}));
    }
  };

  // Eight operations, six types and two shapes give 96 rows. A dotted operation goes unchanged
  // into the row name as well, as in mul.lo_s32rr.
  for (const char* op : {"add", "sub", "mul.lo", "mul.hi", "min", "max", "div", "rem"}) binary(op, ints);
  for (const char* op : {"and", "or", "xor"}) binary(op, bits);
  // A rounding mode is plain template text here, not an operand, so "add" and "add.rn" need
  // separate rows.
  for (const char* op : {"add", "sub", "mul", "min", "max", "div.rn", "add.rn", "mul.rn"}) binary(op, floats);
  for (const char* op : {"shl", "shr"}) {
    // The comparison goes through std::string because op is a char pointer. A left shift gives the
    // same bits for signed and unsigned values and uses the bit types; a right shift depends on
    // the sign and needs the s and u suffixes.
    for (const auto& t : op == std::string("shl") ? bits : ints) {
      std::string text = std::string(op) + "." + t.suffix + " \t$dst, $a, $b;";
      // The shift count is 32 bits wide whatever is being shifted: shl.b64 takes a as B64 but b as
      // B32.
      rows.push_back(ptx_entry(std::string(op) + "_" + t.suffix + "rr", text, {ptx_operand("dst", t.reg)},
                               {ptx_operand("a", t.reg), ptx_operand("b", "B32")}));
      rows.push_back(ptx_entry(std::string(op) + "_" + t.suffix + "ri", text, {ptx_operand("dst", t.reg)},
                               {ptx_operand("a", t.reg), ptx_operand("b", "i32imm")}));
    }
  }
  // Pairs each source type with the register type of twice its width, 16 to 32 bits and 32 to 64.
  // The temporary vector lives until the loop ends, so the bound references stay valid.
  for (const auto& [narrow, wide] : std::vector<std::pair<ptx_type_t, const char*>>{
           {{"s16", "B16", "i16imm"}, "B32"}, {{"u16", "B16", "i16imm"}, "B32"},
           {{"s32", "B32", "i32imm"}, "B64"}, {{"u32", "B32", "i32imm"}, "B64"}}) {
    std::string text = std::string("mul.wide.") + narrow.suffix + " \t$dst, $a, $b;";
    rows.push_back(ptx_entry(std::string("MULWIDE_") + narrow.suffix + "rr", text, {ptx_operand("dst", wide)},
                             {ptx_operand("a", narrow.reg), ptx_operand("b", narrow.reg)}));
    // Traced for s32: "mul.wide.s32 %rd1, %r2, 4;" fits MULWIDE_s32ri, with dst as B64, a as B32
    // and b as i32imm. The immediate has the narrow type, like the source it replaces.
    rows.push_back(ptx_entry(std::string("MULWIDE_") + narrow.suffix + "ri", text, {ptx_operand("dst", wide)},
                             {ptx_operand("a", narrow.reg), ptx_operand("b", narrow.imm)}));
  }
  // Three shapes per type: all registers, immediate in b, immediate in c. No row takes immediates
  // in both b and c.
  for (const auto& t : ints) {
    std::string text = std::string("mad.lo.") + t.suffix + " \t$dst, $a, $b, $c;";
    rows.push_back(ptx_entry(std::string("MAD_") + t.suffix + "rrr", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.reg), ptx_operand("c", t.reg)}));
    rows.push_back(ptx_entry(std::string("MAD_") + t.suffix + "rir", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.imm), ptx_operand("c", t.reg)}));
    rows.push_back(ptx_entry(std::string("MAD_") + t.suffix + "rri", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.reg), ptx_operand("c", t.imm)}));
  }
  for (const auto& t : floats) {
    std::string text = std::string("fma.rn.") + t.suffix + " \t$dst, $a, $b, $c;";
    rows.push_back(ptx_entry(std::string("FMA_") + t.suffix + "rrr", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.reg), ptx_operand("c", t.reg)}));
    // For fma the immediate is accepted in c only, so a constant factor has to be in a register to
    // match.
    rows.push_back(ptx_entry(std::string("FMA_") + t.suffix + "rri", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.reg), ptx_operand("c", t.imm)}));
  }
  // The comma operator runs both calls in the one-statement loop body; splitting them into two
  // statements would need braces.
  for (const char* op : {"neg", "abs"}) unary(op, ints), unary(op, floats);
  for (const char* op : {"not", "cnot", "popc", "clz", "brev"}) unary(op, bits);
  for (const char* op : {"sqrt.rn", "rcp.rn", "ex2.approx", "lg2.approx", "rsqrt.approx", "sin.approx", "cos.approx"}) {
    unary(op, floats);
  }

  // Comparisons, selection, moves and conversions.
  for (const auto& t : ints) {
    // The name before the colon must be that of an operand in the row, here cmp of type CmpMode;
    // the word after it picks the variant of that modifier. One row thus covers the integer
    // comparisons of a type, where literal text would need a row for each. The result goes to a B1
    // predicate register whatever the compared type is.
    std::string text = std::string("setp.${cmp:ICmp}.") + t.suffix + " \t$dst, $a, $b;";
    rows.push_back(ptx_entry(std::string("SETP_") + t.suffix + "rr", text, {ptx_operand("dst", "B1")},
                             {ptx_operand("cmp", "CmpMode"), ptx_operand("a", t.reg), ptx_operand("b", t.reg)}));
    rows.push_back(ptx_entry(std::string("SETP_") + t.suffix + "ri", text, {ptx_operand("dst", "B1")},
                             {ptx_operand("cmp", "CmpMode"), ptx_operand("a", t.reg), ptx_operand("b", t.imm)}));
  }
  for (const auto& t : floats) {
    // Same layout as the integer rows, but with the FCmp variant of CmpMode.
    std::string text = std::string("setp.${cmp:FCmp}.") + t.suffix + " \t$dst, $a, $b;";
    rows.push_back(ptx_entry(std::string("SETP_") + t.suffix + "rr", text, {ptx_operand("dst", "B1")},
                             {ptx_operand("cmp", "CmpMode"), ptx_operand("a", t.reg), ptx_operand("b", t.reg)}));
    rows.push_back(ptx_entry(std::string("SETP_") + t.suffix + "ri", text, {ptx_operand("dst", "B1")},
                             {ptx_operand("cmp", "CmpMode"), ptx_operand("a", t.reg), ptx_operand("b", t.imm)}));
  }
  for (const auto& t : mem) {
    // The selecting predicate p comes last and is always B1. The value operands are both registers
    // or both immediates; a mix has no row.
    std::string text = std::string("selp.") + t.suffix + " \t$dst, $a, $b, $p;";
    rows.push_back(ptx_entry(std::string("SELP_") + t.suffix + "rr", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.reg), ptx_operand("b", t.reg), ptx_operand("p", "B1")}));
    rows.push_back(ptx_entry(std::string("SELP_") + t.suffix + "ii", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("a", t.imm), ptx_operand("b", t.imm), ptx_operand("p", "B1")}));
  }
  for (const auto& t : mem) {
    std::string text = std::string("mov.") + t.suffix + " \t$dst, $src;";
    rows.push_back(ptx_entry(std::string("MOV_") + t.suffix + "r", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("src", t.reg)}));
    rows.push_back(ptx_entry(std::string("MOV_") + t.suffix + "i", text, {ptx_operand("dst", t.reg)},
                             {ptx_operand("src", t.imm)}));
  }
  // Has the same text as MOV_u32r and MOV_u32i from the loop above. Only the type of src separates
  // them: %ctaid.x is a special register and not a B32 one.
  rows.push_back(ptx_entry("MOV_special", "mov.u32 \t$dst, $src;", {ptx_operand("dst", "B32")},
                           {ptx_operand("src", "SpecialRegs")}));
  // Shares its opcode with the mov.u64 rows above, but takes a symbol's address as the source.
  rows.push_back(ptx_entry("MOV_sym", "mov.u64 \t$dst, $sym;", {ptx_operand("dst", "B64")},
                           {ptx_operand("sym", "ADDR_base")}));
  // PTX writes a register pair in single braces, {%r1, %r2}; templates in this table double them,
  // apart from the ${...} of a placeholder.
  rows.push_back(ptx_entry("V2I32toI64", "mov.b64 \t$d, {{$s1, $s2}};", {ptx_operand("d", "B64")},
                           {ptx_operand("s1", "B32"), ptx_operand("s2", "B32")}));
  // The reverse direction under the same opcode: the braces are now on the destination side, so
  // the row has two outs and one in.
  rows.push_back(ptx_entry("I64toV2I32", "mov.b64 \t{{$d1, $d2}}, $s;",
                           {ptx_operand("d1", "B32"), ptx_operand("d2", "B32")}, {ptx_operand("s", "B64")}));
  // Seven targets by seven sources give 49 rows, including same-type pairs such as u32 from u32.
  for (const char* to : {"u64", "s64", "u32", "s32", "u16", "f32", "f64"}) {
    for (const char* from : {"u64", "s64", "u32", "s32", "u16", "f32", "f64"}) {
      // The register type is read off the type name: one containing "64" gives B64, u16 gives B16,
      // and the rest, u32, s32 and f32, give B32. A new 8-bit or other 16-bit type would fall into
      // B32 unless this is extended.
      std::string to_reg = std::string(to).find("64") != std::string::npos ? "B64"
                           : std::string(to) == "u16"                      ? "B16"
                                                                            : "B32";
      std::string from_reg = std::string(from).find("64") != std::string::npos ? "B64"
                             : std::string(from) == "u16"                      ? "B16"
                                                                                : "B32";
      // No dot is written before ${mode:base}, so a modifier has to bring its own, as ".sat" does.
      // That way a plain cvt.u64.u32 leaves no stray dot behind. The mode is listed in ins
      // although it is written inside the opcode.
      rows.push_back(ptx_entry(std::string("CVT_") + to + "_" + from,
                               std::string("cvt${mode:base}.") + to + "." + from + " \t$dst, $src;",
                               {ptx_operand("dst", to_reg)}, {ptx_operand("mode", "CvtMode"), ptx_operand("src", from_reg)}));
    }
  }
  // Two directions per memory space: "cvta.to.global" turns a generic address into a global one
  // and "cvta.global" turns it back. Both sides are 64-bit addresses.
  for (const char* space : {"global", "shared", "local", "const"}) {
    rows.push_back(ptx_entry(std::string("cvta_to_") + space, std::string("cvta.to.") + space + ".u64 \t$dst, $src;",
                             {ptx_operand("dst", "B64")}, {ptx_operand("src", "B64")}));
    rows.push_back(ptx_entry(std::string("cvta_") + space, std::string("cvta.") + space + ".u64 \t$dst, $src;",
                             {ptx_operand("dst", "B64")}, {ptx_operand("src", "B64")}));
  }

  // Memory.
  for (const char* space : {"global", "shared", "param", "local", "const"}) {
    for (const auto& t : mem) {
      // The brackets are literal template text, and the ADDR operand covers what is between them,
      // base and offset together, as in [%rd2+8].
      rows.push_back(ptx_entry(std::string("LD_") + space + "_" + t.suffix,
                               std::string("ld.") + space + "." + t.suffix + " \t$dst, [$addr];",
                               {ptx_operand("dst", t.reg)}, {ptx_operand("addr", "ADDR")}));
      // space is a char pointer, so it is wrapped in std::string to compare the text and not the
      // address. The const and param spaces get load rows only.
      if (std::string(space) != "const" && std::string(space) != "param") {
        // A store writes no register, so outs is empty and the value to store is an input.
        rows.push_back(ptx_entry(std::string("ST_") + space + "_" + t.suffix,
                                 std::string("st.") + space + "." + t.suffix + " \t[$addr], $src;", {},
                                 {ptx_operand("addr", "ADDR"), ptx_operand("src", t.reg)}));
      }
    }
  }
  // The .nc qualifier is literal text in the opcode, so the plain ld.global rows above don't cover
  // it.
  for (const auto& t : mem) {
    rows.push_back(ptx_entry(std::string("LDG_nc_") + t.suffix, std::string("ld.global.nc.") + t.suffix + " \t$dst, [$addr];",
                             {ptx_operand("dst", t.reg)}, {ptx_operand("addr", "ADDR")}));
  }
  // A vector load has one 32-bit destination operand per element, hence two outs here and four in
  // the next row.
  rows.push_back(ptx_entry("LD_global_v2_f32", "ld.global.v2.f32 \t{{$d1, $d2}}, [$addr];",
                           {ptx_operand("d1", "B32"), ptx_operand("d2", "B32")}, {ptx_operand("addr", "ADDR")}));
  rows.push_back(ptx_entry("LD_global_v4_f32", "ld.global.v4.f32 \t{{$d1, $d2, $d3, $d4}}, [$addr];",
                           {ptx_operand("d1", "B32"), ptx_operand("d2", "B32"), ptx_operand("d3", "B32"),
                            ptx_operand("d4", "B32")},
                           {ptx_operand("addr", "ADDR")}));
  for (const char* op : {"add", "min", "max", "exch", "and", "or", "xor"}) {
    for (const char* type : {"u32", "s32", "u64", "f32"}) {
      // Of the four types only u64 needs a 64-bit register; f32 shares B32 with the integers.
      std::string reg = std::string(type) == "u64" ? "B64" : "B32";
      rows.push_back(ptx_entry(std::string("ATOM_global_") + op + "_" + type,
                               std::string("atom.global.") + op + "." + type + " \t$dst, [$addr], $b;",
                               {ptx_operand("dst", reg)}, {ptx_operand("addr", "ADDR"), ptx_operand("b", reg)}));
      // The red form does the same update as atom but doesn't return the old value, so it has no
      // dst. A compiler can choose it when a kernel ignores the result, as the atomicAdd calls in
      // the sample kernels do.
      rows.push_back(ptx_entry(std::string("RED_global_") + op + "_" + type,
                               std::string("red.global.") + op + "." + type + " \t[$addr], $b;", {},
                               {ptx_operand("addr", "ADDR"), ptx_operand("b", reg)}));
    }
  }
  for (const char* mode : {"up", "down", "bfly", "idx"}) {
    // Both results are outs, with the bar between them as literal text. There is one row per mode
    // and no rr and ri pair, so RI32 has to take registers and immediates alike: the kernels pass
    // both a constant and a loop variable as the offset.
    rows.push_back(ptx_entry(std::string("SHFL_") + mode, std::string("shfl.sync.") + mode + ".b32 \t$dst|$pred, $src, $offset, $c, $mask;",
                             {ptx_operand("dst", "B32"), ptx_operand("pred", "B1")},
                             {ptx_operand("src", "B32"), ptx_operand("offset", "RI32"), ptx_operand("c", "RI32"),
                              ptx_operand("mask", "RI32")}));
  }

  // Control.
  rows.push_back(ptx_entry("BAR_SYNC", "bar.sync \t$i;", {}, {ptx_operand("i", "RI32")}));
  rows.push_back(ptx_entry("BARRIER_SYNC", "barrier.sync \t$i;", {}, {ptx_operand("i", "RI32")}));
  rows.push_back(ptx_entry("BRA_uni", "bra.uni \t$target;", {}, {ptx_operand("target", "brtarget")}));
  // This row and the next write the guard into the template, with the predicate as operand a.
  // Other rows leave it out, though their statements may still carry one, as "@!%p3 ld.global.u32"
  // shows in the instruction tests.
  rows.push_back(ptx_entry("CBranch", "@$a bra \t$target;", {},
                           {ptx_operand("a", "B1"), ptx_operand("target", "brtarget")}));
  rows.push_back(ptx_entry("CBranchOther", "@!$a bra \t$target;", {},
                           {ptx_operand("a", "B1"), ptx_operand("target", "brtarget")}));
  // Rows without operands have no tab in the template either; the text is the whole statement.
  rows.push_back(ptx_entry("Return", "ret;", {}, {}));
  rows.push_back(ptx_entry("EXIT", "exit;", {}, {}));
  rows.push_back(ptx_entry("TRAP", "trap;", {}, {}));
  rows.push_back(ptx_entry("MEMBAR_gl", "membar.gl;", {}, {}));
  rows.push_back(ptx_entry("FENCE_acq_rel_gpu", "fence.acq_rel.gpu;", {}, {}));
  return rows;
}

// Ordinary kernels: index arithmetic, guarded stores, shared-memory reduction, atomics, warp
// shuffles, conversions and special-function calls.
inline const char* ptx_sample_kernels_source() {
  // Changes to this source change what the table has to cover: an instruction form without a row
  // makes the nvcc test fail. That test also needs more than 150 statements and at least one
  // guarded statement, so keep both when shortening kernels.
  return R"(
__global__ void saxpy(int n, float a, const float* x, float* y) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
__global__ void reduce(const int* in, int* out, int n) {
  __shared__ int buf[256];
  int t = threadIdx.x;
  int s = 0;
  for (int i = blockIdx.x * blockDim.x + t; i < n; i += gridDim.x * blockDim.x) s += in[i];
  buf[t] = s;
  __syncthreads();
  for (int k = blockDim.x / 2; k > 0; k >>= 1) {
    if (t < k) buf[t] += buf[t + k];
    __syncthreads();
  }
  if (t == 0) atomicAdd(out, buf[0]);
}
__global__ void mixed(const double* a, double* b, long long* c, unsigned n, float f) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  double v = a[i];
  v = sqrt(v) + __shfl_down_sync(0xffffffff, v, 1);
  b[i] = v > 0.5 ? v : -v;
  c[i] = (long long)(v * 3.0) ^ (i << 3);
  float g = __expf(f) / (1.0f + f);
  if (g > 2.f) c[i] += (long long)g;
  int w = __popc(i) + __clz(i);
  c[i + 1] = w % 7 + (i / 3u);
}
__global__ void matmul(const float* A, const float* B, float* C, int n) {
  __shared__ float ta[16][16];
  __shared__ float tb[16][16];
  int row = blockIdx.y * 16 + threadIdx.y, col = blockIdx.x * 16 + threadIdx.x;
  float acc = 0.f;
  for (int k0 = 0; k0 < n; k0 += 16) {
    ta[threadIdx.y][threadIdx.x] = A[row * n + k0 + threadIdx.x];
    tb[threadIdx.y][threadIdx.x] = B[(k0 + threadIdx.y) * n + col];
    __syncthreads();
    for (int k = 0; k < 16; ++k) acc += ta[threadIdx.y][k] * tb[k][threadIdx.x];
    __syncthreads();
  }
  C[row * n + col] = acc;
}
__global__ void histogram(const unsigned char* data, unsigned* bins, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    atomicAdd(&bins[data[i]], 1u);
  }
}
__global__ void scan(const int* in, int* out) {
  int lane = threadIdx.x & 31;
  int v = in[threadIdx.x];
  for (int d = 1; d < 32; d <<= 1) {
    int up = __shfl_up_sync(0xffffffff, v, d);
    if (lane >= d) v += up;
  }
  out[threadIdx.x] = max(v, 0) + min(lane, 3);
}
)";
}

// The instruction statements of PTX text, in order: comments blanked first (blank_comments
// of the PTX instruction set, passed in to keep this header free of library code), then every
// line that ends in ';' and is not a directive.
template <typename blank_comments_t>
std::vector<std::string> ptx_statements(std::string text, blank_comments_t blank_comments) {
  // Must edit its argument in place, as a returned value would be ignored. text was passed by
  // value, so the caller's string stays as it was. Doing this first lets a line with a trailing
  // comment still end in ';' after trimming.
  blank_comments(text);
  std::vector<std::string> statements;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    // A view into text, which is not modified again after this point, so trimming costs no copies.
    std::string_view line(text.data() + start, end - start);
    // May land one past the end of the text, which ends the loop.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The empty test comes first because back() and front() are undefined on an empty view. Labels
    // and lone braces fail the ';' test, while ".reg .b32 %r<5>;" passes it and is dropped for its
    // leading dot. After trimming, "\tret;\r" arrives here as "ret;" and is kept.
    if (line.empty() || line.back() != ';' || line.front() == '.') continue;
    // Copies the view into a string of its own, so the results outlive text.
    statements.emplace_back(line);
  }
  return statements;
}

}  // namespace pv_test
