#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/util/json_writer.h"

namespace {

using json = nlohmann::json;

// What the JSON dependency writes for value standing `indent` blanks in: its indented dump, each
// later line that much further in (strings hold no raw line feed, so every '\n' ends a line).
std::string dependency_text(const json& value, int step, size_t indent) {
  std::string text = value.dump(step, ' ', false, json::error_handler_t::replace);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    text.insert(at + 1, indent, ' ');
  }
  return text;
}

TEST(JsonWriter, TextEqualsTheDependencysIndentedDump) {
  const json values[] = {
      json::object(),
      json::array(),
      "",
      "text",
      json(uint64_t{18446744073709551615u}),
      json(int64_t{-42}),
      1.5,
      nullptr,
      true,
      {{"b", {1, 2, {{"c", json::array()}}}}, {"a", json::object()}, {"d", {{"e", false}}}},
      json::array({json::array({json::object()}), json::object({{"x", json::array({1})}})}),
      // What strings need: quotes and backslashes, control bytes (named and \u forms), DEL
      // and well-formed UTF-8 as they are, ill-formed UTF-8 replaced, in values and in keys.
      {{"q\"uo\\te", "tab\there\nline\r\b\f"},
       {std::string("ctl\x01\x1f\x7f", 6), std::string("nul\0", 4)},
       {"caf\xc3\xa9", "sc\xffle\xe2\x82"},
       {"bad\xc3", {"\xed\xa0\x80", "\xf0\x9f\x98\x80"}}},
  };
  for (const json& value : values) {
    for (int step : {1, 4}) {
      for (size_t indent : {0u, 3u}) {
        SCOPED_TRACE(value.dump(-1, ' ', true, json::error_handler_t::replace) + " step " + std::to_string(step) +
                     " indent " + std::to_string(indent));
        std::string text;
        pv_json_text_writer_t writer(text, step, indent);
        writer.value_tree(value);
        EXPECT_EQ(text, dependency_text(value, step, indent));
      }
    }
  }
}

// Texts long enough to pass over in words, with a byte that needs escaping or checking at every
// position of a word: each is written as the dependency writes it, in a value and as a key.
TEST(JsonWriter, LongTextsEqualTheDependencysAtEveryPosition) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"};
  for (const std::string& special : specials) {
    for (size_t before = 0; before < 20; ++before) {
      for (const std::string& after : {std::string(), std::string(13, 'b'), "c" + special + "d"}) {
        const std::string text = std::string(before, 'a') + special + after;
        const json value = {{text, json::array({text, uint64_t{before}})}, {"n", before}};
        std::string written;
        pv_json_text_writer_t writer(written, 2, 1);
        writer.value_tree(value);
        EXPECT_EQ(written, dependency_text(value, 2, 1)) << before;
      }
    }
  }
}

// A description written once, for both writers: keys ascending, every kind of call.
template <class Writer>
void describe(Writer& writer) {
  writer.begin_object();
  writer.key("empty");
  writer.begin_array();
  writer.end_array();
  writer.empty_array_member("empty_too");
  writer.key("list");
  writer.begin_array();
  writer.value(uint64_t{7});
  writer.begin_object();
  writer.end_object();
  writer.value("x\xff");
  writer.value_tree({{"tree", {1, "two"}}});
  writer.end_array();
  writer.key("name");
  writer.value("n");
  writer.member("quoted", "a \"b\"");
  writer.end_object();
}

TEST(JsonWriter, OneDescriptionGivesTheTreeAndItsText) {
  json tree;
  pv_json_tree_writer_t tree_writer(tree);
  describe(tree_writer);
  const json expected = {{"empty", json::array()},
                         {"empty_too", json::array()},
                         {"list", {7, json::object(), "x\xff", {{"tree", {1, "two"}}}}},
                         {"name", "n"},
                         {"quoted", "a \"b\""}};
  EXPECT_EQ(tree, expected);
  std::string text;
  pv_json_text_writer_t text_writer(text, 2);
  describe(text_writer);
  EXPECT_EQ(text, pv_json_text(tree, 2));
}

// A writer opened while another is still making its value (an operand of another kind turning
// itself into text inside an instruction's) must not share its buffer: both texts come out whole.
TEST(JsonWriter, AWriterWithinAnotherKeepsItsOwnText) {
  const json inner_value = {{"inner", std::string(5000, 'i')}};
  std::string outer_text;
  std::string inner_text;
  {
    pv_json_text_writer_t outer(outer_text, 1);
    outer.begin_array();
    outer.value(std::string(3000, 'o'));
    {
      pv_json_text_writer_t inner(inner_text, 1);
      inner.value_tree(inner_value);
    }
    outer.value("after");
    outer.end_array();
  }
  EXPECT_EQ(inner_text, dependency_text(inner_value, 1, 0));
  EXPECT_EQ(outer_text, dependency_text(json::array({std::string(3000, 'o'), "after"}), 1, 0));
  // The next writer on the thread starts from a buffer left behind: nothing of it shows.
  std::string next_text;
  pv_json_text_writer_t next(next_text, 1);
  next.value("n");
  EXPECT_EQ(next_text, "\"n\"");
}

}  // namespace
