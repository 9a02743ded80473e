/*
 * Builds pieces of JSON text, leaving the quoting of values to the JSON writer so that escapes
 * match its own output.
 */
#include "fenn/cuda_impl/assemble/sass/sass_json_form_text.h"

#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

std::string pv_sass_json_string(std::string_view text) {
  std::string quoted;
  pv_json_text_writer_t writer(quoted, 0);
  writer.value(text);
  return quoted;
}

void pv_sass_json_line(std::string& text, size_t blanks) {
  text += '\n';
  text.append(blanks, ' ');
}

// The key is appended unescaped, so it must need no JSON escaping.
void pv_sass_json_key(std::string& text, size_t blanks, std::string_view key) {
  pv_sass_json_line(text, blanks);
  text += '"';
  text += key;
  text += "\": ";
}

// The operand must have a definition, as the pointer to it is dereferenced here.
void pv_sass_write_register_value(pv_json_text_writer_t& writer, const PVOperand_SASS& operand) {
  std::string text;
  pv_sass_append_value_text(text, operand, *operand.get_def_sass());
  writer.verbatim_string(text);
}
