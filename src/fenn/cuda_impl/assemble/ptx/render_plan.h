#pragma once

// How a decoded PTX statement is written back from its form's assembly template: the
// statement's guard (negation included), its opcode word as written, and every operand
// placeholder ("$name" or "${name}", matched as a whole name) replaced by the operand's text.
// Template escapes of literal braces ("{{", "}}", "\{", "\}") come out as the braces they
// stand for.
//
// A listing renders every statement, so a form's template is read once into a plan: its
// literal runs, already unescaped, and the operand names between them. A statement that
// lacks an operand the plan names (or the guard of a guarded template) is rendered by reading
// the template again, which gives the same text the plan would have given with the operand.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/model/operand.h"

class pv_ptx_render_plan_t {
 public:
  pv_ptx_render_plan_t() = default;
  explicit pv_ptx_render_plan_t(const std::string& asm_template);

  // The statement text. opcode_word replaces the template's opcode text unless it is empty.
  // A plan made from another template than asm_template is not used.
  std::string render(const std::string& asm_template, const std::map<std::string, PVOperand*>& operands,
                     bool predicate_negated, const std::string& opcode_word) const;

  // As render(), reading the template, without a plan.
  static std::string render_by_scan(const std::string& asm_template, const std::map<std::string, PVOperand*>& operands,
                                    bool predicate_negated, const std::string& opcode_word);

 private:
  // A literal run, then the text of an operand (none when the name is empty).
  struct piece_t {
    std::string literal;
    std::string operand;
  };

  bool _made = false;
  std::string _source;
  bool _guarded = false;
  // After the template's guard token: the blanks up to the opcode.
  std::string _guard_gap;
  std::string _opcode;
  std::vector<piece_t> _list_pieces;
};
