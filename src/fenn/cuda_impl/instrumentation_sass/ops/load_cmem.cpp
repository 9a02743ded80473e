// A 32- or 64-bit constant-bank value into general or uniform registers, optionally plus a
// general "bias" register. A 64-bit sum keeps its carry (IMAD.WIDE.U32 of the bias by one onto
// the pair), and no step writes a predicate.

#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

namespace {

// The constant-bank load of each destination class, as the description names its parts.
struct load_form_t {
  // Serves both as the key of the idle pool the destination is drawn from and as the class
  // recorded in the accesses.
  const char* cls;
  const char* instruction;
  const char* guard;       // its predicate operand
  const char* dest;
  const char* offset;      // the bank offset's part of operand "Sa"
  bool register_address;   // addressed by a register (RZ here) with an address mode
};

// The row order matters: the loader indexes this table with 0 for a general load and 1 for a
// uniform one.
const load_form_t kLoadForms[] = {
    {"general", "ldc__RaNonRZ", "Pg", "Rd", "Ra_offset", true},
    {"uniform_general", "uldc_const__RCR", "UPg", "URd", "Sa_addr", false},
};

}  // namespace

// Draws a destination from the pool, loads into it, then adds the bias if reg_bias names a class.
// A general load takes the bias in place. A uniform load with a bias ends in fresh general
// registers instead, so the caller must read the class of the result from reg_l and not infer it
// from use_uniform. For a 32-bit load reg_h is left untouched.
pv_retval_t PVInstrumentCxt_CUDA::__instrument_load_from_cmem(reg_arg_t& reg_l, reg_arg_t& reg_h, reg_arg_t& reg_bias,
                                                              uint64_t regid_predicate, uint64_t regid_uniform_predicate,
                                                              bool use_uniform, std::string size, uint64_t cbank_id,
                                                              uint64_t cbank_offset, uint64_t& nb_inserted_instruction,
                                                              map_idle_reg_t& map_idle_reg_id) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;
  // The size helper knows more sizes, such as "U8" and "128", but the code below only tells one
  // register from a pair, so the others are turned away here.
  if (size != "32" && size != "64") {
    PV_WARN_M("constant-bank load of size %s not supported: only 32 and 64", size.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  const bool wide = size == "64";
  const uint64_t sz = __helper_cast_size_to_sz(size);
  const uint64_t pg = regid_predicate;

  // For a 32-bit value only low is set; high keeps the 0 it was declared with and must not be used
  // as a register id.
  auto take = [&](const char* cls, uint64_t& low, uint64_t& high) {
    return wide ? __alloc_reg_pair(cls, map_idle_reg_id, low, high) : __alloc_reg(cls, map_idle_reg_id, low);
  };
  // r = bias + r (32 bits), or r:r+1 = bias + r:r+1 (64 bits, carry kept).
  auto add_bias = [&](uint64_t r4, uint64_t bias) {
    if (!wide) {
      std::vector<reg_access_t> accesses = {{"general", r4, "rw"}};
      // If the bias is the destination itself, its read is already covered by the "rw" entry, so
      // the register is listed once.
      if (bias != r4) accesses.push_back({"general", bias, "r"});
      return __helper_emit("iadd_noimm__RRR_RRR",
                           {{{"Pg", "", ""}, pg},
                            {{"Pg@not", "", ""}, 0x0},
                            {{"Pu", "", ""}, 0x7},
                            {{"Rd", "", ""}, r4},
                            {{"Ra", "", ""}, bias},
                            {{"Ra@negate", "", ""}, 0x0},
                            {{"Rb", "", ""}, r4},
                            {{"Rb@negate", "", ""}, 0x0}},
                           {{{"Ra", "", "", "reuse_src_a"}, 0x0}, {{"Rb", "", "", "reuse_src_b"}, 0x0}}, accesses,
                           nb_inserted_instruction);
    }
    // The bias is a single 32-bit register, multiplied by 1 as an unsigned number and added to the
    // whole pair. With a pair of high 0x1 and low 0xfffffff8 and a bias of 0x10, the low half
    // becomes 0x8 and the high half 0x2. Two separate 32-bit adds would need a predicate to pass
    // that carry on.
    std::vector<reg_access_t> accesses = {{"general", r4, "rw"}, {"general", r4 + 1, "rw"}};
    if (bias != r4 && bias != r4 + 1) accesses.push_back({"general", bias, "r"});
    return __helper_emit("imad_wide__RIR_RIR",
                         {{{"Pg", "", ""}, pg},
                          {{"Pg@not", "", ""}, 0x0},
                          {{"Pu", "", ""}, 0x7},
                          {{"Rd", "", ""}, r4},
                          {{"Ra", "", ""}, bias},
                          {{"Sb", "", ""}, 0x1},
                          {{"Rc", "", ""}, r4},
                          {{"Rc@negate", "", ""}, 0x0}},
                         {{{"Opcode", "", "", "fmt"}, 0x0},
                          {{"Ra", "", "", "reuse_src_a"}, 0x0},
                          {{"Rc", "", "", "reuse_src_c"}, 0x0}},
                         accesses, nb_inserted_instruction);
  };

  // The load into the class's registers.
  const load_form_t& form = kLoadForms[use_uniform ? 1 : 0];
  uint64_t low = 0;
  uint64_t high = 0;
  if (PV_CALL_FAILED(retval, take(form.cls, low, high))) {
    PV_WARN_M("failed to allocate extra 1/2 of %s register to store the loaded address",
              use_uniform ? "uniform general" : "general");
    return retval;
  }
  // A uniform load is guarded by the uniform predicate, while the general instructions that may
  // follow it are guarded by regid_predicate. The two ids belong to different register classes and
  // cannot stand in for each other.
  map_subop_t operands = {{{form.guard, "", ""}, use_uniform ? regid_uniform_predicate : pg},
                          {{std::string(form.guard) + "@not", "", ""}, 0x0},
                          {{form.dest, "", ""}, low},
                          {{"Sa", "c_first", "Sa_bank"}, cbank_id},
                          {{"Sa", "c_second", form.offset}, cbank_offset}};
  map_constrain_t constraints = {{{"Opcode", "", "", "sz"}, sz}};
  // Only the general form has an address register and an address mode to fill. With RZ as that
  // register, the offset in the bank is cbank_offset alone.
  if (form.register_address) {
    operands[{"Sa", "c_second", "Ra"}] = 0xff;
    constraints[{"Opcode", "", "", "ad"}] = 0x0;
  }
  std::vector<reg_access_t> accesses = {{form.cls, low, "w"}};
  if (wide) accesses.push_back({form.cls, high, "w"});
  if ((retval = __helper_emit(form.instruction, operands, constraints, accesses, nb_inserted_instruction)) !=
      PV_SUCCESS) {
    return retval;
  }
  if (!use_uniform) {
    // The sum may overwrite the loaded value because low was just taken from the pool and nobody
    // else holds it. The result is published in reg_l only after the add has been emitted.
    if (!reg_bias.first.empty() && (retval = add_bias(low, reg_bias.second)) != PV_SUCCESS) return retval;
    reg_l = {"general", low};
    if (wide) reg_h = {"general", high};
    return PV_SUCCESS;
  }

  const uint64_t ur4 = low;
  const uint64_t ur5 = high;
  uint64_t r4 = 0;
  uint64_t r5 = 0;
  // Without a bias the value stays in the uniform registers, and no general register is taken from
  // the pool.
  if (reg_bias.first.empty()) {
    reg_l = {"uniform_general", ur4};
    if (wide) reg_h = {"uniform_general", ur5};
    return PV_SUCCESS;
  }
  if (PV_CALL_FAILED(retval, take("general", r4, r5))) {
    PV_WARN_M("failed to allocate extra 1/2 of general register to store the loaded address");
    return retval;
  }
  const uint64_t bias = reg_bias.second;
  // The 32-bit sum reads the uniform register directly as a source, so one instruction does it and
  // no copy is needed first.
  if (!wide) {
    std::vector<reg_access_t> add_accesses = {{"general", r4, "w"}, {"uniform_general", ur4, "r"}};
    if (bias != r4) add_accesses.push_back({"general", bias, "r"});
    retval = __helper_emit("iadd_noimm__RUR_RUR",
                           {{{"Pg", "", ""}, pg},
                            {{"Pg@not", "", ""}, 0x0},
                            {{"Pu", "", ""}, 0x7},
                            {{"Rd", "", ""}, r4},
                            {{"Ra", "", ""}, bias},
                            {{"Ra@negate", "", ""}, 0x0},
                            {{"URb", "", ""}, ur4},
                            {{"URb@negate", "", ""}, 0x0}},
                           {}, add_accesses, nb_inserted_instruction);
    if (retval != PV_SUCCESS) return retval;
  } else {
    // The pair moves into the general registers, then takes the bias with its carry.
    for (uint64_t half = 0; half < 2; ++half) {
      // Copies ur4 into r4 and then ur4 + 1 into r4 + 1. This relies on both pairs being
      // consecutive, which __alloc_reg_pair ensures.
      retval = __helper_emit("mov__U_U",
                             {{{"Pg", "", ""}, pg},
                              {{"Pg@not", "", ""}, 0x0},
                              {{"Rd", "", ""}, r4 + half},
                              {{"URb", "", ""}, ur4 + half}},
                             {}, {{"general", r4 + half, "w"}, {"uniform_general", ur4 + half, "r"}},
                             nb_inserted_instruction);
      if (retval != PV_SUCCESS) return retval;
    }
    if ((retval = add_bias(r4, bias)) != PV_SUCCESS) return retval;
  }
  reg_l = {"general", r4};
  if (wide) reg_h = {"general", r5};
  // The uniform registers were only a stop on the way: once the sum is in general registers
  // nothing reads them, so later steps of the snippet may take them again. When there is no bias
  // they stay out of the pool, because they hold the result.
  map_idle_reg_id["uniform_general"].insert(ur4);
  if (wide) map_idle_reg_id["uniform_general"].insert(ur5);
  return PV_SUCCESS;
}
