// Comment blanking for PTX text. It removes exactly what regex_comment_overall matches,
// scanning left to right as a regex search would, but in linear time and constant stack:
//   - a block comment "/*" ... the first "*/" (across lines); an unclosed "/*" is no comment;
//   - a line comment "//" up to the end of its line ('\n' or '\r'), unless the text after
//     the slashes and optional white space begins with a scope-marker word.
// The readers of code (the module's kernel list, header edits, the body parse and the body
// edits) also take string literals ('"' to the next unescaped '"' on the line, or to the line's
// end), inside which comment marks open nothing: a .file path or a .pragma text may hold "/*",
// ";" or "{". To them a scope-marker comment is a line comment like any other: it ends at its
// line's end and carries no statement.

#include <algorithm>
#include <cstring>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

namespace {

bool is_regex_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_with_at(std::string_view text, size_t pos, const char* word) {
  size_t length = std::strlen(word);
  return text.size() - pos >= length && text.compare(pos, length, word) == 0;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// One past the string literal whose '"' stands at open: its closing '"', else its line's end.
size_t string_end(std::string_view text, size_t open) {
  size_t pos = open + 1;
  while (pos < text.size() && text[pos] != '"' && !is_line_end(text[pos])) {
    pos += text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] != '\n' ? 2 : 1;
  }
  return pos < text.size() && text[pos] == '"' ? pos + 1 : std::min(pos, text.size());
}

// Calls on_span(begin, end) for each comment, and with code set for each string literal too
// (and each scope-marker comment), in text order.
template <typename on_span_t>
void scan(std::string_view text, bool code, on_span_t on_span) {
  // Once a "*/" search has failed, no later "/*" can be closed either.
  bool block_close_exists = true;
  size_t pos = 0;
  while (pos + 1 < text.size()) {
    if (code && text[pos] == '"') {
      const size_t end = string_end(text, pos);
      on_span(pos, end);
      pos = end;
      continue;
    }
    if (text[pos] != '/') {
      ++pos;
      continue;
    }
    if (text[pos + 1] == '*' && block_close_exists) {
      size_t close = text.find("*/", pos + 2);
      if (close != std::string_view::npos) {
        on_span(pos, close + 2);
        pos = close + 2;
        continue;
      }
      block_close_exists = false;
    }
    if (text[pos + 1] == '/') {
      size_t after = pos + 2;
      while (after < text.size() && is_regex_space(text[after])) {
        ++after;
      }
      if (!code &&
          (starts_with_at(text, after, "__PV_SCOPE_START__") || starts_with_at(text, after, "__PV_SCOPE_END__"))) {
        ++pos;
        continue;
      }
      size_t end = pos + 2;
      while (end < text.size() && !is_line_end(text[end])) {
        ++end;
      }
      on_span(pos, end);
      pos = end;
      continue;
    }
    ++pos;
  }
}

void blank(std::string& text, bool code) {
  scan(text, code, [&text](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (text[i] != '\n') {
        text[i] = ' ';
      }
    }
  });
}

}  // namespace

void PVInstructionSet_PTX::blank_comments(std::string& text) { blank(text, false); }

void PVInstructionSet_PTX::blank_comments_and_strings(std::string& text) { blank(text, true); }

std::vector<std::pair<size_t, size_t>> PVInstructionSet_PTX::comment_and_string_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  scan(text, true, [&spans](size_t begin, size_t end) { spans.emplace_back(begin, end); });
  return spans;
}
