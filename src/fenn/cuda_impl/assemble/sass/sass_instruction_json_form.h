#pragma once

// The fixed text of a SASS instruction's JSON object in an indented listing. The words of one
// class list the same operand trees with other values, so everything of their object but the
// word, the values and the pc (keys, names, types, brackets, line breaks, blanks, and the
// pieces of the one-line text between its values) is made once per class, place and shape of
// the trees, from the first instruction written so, as one text with a hole for each of them.
// A later instruction takes one walk over its trees, which checks that they are shaped as the
// ones the text was made from, and is then written as copies of the text with the holes filled.
// An instruction shaped as none of its class's forms (registers the decode added, objects put
// in or taken out by hand, a definition changed since) is left to the ordinary writer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fenn/cuda_impl/assemble/sass/sass_json_form_list.h"

class PVInstruction_SASS;
class PVOperand_SASS;
class pv_json_text_writer_t;
struct pv_sass_instruction_json_form_t;

// A class's forms, made on first use and kept until the class goes; lookups and additions are
// safe from any number of threads. A class has a form for each place it is written at and each
// shape of its trees met there, at most kMaxForms.
class pv_sass_instruction_json_forms_t {
 public:
  static constexpr size_t kMaxForms = 8;

  pv_sass_instruction_json_forms_t() = default;
  pv_sass_instruction_json_forms_t(const pv_sass_instruction_json_forms_t&) = delete;
  pv_sass_instruction_json_forms_t& operator=(const pv_sass_instruction_json_forms_t&) = delete;
  ~pv_sass_instruction_json_forms_t();

  // Writes what instruction.write_json(writer, &pc, pc_at) writes, as a value at the top of the
  // writer, from a form of the instruction's class (whose forms these are), made from the
  // instruction when none fits it yet, and returns true. Returns false with nothing written when
  // the writer holds an open value, the instruction's live register sets are not empty, or no
  // form fits and none can be made: the caller writes it the ordinary way.
  bool write(pv_json_text_writer_t& writer, const PVInstruction_SASS& instruction, uint64_t pc,
             size_t* pc_at = nullptr) const;

  // The same text, at the top of a writer of that indent and step, kept packed: the form it is
  // written from, the word, and the text of each value once, some thirty times shorter than the
  // text. Appends it to `packed` and returns true; false as write does, and for a hole
  // longer than a packed text holds, with nothing appended.
  bool pack(const PVInstruction_SASS& instruction, size_t indent, unsigned step, std::string& packed) const;
  // The most bytes the text of a packed instruction takes, with room for the copies' runs past
  // its end, and the text itself with `pc` as its pc, written at `at`; returns where it ends. A
  // packed text is read as the form it names holds it, so it is valid while its class lives.
  static size_t unpacked_room(std::string_view packed);
  static char* unpack(std::string_view packed, uint64_t pc, char* at);

 private:
  // The form that fits the instruction at the place, made when none does yet, with the objects
  // that have values in `values`; null when none fits and none can be made, and for an
  // instruction that holds live-register sets.
  const pv_sass_instruction_json_form_t* __form_for(const PVInstruction_SASS& instruction, size_t indent,
                                                     unsigned step, const PVOperand_SASS** values) const;

  using list_t = pv_sass_json_form_list_t<pv_sass_instruction_json_form_t,
                                          std::default_delete<const pv_sass_instruction_json_form_t>, kMaxForms>;
  mutable list_t _list;
};

// Made in the source file, the one place that knows the form type the destructor walks.
extern template pv_sass_json_form_list_t<pv_sass_instruction_json_form_t,
                                         std::default_delete<const pv_sass_instruction_json_form_t>,
                                         pv_sass_instruction_json_forms_t::kMaxForms>::~pv_sass_json_form_list_t();
