#pragma once

// What a statement's opcode word decides in the PTX decoder, kept across statements. The forms
// filed under a mnemonic are many (ld has hundreds), and each checks its opcode pieces against
// the opcode word; a module holds a few hundred distinct opcode words over a million statements.
// So for one opcode word and operand count the forms whose count and opcode pieces pass are
// found once, with what each would read from the word (its modifiers) and the definitions of
// its operands, and every later statement of that word checks only its guard and operands.
//
// Per thread; the answers of a set stay right while it lives and takes no more forms
// (match_cache.h). Bounded: past a number of entries the memo starts again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class PVInstructionDef_PTX;
class PVOperandDef;
class PVOperandDef_PTX;
class pv_ptx_match_cache_t;

struct pv_ptx_form_candidate_t {
  // An opcode variable that is no literal text and matched: the text it takes from the opcode
  // word (its first group, else the whole match; empty when that group took no part).
  struct modifier_t {
    const std::string* name = nullptr;
    const PVOperandDef* def = nullptr;
    const PVOperandDef_PTX* ptx_def = nullptr;  // def as the operand's own class, when it is one
    bool is_address = false;                     // def is of the memory address type
    size_t begin = 0;
    size_t length = 0;
  };
  // The variable a captured operand text gives, and its definition (null for a capture the
  // form names no variable for, which gives no operand).
  struct capture_t {
    const std::string* name = nullptr;
    const PVOperandDef* def = nullptr;
    const PVOperandDef_PTX* ptx_def = nullptr;
    bool is_address = false;
    // Its expression is the register-or-integer one, which the decoder checks by hand: most
    // operands are registers, and their many names would crowd the answer cache.
    bool imm_or_reg = false;
  };

  PVInstructionDef_PTX* def = nullptr;
  // In the form's opcode order; an optional variable that did not match has none, a mandatory
  // one ends the list, and missing_piece then holds its index in the form's opcode pieces.
  std::vector<modifier_t> list_modifiers;
  size_t missing_piece = SIZE_MAX;
  // One per capture group of the operand matchers, operand by operand.
  std::vector<capture_t> list_captures;
  // Per operand: its matcher is one group that takes any text without a line break, whole
  // ("(.+?)", most operands), so a short operand needs no expression run to pass it.
  std::vector<bool> list_whole_operands;
  // The definition a guard's operand takes.
  const PVOperandDef* guard_def = nullptr;
  const PVOperandDef_PTX* guard_ptx_def = nullptr;
  bool guard_is_address = false;
};

class pv_ptx_form_memo_t {
 public:
  using forms_by_mnemonic_t = std::map<std::string, std::vector<PVInstructionDef_PTX*>>;

  // The forms filed under the opcode word's mnemonic (its text before the first dot), in load
  // order, that take nb_operands operands and whose opcode pieces pass on opcode_word.
  // nb_forms_added counts the forms the set has taken so far.
  const std::vector<pv_ptx_form_candidate_t>& candidates(uint64_t set_serial, uint64_t nb_forms_added,
                                                         const forms_by_mnemonic_t& forms,
                                                         std::string_view opcode_word, size_t nb_operands,
                                                         pv_ptx_match_cache_t& cache);

  static pv_ptx_form_memo_t& of_thread();

 private:
  static constexpr size_t kMaxEntries = size_t{1} << 14;

  std::unordered_map<std::string, std::vector<pv_ptx_form_candidate_t>> _map_entries;
  std::string _key;
};
