#pragma once

// The fixed text of SASS operands' JSON objects in an indented listing. Everything of an object
// but its value and its items is fixed by its definition's name and type and by where it
// stands: the keys, the name and type strings, the brackets of empty lists, the line breaks and
// blanks. That text (the object's form) is made once per definition, indentation and step, and
// an object is then written as a few copies of it with the value and the items in between.

#include <cstddef>

#include "fenn/cuda_impl/assemble/sass/sass_json_form_list.h"

class PVOperandDef_SASS;
class PVOperand_SASS;
class pv_json_text_writer_t;
struct pv_sass_operand_json_form_t;

// A definition's forms, made on first use and kept until the definition goes; lookups and
// additions are safe from any number of threads. A definition has a form for each place it is
// written at, at most kMaxForms.
class pv_sass_json_forms_t {
 public:
  static constexpr size_t kMaxForms = 4;

  pv_sass_json_forms_t() = default;
  pv_sass_json_forms_t(const pv_sass_json_forms_t&) = delete;
  pv_sass_json_forms_t& operator=(const pv_sass_json_forms_t&) = delete;
  ~pv_sass_json_forms_t();

  // The form of def (whose forms these are) at indent and step; null when the definition no
  // longer reads as the form made for that place (its name or type changed since), or when it
  // has as many forms as it may keep and none is for that place.
  const pv_sass_operand_json_form_t* find(const PVOperandDef_SASS& def, size_t indent, unsigned step) const;

 private:
  using list_t = pv_sass_json_form_list_t<pv_sass_operand_json_form_t, pv_sass_json_form_block_release_t, kMaxForms>;
  mutable list_t _list;
};

// Made in the source file, the one place that knows the form type the destructor walks.
extern template pv_sass_json_form_list_t<pv_sass_operand_json_form_t, pv_sass_json_form_block_release_t,
                                         pv_sass_json_forms_t::kMaxForms>::~pv_sass_json_form_list_t();

// Writes the operand's JSON object, as the ordinary writer would, as the next item of the
// writer's open array, from the forms of its tree's definitions, and returns true. Returns
// false with nothing written when the writer is not within an array or an object of the tree
// has no form (no definition, or none of the definition's forms fits): the caller writes it the
// ordinary way.
bool pv_sass_write_operand_json_verbatim(pv_json_text_writer_t& writer, const PVOperand_SASS& operand);
