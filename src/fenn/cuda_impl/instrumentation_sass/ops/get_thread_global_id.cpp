// The thread's linear index over the whole launch:
//   B  = (Cz * Gy + Cy) * Gx + Cx                 (block index, uniform registers)
//   id = ((B * Dz + Tz) * Dy + Ty) * Dx + Tx      (general registers)
// with T the thread index, C the block index, D the block and G the grid dimensions (constant
// bank 0 at 0x0 to 0x10). Every step is a 32-bit multiply-add; the caller refuses launches whose
// thread count does not fit 32 bits.

#include "common/base/report.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"

// Emits sixteen rows, eleven loads followed by five multiply-adds, and returns the register of the
// result in reg_gtid, whose incoming value is not used. Special registers are looked up and all
// scratch registers allocated before the first row is emitted, so a failed lookup or allocation
// returns with no row of the sequence inserted.
pv_retval_t PVInstrumentCxt_CUDA::__instrument_get_thread_global_id(reg_arg_t& reg_gtid, uint64_t regid_predicate,
                                                                    uint64_t regid_uniform_predicate,
                                                                    uint64_t& nb_inserted_instruction,
                                                                    map_idle_reg_t& map_idle_reg_id) {
  pv_sass_kernel_facts_t facts;
  pv_retval_t retval = __helper_prologue(facts);
  if (retval != PV_SUCCESS) return retval;

  const char* special_names[] = {"SR_TID.X", "SR_TID.Y", "SR_TID.Z", "SR_CTAID.X", "SR_CTAID.Y", "SR_CTAID.Z"};
  uint64_t tid[3] = {};
  uint64_t ctaid[3] = {};
  // The first three names fill tid and the last three ctaid, so i = 4, SR_CTAID.Y, lands in
  // ctaid[1]. The order of special_names has to match this split.
  for (int i = 0; i < 6; ++i) {
    if (PV_CALL_FAILED(retval, __helper_special_register(special_names[i], i < 3 ? tid[i] : ctaid[i - 3]))) {
      return retval;
    }
  }

  // The enumerators are slots in g and u, not register numbers: r5 is slot 2, and the register
  // behind it is whatever the allocator gives. The name arrays below follow the same order, as the
  // warnings index them by slot.
  enum { r0, r3, r5, r7, nb_general };
  enum { ur4, ur5, ur6, ur7, ur8, ur9, ura, nb_uniform };
  uint64_t g[nb_general] = {};
  uint64_t u[nb_uniform] = {};
  const char* general_names[] = {"r0", "r3", "r5", "r7"};
  const char* uniform_names[] = {"ur4", "ur5", "ur6", "ur7", "ur8", "ur9", "ura"};
  for (int i = 0; i < nb_general; ++i) {
    if (PV_CALL_FAILED(retval, __alloc_reg("general", map_idle_reg_id, g[i]))) {
      PV_WARN_M("failed to alloc %s", general_names[i]);
      return retval;
    }
  }
  for (int i = 0; i < nb_uniform; ++i) {
    if (PV_CALL_FAILED(retval, __alloc_reg("uniform_general", map_idle_reg_id, u[i]))) {
      PV_WARN_M("failed to alloc %s", uniform_names[i]);
      return retval;
    }
  }

  // Rows that write a general register are guarded by pg and rows that write a uniform one by upg.
  // The general rows read uniform results, so where pg lets a row run, upg must have let the
  // uniform rows run too.
  const uint64_t pg = regid_predicate;
  const uint64_t upg = regid_uniform_predicate;
  auto s2r = [&](uint64_t rd, uint64_t sreg) {
    return __helper_emit("s2r_",
                         {{{"Pg", "", ""}, pg}, {{"Pg@not", "", ""}, 0x0}, {{"Rd", "", ""}, rd}, {{"SRa", "", ""}, sreg}},
                         {}, {{"general", rd, "w"}}, nb_inserted_instruction);
  };
  auto s2ur = [&](uint64_t urd, uint64_t sreg) {
    return __helper_emit(
        "s2ur_", {{{"UPg", "", ""}, upg}, {{"UPg@not", "", ""}, 0x0}, {{"URd", "", ""}, urd}, {{"SRa", "", ""}, sreg}},
        {}, {{"uniform_general", urd, "w"}}, nb_inserted_instruction);
  };
  // The address is a byte offset in constant bank 0, where the launch dimensions lie one word
  // apart.
  auto uldc = [&](uint64_t urd, uint64_t address) {
    return __helper_emit("uldc_const__RCR",
                         {{{"UPg", "", ""}, upg},
                          {{"UPg@not", "", ""}, 0x0},
                          {{"URd", "", ""}, urd},
                          {{"Sa", "c_first", "Sa_bank"}, 0x0},
                          {{"Sa", "c_second", "Sa_addr"}, address}},
                         {{{"Opcode", "", "", "sz"}, 0x4}}, {{"uniform_general", urd, "w"}}, nb_inserted_instruction);
  };
  // Computes urd = ura_ * urb + urc. The register list at the end has to agree with the operands,
  // because it tells the emit helper what the row reads and writes.
  auto uimad = [&](uint64_t urd, uint64_t ura_, uint64_t urb, uint64_t urc) {
    return __helper_emit("uimad_x__URURUR_URURUR",
                         {{{"UPg", "", ""}, upg},
                          {{"UPg@not", "", ""}, 0x0},
                          {{"URd", "", ""}, urd},
                          {{"URa", "", ""}, ura_},
                          {{"URb", "", ""}, urb},
                          {{"URc", "", ""}, urc},
                          {{"UPp", "", ""}, 0x7},
                          {{"UPp@not", "", ""}, 0x1},
                          {{"URc@invert", "", ""}, 0x0}},
                         {{{"Opcode", "", "", "fmt"}, 0x1}, {{"Opcode", "", "", "X"}, 0x0}},
                         {{"uniform_general", urd, "rw"}, {"uniform_general", ura_, "r"}, {"uniform_general", urb, "r"},
                          {"uniform_general", urc, "r"}},
                         nb_inserted_instruction);
  };
  // Computes rd = ra * urb + rc. Only the second factor is uniform, so the block index and the
  // dimensions Dx and Dy can stay in uniform registers while the thread indices are general.
  auto imad = [&](uint64_t rd, uint64_t ra, uint64_t urb, uint64_t rc) {
    return __helper_emit("imad_x__RUR_RUR",
                         {{{"Pg", "", ""}, pg},
                          {{"Pg@not", "", ""}, 0x0},
                          {{"Rd", "", ""}, rd},
                          {{"Ra", "", ""}, ra},
                          {{"URb", "", ""}, urb},
                          {{"Rc", "", ""}, rc},
                          {{"Pp", "", ""}, 0x7},
                          {{"Pp@not", "", ""}, 0x1},
                          {{"Rc@invert", "", ""}, 0x0}},
                         {{{"Opcode", "", "", "fmt"}, 0x1},
                          {{"Opcode", "", "", "X"}, 0x0},
                          {{"Ra", "", "", "reuse_src_a"}, 0x0},
                          {{"Rc", "", "", "reuse_src_c"}, 0x0}},
                         {{"general", rd, "rw"}, {"general", ra, "r"}, {"uniform_general", urb, "r"}, {"general", rc, "r"}},
                         nb_inserted_instruction);
  };
  // Dz is the one dimension loaded into a general register: it is multiplied by the block index,
  // which already takes the uniform operand of imad.
  auto ldc = [&](uint64_t rd, uint64_t offset) {
    return __helper_emit("ldc__RaNonRZ",
                         {{{"Pg", "", ""}, pg},
                          {{"Pg@not", "", ""}, 0x0},
                          {{"Rd", "", ""}, rd},
                          {{"Sa", "c_first", "Sa_bank"}, 0x0},
                          {{"Sa", "c_second", "Ra"}, 0xff},
                          {{"Sa", "c_second", "Ra_offset"}, offset}},
                         {{{"Opcode", "", "", "sz"}, 0x4}, {{"Opcode", "", "", "ad"}, 0x0}}, {{"general", rd, "w"}},
                         nb_inserted_instruction);
  };

  // The rows of the sequence, in order; each waits on the loads it reads (the scheduler's part).
  if ((retval = s2ur(u[ur4], ctaid[1])) != PV_SUCCESS) return retval;       // Cy
  // r0 starts as Tz and later carries the running sum, so its load has to come before the first
  // imad.
  if ((retval = s2r(g[r0], tid[2])) != PV_SUCCESS) return retval;           // Tz
  if ((retval = uldc(u[ur6], 0xc)) != PV_SUCCESS) return retval;           // Gx
  if ((retval = uldc(u[ur8], 0x10)) != PV_SUCCESS) return retval;          // Gy
  if ((retval = uldc(u[ur9], 0x0)) != PV_SUCCESS) return retval;           // Dx
  if ((retval = s2r(g[r5], tid[1])) != PV_SUCCESS) return retval;           // Ty
  if ((retval = uldc(u[ura], 0x4)) != PV_SUCCESS) return retval;           // Dy
  if ((retval = s2ur(u[ur7], ctaid[2])) != PV_SUCCESS) return retval;      // Cz
  if ((retval = s2r(g[r3], tid[0])) != PV_SUCCESS) return retval;           // Tx
  if ((retval = s2ur(u[ur5], ctaid[0])) != PV_SUCCESS) return retval;      // Cx
  if ((retval = ldc(g[r7], 0x8)) != PV_SUCCESS) return retval;              // Dz
  // ur4 holds Cy until this row and the partial sum after it, so the two uimad rows cannot be
  // swapped. With Gx = 4, Gy = 3 and block (2, 1, 1), they give 1 * 3 + 1 = 4 and then B = 4 * 4 +
  // 2 = 18.
  if ((retval = uimad(u[ur4], u[ur7], u[ur8], u[ur4])) != PV_SUCCESS) return retval;  // Cz * Gy + Cy
  if ((retval = uimad(u[ur4], u[ur4], u[ur6], u[ur5])) != PV_SUCCESS) return retval;  // B
  // Continuing with B = 18, block dimensions (8, 4, 2) and thread (5, 3, 1), the three rows give
  // 18 * 2 + 1 = 37, 37 * 4 + 3 = 151 and 151 * 8 + 5 = 1213.
  if ((retval = imad(g[r0], g[r7], u[ur4], g[r0])) != PV_SUCCESS) return retval;      // B * Dz + Tz
  if ((retval = imad(g[r0], g[r0], u[ura], g[r5])) != PV_SUCCESS) return retval;      // ... * Dy + Ty
  if ((retval = imad(g[r0], g[r0], u[ur9], g[r3])) != PV_SUCCESS) return retval;      // ... * Dx + Tx

  reg_gtid = {"general", g[r0]};
  // The loop starts at r3, the slot after r0, because r0 now belongs to the caller; putting it
  // back among the idle registers would let a later allocation overwrite the id. The other general
  // registers and all the uniform ones were scratch and become idle again.
  for (int i = r3; i < nb_general; ++i) map_idle_reg_id["general"].insert(g[i]);
  for (int i = 0; i < nb_uniform; ++i) map_idle_reg_id["uniform_general"].insert(u[i]);
  return PV_SUCCESS;
}
