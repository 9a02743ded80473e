// Description members that would make the decoder or encoder misbehave are refused at load,
// with a report naming the member, the class and the field.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassClass;
using pv_test::SassDescBuilder;

// One row of the table. An empty field name in a refused row means that the report need not name a
// field, as for a bad opcode.
struct Refusal {
  const char* what;
  std::function<void(SassClass&)> make;  // adds the bad (or harmless) field to class "k_"
  bool refused;
  const char* field;  // the field named in the report
};

// Most limits have a row on either side: bit 127 and 128, 64 and 65 bits, default 0xff and 0x100,
// opcode 0x1fff and 0x2000. A range written from high to low, {127, 120}, is accepted.
// 18446744073709551616 is 2 to the power 64, one more than a 64-bit constant can hold. The list is
// static, so the returned reference stays valid between calls.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"range past the word", [](SassClass& c) { c.field("Rd", {{120, 128}}); }, true, "Rd"},
      {"range ending on the last bit", [](SassClass& c) { c.field("Rd", {{127, 120}}); }, false, ""},
      {"negative bit", [](SassClass& c) { c.field("Rd", {{-1, 3}}); }, true, "Rd"},
      {"constant past the word", [](SassClass& c) { c.constant("op", {{200, 201}}, 1); }, true, "op"},
      {"65-bit field", [](SassClass& c) { c.field("imm", {{0, 63}, {64, 64}}); }, true, "imm"},
      {"64-bit field", [](SassClass& c) { c.field("imm", {{0, 31}, {64, 95}}); }, false, ""},
      {"constant not a number", [](SassClass& c) { c.constant_text("op", {{12, 15}}, "3a"); }, true, "op"},
      {"constant empty", [](SassClass& c) { c.constant_text("op", {{12, 15}}, ""); }, true, "op"},
      {"constant negative", [](SassClass& c) { c.constant_text("op", {{12, 15}}, "-1"); }, true, "op"},
      {"constant with space", [](SassClass& c) { c.constant_text("op", {{12, 15}}, " 1"); }, true, "op"},
      {"constant above 64 bits", [](SassClass& c) { c.constant_text("op", {{12, 15}}, "18446744073709551616"); },
       true, "op"},
      {"constant of 64 bits", [](SassClass& c) { c.constant_text("op", {{12, 15}}, "18446744073709551615"); },
       false, ""},
      {"scale 3", [](SassClass& c) { c.scaled_field("imm", {{32, 39}}, 3); }, true, "imm"},
      {"scale 12", [](SassClass& c) { c.scaled_field("imm", {{32, 39}}, 12); }, true, "imm"},
      {"scale 8", [](SassClass& c) { c.scaled_field("imm", {{32, 39}}, 8); }, false, ""},
      {"no scale", [](SassClass& c) { c.scaled_field("imm", {{32, 39}}, 0); }, false, ""},
      {"scale on a plain field",
       [](SassClass& c) {
         c.scaled_field("imm", {{32, 39}}, 3);
         // Turns the entry just added into a plain field while its scale of 3 stays in the
         // message, so the scale must be ignored rather than refused.
         c.proto().mutable_encoding(c.proto().encoding_size() - 1)->set_type("normal");
       },
       false, ""},
      {"combined, missing table", [](SassClass& c) { c.combined_field("x", {{105, 109}}, "TABLES_none", 0); },
       true, "x"},
      {"combined, position past the table",
       [](SassClass& c) { c.combined_field("x", {{105, 109}}, "TABLES_two", 2); }, true, "x"},
      {"combined, table without mappings",
       [](SassClass& c) { c.combined_field("x", {{105, 109}}, "TABLES_empty", 0); }, true, "x"},
      {"combined, last position", [](SassClass& c) { c.combined_field("x", {{105, 109}}, "TABLES_two", 1); },
       false, ""},
      {"default wider than its field", [](SassClass& c) { c.field("u", {{104, 111}}).with_default(0x100); }, true,
       "u"},
      {"default filling its field", [](SassClass& c) { c.field("u", {{104, 111}}).with_default(0xff); }, false, ""},
      {"opcode of 14 bits", [](SassClass& c) { c.proto().set_opcode(0x2000); }, true, ""},
      {"opcode cut to 16 bits", [](SassClass& c) { c.proto().set_opcode(0x12345); }, true, ""},
      {"largest opcode", [](SassClass& c) { c.proto().set_opcode(0x1fff); }, false, ""},
  };
  return cases;
}

// Loads each case between two good classes and checks the result code, the report and the
// registered classes.
TEST(SassDescriptionRefusalTest, BadClassesAreRefusedAtLoad) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.what);
    SassDescBuilder desc;
    desc.add_class("ok_", 0x10).constant("op", {{12, 15}}, 1);
    // The class already has a good Rd field before the case adds its own or changes the opcode, so
    // the added member is the only reason for a refusal.
    c.make(desc.add_class("k_", 0x11).field("Rd", {{16, 23}}));
    desc.add_class("after_", 0x12);
    // Tables may follow the classes that use them.
    desc.add_table("TABLES_two", {{{1, 2}, 7}});
    desc.add_table("TABLES_empty", {});

    // The second argument is the word size in bytes, so 127 is the last bit a range may use.
    PVInstructionSet_SASS set("90", 16);
    testing::internal::CaptureStderr();
    pv_retval_t retval = desc.load(set);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.refused) {
      EXPECT_EQ(retval, PV_SUCCESS) << err;
      // A harmless row must leave all three classes registered, each under its own opcode.
      EXPECT_EQ(set.map_opcode_instruction_defs.size(), 3u);
      continue;
    }
    // One bad class makes the whole load return an error, though the loop below looks only for k_
    // and does not require the others to be absent.
    EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT);
    EXPECT_NE(err.find("refused instruction description"), std::string::npos) << err;
    EXPECT_NE(err.find("class(k_)"), std::string::npos) << err;
    // The report also has to name the description member that held the class.
    EXPECT_NE(err.find("instruction_k_.bin"), std::string::npos) << err;
    if (*c.field != '\0') {
      EXPECT_NE(err.find("field(" + std::string(c.field) + ")"), std::string::npos) << err;
    }
    // The refused class is never a decoding candidate.
    for (const auto& [key, def] : set.map_opcode_instruction_defs) EXPECT_NE(def->name, "k_");
  }
}

// The same description loads for a 16-byte word and fails for an 8-byte one, where bit 64 is the
// first bit outside. The limit therefore has to come from the set, not from a fixed 128.
TEST(SassDescriptionRefusalTest, RangesAreCheckedAgainstTheSetsWordSize) {
  SassDescBuilder desc;
  desc.add_class("k_", 0x11).field("Rd", {{64, 71}});
  PVInstructionSet_SASS wide("90", 16);
  EXPECT_EQ(desc.load(wide), PV_SUCCESS);
  PVInstructionSet_SASS narrow("70", 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(desc.load(narrow), PV_FAILED_INVALID_INPUT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the 64-bit instruction word"), std::string::npos);
}

}  // namespace
