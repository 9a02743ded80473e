#include "fenn/cuda_impl/kernel/register_span.h"

#include <array>
#include <string_view>

namespace {

struct span_rule_t {
  std::string_view stem;  // class name up to "__"; a trailing '*' matches any continuation
  std::array<std::string_view, 4> operands;
  uint64_t span;
};

constexpr span_rule_t k_span_rules[] = {
    // FP64 arithmetic: every register source and the destination hold a double.
    {"dadd", {"Ra", "Rb", "Rc", "Rd"}, 2},
    {"dfma", {"Ra", "Rb", "Rc", "Rd"}, 2},
    {"dmul", {"Ra", "Rb", "Rc", "Rd"}, 2},
    {"dmnmx", {"Ra", "Rb", "Rc", "Rd"}, 2},
    {"dsetp", {"Ra", "Rb", "Rc", ""}, 2},
    // IMAD.WIDE: a 64-bit addend and a 64-bit result.
    {"imad_wide*", {"Rd", "Rc", "", ""}, 2},
    {"uimad_wide*", {"URd", "URc", "", ""}, 2},
    // RET returns to the 64-bit address held in its register.
    {"ret*", {"Ra", "", "", ""}, 2},
};

bool stem_matches(std::string_view pattern, std::string_view stem) {
  if (!pattern.empty() && pattern.back() == '*') {
    return stem.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return stem == pattern;
}

}  // namespace

uint64_t pv_sass_register_span(const std::string& class_name, const std::string& operand_name) {
  const std::string_view name(class_name);
  const std::string_view stem = name.substr(0, name.find("__"));
  for (const span_rule_t& rule : k_span_rules) {
    if (!stem_matches(rule.stem, stem)) continue;
    for (std::string_view operand : rule.operands) {
      if (!operand.empty() && operand == operand_name) return rule.span;
    }
    return 1;
  }
  return 1;
}
