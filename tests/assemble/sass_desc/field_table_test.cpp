/*
 * Checks the field table that maps tuples of separated keys to one combined value and back. Each
 * test builds a protobuf message, or raw bytes, and passes it through from_proto, then looks at
 * the two maps, the table name and the tuple length. Reading adds to what the table already holds,
 * and the tuple length fixed by the first mapping binds later mappings and later messages.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_field_table.h"
#include "instruction.pb.h"

namespace {

using Tuple = std::vector<uint8_t>;

struct Mapping {
  std::vector<int32_t> keys;
  int32_t value;
};

// Can be called repeatedly on one table; the tests use this to see what a second message keeps.
pv_retval_t load(PVInstructionFieldTable_SASS& table, const std::vector<Mapping>& mappings,
                 const std::string& name = "TABLES_x") {
  FieldTableProto proto;
  proto.set_table_name(name);
  for (const Mapping& mapping : mappings) {
    FieldTableMappingEntry* entry = proto.add_mappings();
    for (int32_t key : mapping.keys) entry->add_keys(key);
    entry->set_value(mapping.value);
  }
  std::istringstream stream(proto.SerializeAsString());
  return table.from_proto(stream);
}

TEST(SassFieldTableTest, LooksUpBothDirectionsWithLaterMappingsWinning) {
  struct Case {
    const char* what;
    std::vector<Mapping> mappings;
    std::vector<std::pair<Tuple, uint64_t>> seperated2combined;
    std::vector<std::pair<uint64_t, Tuple>> combined2seperated;
  };
  // Keys are cut to 8 bits: 257 becomes 1, -1 becomes 255 and 300 becomes 44. So 300 meets the
  // earlier key 44 and tuple {44} ends at 4, while the reverse map still holds both 3 and 4. The
  // value -1 is sign-extended to 64 bits, giving 18446744073709551615.
  const std::vector<Case> cases = {
      {"two positions", {{{1, 2}, 7}, {{3, 4}, 9}}, {{{1, 2}, 7}, {{3, 4}, 9}}, {{7, {1, 2}}, {9, {3, 4}}}},
      {"keys keep their low byte", {{{257}, 1}, {{-1}, 2}, {{44}, 3}, {{300}, 4}},
       {{{1}, 1}, {{255}, 2}, {{44}, 4}}, {{1, {1}}, {2, {255}}, {3, {44}}, {4, {44}}}},
      {"same tuple twice", {{{5}, 1}, {{5}, 2}}, {{{5}, 2}}, {{1, {5}}, {2, {5}}}},
      {"same value twice", {{{1}, 3}, {{2}, 3}}, {{{1}, 3}, {{2}, 3}}, {{3, {2}}}},
      {"negative value", {{{0}, -1}}, {{{0}, 18446744073709551615ull}}, {{18446744073709551615ull, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PVInstructionFieldTable_SASS table;
    ASSERT_EQ(load(table, c.mappings), PV_SUCCESS);
    EXPECT_EQ(table.table_name, "TABLES_x");
    EXPECT_EQ(table.nb_seperated_value, static_cast<int64_t>(c.mappings[0].keys.size()));
    EXPECT_EQ(table.map_seperated2combined,
              (std::map<Tuple, uint64_t>(c.seperated2combined.begin(), c.seperated2combined.end())));
    EXPECT_EQ(table.map_combined2seperated,
              (std::map<uint64_t, Tuple>(c.combined2seperated.begin(), c.combined2seperated.end())));
  }
}

TEST(SassFieldTableTest, EmptyTableHasNoPositions) {
  PVInstructionFieldTable_SASS table;
  EXPECT_EQ(load(table, {}), PV_SUCCESS);
  // -1 means that no length is fixed yet; a message without mappings leaves it so.
  EXPECT_EQ(table.nb_seperated_value, -1);
  EXPECT_TRUE(table.map_combined2seperated.empty());
}

TEST(SassFieldTableTest, KeyCountMismatchFailsAndKeepsEarlierMappings) {
  PVInstructionFieldTable_SASS table;
  testing::internal::CaptureStderr();
  // The first mapping fixes the length at 2, the second has 3 keys and stops the read, so the
  // valid {4, 5} after it is not stored.
  EXPECT_EQ(load(table, {{{1, 2}, 7}, {{1, 2, 3}, 8}, {{4, 5}, 9}}), PV_FAILED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("field table mapping entry has different number of keys: table_name(TABLES_x), "
                     "nb_seperated_value(2), list_seperated_value.size(3)"),
            std::string::npos)
      << err;
  EXPECT_EQ(table.map_combined2seperated, (std::map<uint64_t, Tuple>{{7, {1, 2}}}));

  // A second message must keep the length the first one fixed.
  EXPECT_EQ(load(table, {{{6}, 1}}), PV_FAILED);
  EXPECT_EQ(load(table, {{{6, 6}, 1}}, "TABLES_y"), PV_SUCCESS);
  EXPECT_EQ(table.table_name, "TABLES_y");
  // The mapping for 7 from the first message and the one for 1 from the last.
  EXPECT_EQ(table.map_combined2seperated.size(), 2u);
}

TEST(SassFieldTableTest, UnparsableMessageLeavesTheTableUnchanged) {
  PVInstructionFieldTable_SASS table;
  // Field 1 claims 5 bytes and only one follows.
  std::istringstream stream(std::string("\x0a\x05x", 3));
  testing::internal::CaptureStderr();
  EXPECT_EQ(table.from_proto(stream), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to parse field table metadata from proto string"),
            std::string::npos);
  EXPECT_EQ(table.nb_seperated_value, -1);
  EXPECT_EQ(table.table_name, "");
}

}  // namespace
