/*
 * Turns a decoded statement back into text by two routes that share the same layout, scanning and
 * lookup helpers. The constructor cuts a template into guard gap, opcode word and a list of
 * literal-plus-operand pieces, and render() joins them with operand texts looked up by name. When
 * the plan was made from another template, or an operand it needs is absent, render() drops what
 * it has built and passes the whole statement to render_by_scan(), which reads the template
 * directly. A change to the output rules has to be made in both routes, or the fallback would
 * print differently.
 */
#include "fenn/cuda_impl/assemble/ptx/render_plan.h"

#include <cstring>
#include <typeinfo>

#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_line_space(char c) { return is_blank_or_tab(c) || c == '\n' || c == '\r'; }

// The text of the operand filed under name; null when there is none. A statement has a few
// operands with short names: they are compared in turn, length first, which costs less than
// the ordered search's string comparisons.
const std::string* operand_text(const std::map<std::string, PVOperand*>& operands, std::string_view name) {
  const PVOperand* operand = nullptr;
  for (const auto& [filed_name, filed] : operands) {
    if (filed_name.size() == name.size() && std::memcmp(filed_name.data(), name.data(), name.size()) == 0) {
      operand = filed;
      break;
    }
  }
  if (operand == nullptr) return nullptr;
  // Decoded operands are all of this class: the exact type is checked before the slower cast.
  if (typeid(*operand) == typeid(PVOperand_PTX)) return &operand->name;
  // Reached by a class derived from PVOperand_PTX or by another operand class; the latter gives
  // null, so callers treat it like a missing operand.
  auto* ptx = dynamic_cast<const PVOperand_PTX*>(operand);
  return ptx != nullptr ? &ptx->name : nullptr;
}

// Reads text[begin, end): a placeholder goes to on_placeholder(name), which writes the
// operand's text and says whether there was one; everything else, and the '$' of a
// placeholder without an operand, goes to on_char a character at a time, escapes resolved.
template <typename Placeholder, typename Char>
void scan(const std::string& text, size_t begin, size_t end, Placeholder&& on_placeholder, Char&& on_char) {
  size_t i = begin;
  while (i < end) {
    const char c = text[i];
    if (c == '$') {
      size_t name_begin = i + 1;
      size_t name_end = name_begin;
      size_t after = name_begin;
      if (name_begin < end && text[name_begin] == '{') {
        // "${x:hi}" yields the name "x" and resumes after the brace; the part after ':' is
        // dropped. A ':' found beyond the closing brace belongs to later text, so the name then
        // ends at the brace. Without a closing brace before end the name stays empty and the '$'
        // is copied as text.
        const size_t close = text.find('}', name_begin + 1);
        if (close != std::string::npos && close < end) {
          name_begin = name_begin + 1;
          name_end = text.find(':', name_begin);
          if (name_end == std::string::npos || name_end > close) name_end = close;
          after = close + 1;
        }
      } else {
        while (name_end < end && is_name_char(text[name_end])) ++name_end;
        after = name_end;
      }
      // An empty name is rejected before the callback runs. When the callback finds no operand,
      // just the '$' is written and i moves by one, so the rest of the placeholder is read as
      // ordinary text: "$x" without an operand comes out as "$x".
      if (name_end > name_begin &&
          on_placeholder(std::string_view(text).substr(name_begin, name_end - name_begin))) {
        i = after;
        continue;
      }
      on_char(c);
      ++i;
      continue;
    }
    // Two equal braces give one. Placeholders are tested earlier, so in "${d}}}" the first brace
    // closes the name and the other two become a single "}".
    if ((c == '{' || c == '}') && i + 1 < end && text[i + 1] == c) {
      on_char(c);
      i += 2;
      continue;
    }
    if (c == '\\' && i + 1 < end && (text[i + 1] == '{' || text[i + 1] == '}')) {
      on_char(text[i + 1]);
      i += 2;
      continue;
    }
    on_char(c);
    ++i;
  }
}

// Where the template's opcode starts (after a guard token and its blanks) and where it ends.
struct template_layout_t {
  size_t guard_end = 0;
  size_t opcode_begin = 0;
  size_t opcode_end = 0;
};

