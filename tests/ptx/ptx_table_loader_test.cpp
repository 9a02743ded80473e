/*
 * Feeds form tables to the loader of PVInstructionSet_PTX and checks the returned code, the text
 * on stderr and the definitions left in the set. Good tables come first, then a template that
 * fails to compile, then files that are missing, are not JSON or have the wrong shape. Two
 * containers of the set are compared throughout: list_instruction_defs, which keeps load order,
 * and map_mnemonic_to_defs, which finds definitions by mnemonic. They can differ after a failure,
 * so a test must choose the one it means. Each case starts from a new set, because loading adds to
 * what a set already holds.
 */
#include <gtest/gtest.h>

#include <string>

#include "ptx/ptx_test_util.h"

namespace {

using nlohmann::json;
using pv_test::entry;

// Uses find, since the set is const and operator[] would not compile. An unknown mnemonic gives an
// empty list, which lets the cases that load nothing compare against {} without a branch of their
// own.
std::vector<std::string> names_of(const PVInstructionSet_PTX& set, const std::string& mnemonic) {
  std::vector<std::string> names;
  auto found = set.map_mnemonic_to_defs.find(mnemonic);
  if (found == set.map_mnemonic_to_defs.end()) return names;
  for (const PVInstructionDef_PTX* def : found->second) names.push_back(def->name);
  return names;
}

TEST(FormTableLoaderTest, FilesAndRootShapesLoadInOrder) {
  const json add = entry("ADD", "add.s32 \t$d, $a, $b;", {{"a", "B32"}, {"b", "B32"}}, {{"d", "B32"}});
  const json add_imm = entry("ADDi", "add.s32 \t$d, $a, $b;", {{"a", "B32"}, {"b", "i32imm"}}, {{"d", "B32"}});
  // Must leave neither a definition nor an error: the array case has three entries, expects two
  // definitions and still expects PV_SUCCESS.
  const json skipped = entry("BRX_START", "not even a template");
  struct {
    std::string name;
    std::string text;
    std::vector<std::string> add_names;
  } cases[] = {
      {"array", json::array({add, skipped, add_imm}).dump(), {"ADD", "ADDi"}},
      {"object root, values in key order", json{{"z", add_imm}, {"a", add}}.dump(), {"ADD", "ADDi"}},
      {"null root", "null", {}},
      {"empty array", "[]", {}},
  };
  // In the object case "z" is written before "a", but nlohmann::json keeps object keys sorted, so
  // the dumped text has "a" (ADD) first and the expected order is ADD, ADDi.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PVInstructionSet_PTX set("8.5", 0);
    ASSERT_EQ(pv_test::load_forms_text(set, c.text), PV_SUCCESS);
    EXPECT_EQ(names_of(set, "add"), c.add_names);
    // The lookup above sees only "add"; the total also shows that the skipped entry made no
    // definition under some other mnemonic.
    EXPECT_EQ(set.list_instruction_defs.size(), c.add_names.size());
  }

  // A second file adds to the first.
  PVInstructionSet_PTX set("8.5", 0);
  ASSERT_EQ(pv_test::load_forms(set, json::array({add})), PV_SUCCESS);
  ASSERT_EQ(pv_test::load_forms(set, json::array({add_imm})), PV_SUCCESS);
  EXPECT_EQ(names_of(set, "add"), (std::vector<std::string>{"ADD", "ADDi"}));
  // The list holds base class pointers, so the PTX fields are reached through a cast. Index 0 is
  // ADD, from the first file.
  const auto* def = dynamic_cast<const PVInstructionDef_PTX*>(set.list_instruction_defs[0]);
  EXPECT_EQ(def->readable_name, "ADD");
  EXPECT_EQ(def->params()->version, "8.5");
  EXPECT_EQ(def->asm_template, "add.s32 \t$d, $a, $b;");
}

TEST(FormTableLoaderTest, OperandListsInEveryAcceptedShape) {
  // Here "outs" is an object whose values are the operands, "ins" is an array, and "other" is a
  // number that the loader has to pass over without failing.
  json operands_object = {{"name", "O"},
                          {"asm", "mov.b32 \t$d, $s;"},
                          {"operands",
                           {{"outs", {{"x", {{"name", "d"}, {"type", "B32"}}}}},
                            {"ins", {{{"name", "s"}, {"type", "B32"}}, {{"name", "d"}, {"type", "i32imm"}}}},
                            {"other", 5}}}};
  // A missing "operands" member and, below, an empty array in its place both mean an instruction
  // without operands.
  json no_operands = {{"name", "N"}, {"asm", "exit;"}};
  json operands_array = {{"name", "A"}, {"asm", "ret;"}, {"operands", json::array()}};
  PVInstructionSet_PTX set("8.5", 0);
  ASSERT_EQ(pv_test::load_forms(set, json::array({operands_object, no_operands, operands_array})), PV_SUCCESS);
  const auto* mov = dynamic_cast<const PVInstructionDef_PTX*>(set.list_instruction_defs[0]);
  // The operand named in both lists: the later ("ins") one stays.
  ASSERT_EQ(mov->map_var_to_operand_def.count("d"), 1u);
  // "r" is what an operand from "ins" gets. Had the "outs" entry for d won, the type would still
  // be B32.
  EXPECT_EQ(mov->map_var_to_operand_def.at("d")->optype, "r");
  EXPECT_EQ(mov->map_var_to_operand_def.at("d")->type, "i32imm");
  EXPECT_EQ(mov->map_var_to_operand_def.at("s")->optype, "r");
  // Definitions 1 and 2 are no_operands and operands_array, as the list follows the order of the
  // table.
  for (size_t i = 1; i < 3; ++i) {
    const auto* def = dynamic_cast<const PVInstructionDef_PTX*>(set.list_instruction_defs[i]);
    EXPECT_EQ(def->map_var_to_operand_def.size(), 1u);  // only the compiler's "predicate"
  }
}

