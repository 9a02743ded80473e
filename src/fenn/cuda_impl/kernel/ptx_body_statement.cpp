#include "fenn/cuda_impl/kernel/ptx_body_statement.h"

#include <cctype>

namespace {

// Whether the directive name (".callprototype") occurs in text. The search runs on the name
// after its dot: dots stand many times in every statement, so a search on the dot stops often.
bool contains_directive(std::string_view text, std::string_view directive) {
  const std::string_view name = directive.substr(1);
  for (size_t at = text.find(name, 1); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (text[at - 1] == directive[0]) return true;
  }
  return false;
}

// The directives a body statement may begin with that declare or annotate: the state spaces a
// function may hold (ptxas takes .local, .global and .const there too, and compilers write
// .local depots), a call prototype, a table of branch targets, a pragma and the line-information
// directives.
bool is_body_directive(std::string_view stmt) {
  static constexpr std::string_view kDirectives[] = {".reg",   ".param",  ".shared",        ".local", ".global",
                                                     ".const", ".pragma", ".callprototype", ".branchtargets", ".loc", ".file"};
  size_t end = 1;
  while (end < stmt.size() && (std::isalnum(static_cast<unsigned char>(stmt[end])) || stmt[end] == '_')) ++end;
  const std::string_view word = stmt.substr(0, end);
  for (std::string_view directive : kDirectives) {
    if (word == directive) return true;
  }
  return false;
}

}  // namespace

bool pv_ptx_statement_is_instruction(std::string_view stmt) {
  // A statement that begins with a dot is a directive or nothing: a dot before an instruction or
  // a label ('.prototype_7 : .callprototype ...') is no directive, and goes to the decoder, which
  // refuses it, whatever directive stands further on.
  if (!stmt.empty() && stmt[0] == '.') return !is_body_directive(stmt);
  return !contains_directive(stmt, ".callprototype") && !contains_directive(stmt, ".branchtargets");
}