template_layout_t layout_of(const std::string& text) {
  template_layout_t layout;
  // For "@$p  add.u32 $d;" guard_end is 3, opcode_begin is 5 and opcode_end is 12. Without a guard
  // the first two stay 0, which makes the guard gap empty.
  if (!text.empty() && text[0] == '@') {
    size_t token_end = 0;
    while (token_end < text.size() && !is_blank_or_tab(text[token_end])) ++token_end;
    size_t rest = token_end;
    while (rest < text.size() && is_blank_or_tab(text[rest])) ++rest;
    layout.guard_end = token_end;
    layout.opcode_begin = rest;
  }
  size_t end = layout.opcode_begin;
  while (end < text.size() && !is_line_space(text[end])) ++end;
  // With no white space after the opcode, as in "ret;", the word is cut at the ';' so that the
  // terminator stays in the tail and survives when opcode_word replaces the opcode.
  if (end == text.size()) {
    end = text.find(';', layout.opcode_begin);
    if (end == std::string::npos) end = text.size();
  }
  layout.opcode_end = end;
  return layout;
}

void append_guard(std::string& out, const std::string& predicate, bool negated) {
  out += '@';
  if (negated) out += '!';
  out += predicate;
}

}  // namespace

pv_ptx_render_plan_t::pv_ptx_render_plan_t(const std::string& asm_template) : _made(true), _source(asm_template) {
  const template_layout_t layout = layout_of(asm_template);
  _guarded = !asm_template.empty() && asm_template[0] == '@';
  _guard_gap = asm_template.substr(layout.guard_end, layout.opcode_begin - layout.guard_end);
  _opcode = asm_template.substr(layout.opcode_begin, layout.opcode_end - layout.opcode_begin);
  // The list starts with one open piece so back() is valid at once. A placeholder closes the
  // current piece and opens the next: " $d, $a;" becomes (" ", d), (", ", a), (";", no operand).
  _list_pieces.emplace_back();
  scan(
      asm_template, layout.opcode_end, asm_template.size(),
      [&](std::string_view name) {
        _list_pieces.back().operand.assign(name);
        _list_pieces.emplace_back();
        // Operands are not known yet, so a named placeholder is accepted here and its absence is
        // dealt with in render().
        return true;
      },
      [&](char c) { _list_pieces.back().literal += c; });
}

std::string pv_ptx_render_plan_t::render(const std::string& asm_template, const std::map<std::string, PVOperand*>& operands,
                                         bool predicate_negated, const std::string& opcode_word) const {
  if (!_made || asm_template != _source) {
    return render_by_scan(asm_template, operands, predicate_negated, opcode_word);
  }
  const std::string* predicate = operand_text(operands, "predicate");
  // The plan keeps the blanks after the guard but not the guard token itself, so without a
  // predicate the token can be had only from the template.
  if (_guarded && predicate == nullptr) return render_by_scan(asm_template, operands, predicate_negated, opcode_word);

  std::string out;
  out.reserve(asm_template.size() + 64);
  if (predicate != nullptr) {
    append_guard(out, *predicate, predicate_negated);
    if (_guarded) {
      out += _guard_gap;
    } else {
      out += ' ';
    }
  }
  // The opcode is copied unscanned: a '$' variable inside it gets its value through opcode_word,
  // not through the operand map.
  out += opcode_word.empty() ? _opcode : opcode_word;
  for (const piece_t& piece : _list_pieces) {
    out += piece.literal;
    // Just the closing piece has an empty name, since scan() does not report empty ones.
    if (piece.operand.empty()) continue;
    const std::string* value = operand_text(operands, piece.operand);
    if (value == nullptr) return render_by_scan(asm_template, operands, predicate_negated, opcode_word);
    out += *value;
  }
  return out;
}

std::string pv_ptx_render_plan_t::render_by_scan(const std::string& text, const std::map<std::string, PVOperand*>& operands,
                                                 bool predicate_negated, const std::string& opcode_word) {
  std::string out;
  out.reserve(text.size() + 64);
  auto substitute = [&](size_t begin, size_t end) {
    scan(
        text, begin, end,
        [&](std::string_view name) {
          const std::string* value = operand_text(operands, name);
          if (value != nullptr) out += *value;
          return value != nullptr;
        },
        [&](char c) { out += c; });
  };

  const template_layout_t layout = layout_of(text);
  const std::string* predicate = operand_text(operands, "predicate");
  if (!text.empty() && text[0] == '@') {
    if (predicate != nullptr) {
      append_guard(out, *predicate, predicate_negated);
      out.append(text, layout.guard_end, layout.opcode_begin - layout.guard_end);
    } else {
      // No predicate is filed, so the guard is scanned like other text and predicate_negated has
      // no effect on it.
      substitute(0, layout.opcode_begin);
    }
  } else if (predicate != nullptr) {
    append_guard(out, *predicate, predicate_negated);
    out += ' ';
  }
  if (!opcode_word.empty()) {
    out += opcode_word;
  } else {
    out.append(text, layout.opcode_begin, layout.opcode_end - layout.opcode_begin);
  }
  substitute(layout.opcode_end, text.size());
  return out;
}
