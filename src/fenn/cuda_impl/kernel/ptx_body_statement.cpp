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
// .local depots), a call prototype, a pragma and the line-information directives.
bool is_body_directive(std::string_view stmt) {
  static constexpr std::string_view kDirectives[] = {".reg",   ".param",  ".shared",        ".local", ".global",
                                                     ".const", ".pragma", ".callprototype", ".loc",   ".file"};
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
  if (!stmt.empty() && stmt[0] == '.' && is_body_directive(stmt)) return false;
  return !contains_directive(stmt, ".callprototype") && !contains_directive(stmt, ".branchtargets");
}