TEST(FormTableLoaderTest, AFailingTemplateStopsTheFileAndKeepsWhatLoaded) {
  // BAD fails because its template uses $nope, which its operand list does not declare. SUB is a
  // good entry placed after it, to show that loading stops there.
  json rows = json::array({entry("ADD", "add.s32 \t$d;", {{"d", "B32"}}), entry("ADD2", "add.u32 \t$d;", {{"d", "B32"}}),
                           entry("BAD", "add.s32 \t$d, $nope;", {{"d", "B32"}}),
                           entry("SUB", "sub.s32 \t$d;", {{"d", "B32"}})});
  PVInstructionSet_PTX set("8.5", 0);
  testing::internal::CaptureStderr();
  pv_retval_t retval = pv_test::load_forms(set, rows);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
  // The report quotes the source text of the failing call, so renaming that method or its argument
  // changes this string. The 9 is the value of PV_FAILED_INVALID_INPUT.
  EXPECT_NE(report.find("failed to call this->__compile_asm_template(def): retval(9)"), std::string::npos) << report;
  EXPECT_NE(report.find("failed to compile asm template for instruction: BAD"), std::string::npos);
  EXPECT_EQ(names_of(set, "add"), (std::vector<std::string>{"ADD", "ADD2"}));
  EXPECT_EQ(set.map_mnemonic_to_defs.count("sub"), 0u);
  // The three are ADD, ADD2 and BAD. A definition joins the list before its template is compiled
  // and the mnemonic map only afterwards, so BAD is counted here but cannot be found by mnemonic.
  EXPECT_EQ(set.list_instruction_defs.size(), 3u);
}

TEST(FormTableLoaderTest, UnreadableOrMalformedFilesReturnACode) {
  // Each message is a part of the expected report, and loaded is the number of mnemonics present
  // after the failure. A syntax error loads nothing, even after a whole entry, while a wrong shape
  // is met entry by entry: with "asm" missing in entry 1, entry 0 ("ret") stays and loaded is 1.
  struct {
    std::string name;
    std::string text;  // empty: no file at all
    pv_retval_t code;
    std::string message;
    size_t loaded;
  } cases[] = {
      {"missing file", "", PV_FAILED_NOT_EXIST, "Failed to open file: ", 0},
      {"not JSON", "[{\"name\": \"A\",", PV_FAILED_INVALID_INPUT, "Failed to parse json file: ", 0},
      {"not JSON after a whole entry", R"([{"name": "R", "asm": "ret;"}, {"name": )", PV_FAILED_INVALID_INPUT,
       "Failed to parse json file: ", 0},
      {"name not a string", R"([{"name": 5, "asm": "ret;"}])", PV_FAILED_INVALID_INPUT,
       "entry 0: member \"name\" must be a string, but is number", 0},
      {"asm missing", R"([{"name": "R", "asm": "ret;"}, {"name": "E"}])", PV_FAILED_INVALID_INPUT,
       "entry 1: member \"asm\" must be a string, but is null", 1},
      {"entry not an object", R"([{"name": "R", "asm": "ret;"}, 7])", PV_FAILED_INVALID_INPUT, "entry 1 is not an object",
       1},
      {"entry a list", R"([{"name": "R", "asm": "ret;"}, [{"name": "S", "asm": "ret;"}], {"name": "T", "asm": "ret;"}])",
       PV_FAILED_INVALID_INPUT, "entry 1 is not an object", 1},
      {"operand not an object", R"([{"name": "R", "asm": "ret;", "operands": {"ins": [3]}}])", PV_FAILED_INVALID_INPUT,
       "operands.ins item is not an object", 0},
      {"operand type missing", R"([{"name": "R", "asm": "ret;", "operands": {"outs": [{"name": "d"}]}}])",
       PV_FAILED_INVALID_INPUT, "member \"type\" must be a string, but is null", 0},
      {"operand list a string", R"([{"name": "R", "asm": "ret;", "operands": {"ins": "d"}}])", PV_FAILED_INVALID_INPUT,
       "operands.ins is not a list", 0},
      // Refused while checked, before anything is built: this deep a document took seconds and
      // hundreds of megabytes, then failed for its shape.
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), PV_FAILED_INVALID_INPUT,
       "the table nests deeper than 64 levels", 0},
      {"entry nested 100000 deep",
       R"([{"name": "R", "asm": "ret;"}, {"name": "S", "asm": "ret;", "operands": {"ins": )" +
           std::string(100000, '[') + std::string(100000, ']') + "}}]",
       PV_FAILED_INVALID_INPUT, "the table nests deeper than 64 levels", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PVInstructionSet_PTX set("8.5", 0);
    pv_test::TempDir dir;
    std::string path = (dir / "forms.json").string();
    // Without a file the path still lies in an existing directory, so the missing file is the only
    // reason for the failure.
    if (!c.text.empty()) pv_test::write_file(path, c.text);
    testing::internal::CaptureStderr();
    // Calls the loader directly because load_forms_text would write a file in every case,
    // including the one that needs none.
    pv_retval_t retval = set.load_metadata_from_json_file(path);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, c.code);
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    EXPECT_EQ(set.map_mnemonic_to_defs.size(), c.loaded);
  }
}

}  // namespace
