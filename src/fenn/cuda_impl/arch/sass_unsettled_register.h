#pragma once

// Register slots whose kind no evidence has settled yet: fields of draft classes that the
// description gives the type "UnsettledRegister". Such a field may be a general register of its
// eight bits, a uniform register of its low six bits, or the first register of an aligned pair or
// quad (a 64-bit value, a descriptor, a vector), so it stands for every register it may name. It
// is read, never killed: taking a guessed write as a kill would end a live range that the word
// may still need, and inserted code would take the register. Header-only, beside the register
// classes it draws on.

#include <cstdint>
#include <string_view>

#include "fenn/cuda_impl/arch/sass_registers.h"

inline constexpr std::string_view kPvSassUnsettledRegisterType = "UnsettledRegister";

// Consecutive registers of one class: ids first to first + count - 1.
struct pv_sass_register_run_t {
  int class_index;  // in kPvSassRegisterClasses
  uint64_t first;
  uint64_t count;  // 0 when the slot names the class's zero register
};

// How many registers an operand starting at id may cover: wide operands start at a multiple of
// their width, up to 128 bits (four registers); none reaches end (the zero register) or past it.
inline uint64_t pv_sass_aligned_span(uint64_t id, uint64_t end) {
  if (id >= end) return 0;
  const uint64_t span = id % 4 == 0 ? 4 : id % 2 == 0 ? 2 : 1;
  return id + span > end ? end - id : span;
}

// The general and the uniform registers an unsettled slot holding value may read. A kernel never
// names a general register past its register count, so with a count (0 for none known) the
// general registers stop there.
struct pv_sass_unsettled_reads_t {
  pv_sass_register_run_t runs[2];
};

inline constexpr int kPvSassGeneralIndex = 0;
inline constexpr int kPvSassUniformGeneralIndex = 2;
static_assert(&kPvSassRegisterClasses[kPvSassGeneralIndex] == &kPvSassGeneral);
static_assert(&kPvSassRegisterClasses[kPvSassUniformGeneralIndex] == &kPvSassUniformGeneral);

// Decoding a kernel files the registers a slot may read, but for the general register its value
// names, as objects of their own beside the slot under keys of their own (the slot's key with an
// extension), so that the instruction's register sets can refer to them. They are the analyses'
// reading of the slot, not operands of the word: the word's listings show the slot once, as its
// byte. Whether the object filed under key, of a definition of def_name and def_type, is one.
inline bool pv_sass_is_unsettled_cover(std::string_view key, std::string_view def_name, std::string_view def_type) {
  return def_type == kPvSassUnsettledRegisterType && key != def_name;
}

inline pv_sass_unsettled_reads_t pv_sass_unsettled_reads(uint64_t value, uint64_t nb_general_registers) {
  const uint64_t general = value & 0xFF;
  const uint64_t uniform = value & 0x3F;
  const uint64_t general_end = nb_general_registers != 0 && nb_general_registers < kPvSassGeneral.valueless
                                   ? nb_general_registers
                                   : kPvSassGeneral.valueless;
  return {{{kPvSassGeneralIndex, general, pv_sass_aligned_span(general, general_end)},
           {kPvSassUniformGeneralIndex, uniform, pv_sass_aligned_span(uniform, kPvSassUniformGeneral.valueless)}}};
}
