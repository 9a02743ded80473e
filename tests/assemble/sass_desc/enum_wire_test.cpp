// The direct read of the enumerations member against the read through the protobuf messages:
// the same enumerations from the sm_90 description, and from unusual or damaged bytes either
// the same enumerations or the same failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_enum_wire.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "sass90/sm90_kit.h"
#include "support/proto_wire.h"

namespace {

using proto_wire::length_delimited;
using proto_wire::tag;
using proto_wire::varint;

// What one load leaves behind, in types that compare with ==, so that two ways of reading can be
// checked against each other.
struct loaded_enums_t {
  pv_retval_t retval;
  std::map<std::string, std::map<int32_t, std::string>> value2label;
  std::vector<std::tuple<std::string, std::string, int32_t, bool>> entries;
};

// Loads bytes as the enumerations member of a set. With through_protobuf the stream throws on
// a bad read, which keeps the loader from reading its bytes in place: it parses the messages.
loaded_enums_t load(const std::string& bytes, bool through_protobuf) {
  PVInstructionSet_SASS set("90", 16);
  auto stream = std::make_unique<std::istringstream>(bytes, std::ios::in | std::ios::binary);
  if (through_protobuf) stream->exceptions(std::ios::badbit);
  PVInstructionSet_SASS::list_member_streams_t members;
  members.emplace_back("enum_defs.bin", std::move(stream));
  // Braced initialisers are evaluated left to right, so the load has run before the map is copied;
  // as arguments of a plain function call the order would be open.
  loaded_enums_t out{set.load_metadata_from_list_istreams(members), set.map_enum_value2label, {}};
  for (const auto& [name, entries] : set.map_enum_entries) {
    // Entries are flattened to tuples in name order, each name's entries in their stored order, so
    // a difference in order shows up too.
    for (const auto& entry : entries) out.entries.emplace_back(name, entry.label, entry.value, entry.has_value);
  }
  return out;
}

// Failures are compared as well: both ways must return the same code and leave the same partial
// contents.
void expect_same_load(const std::string& bytes) {
  const loaded_enums_t direct = load(bytes, false);
  const loaded_enums_t reference = load(bytes, true);
  EXPECT_EQ(direct.retval, reference.retval);
  EXPECT_EQ(direct.value2label, reference.value2label);
  EXPECT_EQ(direct.entries, reference.entries);
}

// Writes an entry as field 2 of its enumeration: label is field 1, value field 2 and has_value
// field 3, the last two as varints. The value is 64 bits wide so that a negative one can be passed
// sign-extended.
std::string entry(const std::string& label, uint64_t value, bool has_value) {
  return length_delimited(2, length_delimited(1, label) + tag(2, 0) + varint(value) + tag(3, 0) + varint(has_value));
}

// Each result is one element of the repeated field 1, so joining two results gives one message
// with two enumerations.
std::string enumeration(const std::string& name, const std::string& entries) {
  return length_delimited(1, length_delimited(1, name) + entries);
}

TEST(SassEnumWireTest, TheDescriptionsEnumerationsAreReadDirectlyAsProtobufReadsThem) {
  std::ifstream file(sm90_kit::members_dir() / "enum_defs.bin", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A file that could not be opened would give an empty string, and two empty loads would compare
  // equal.
  ASSERT_GT(bytes.size(), 1000u);
  PVInstructionSet_SASS set("90", 16);
  // Called by itself first, because load() falls back to the messages when the direct read
  // declines; without this check the comparison below could set protobuf against protobuf.
  ASSERT_TRUE(pv_sass_read_enums_wire(bytes, set)) << "the description's enumerations left to protobuf";
  const loaded_enums_t reference = load(bytes, true);
  ASSERT_EQ(reference.retval, PV_SUCCESS);
  EXPECT_EQ(set.map_enum_value2label, reference.value2label);
  EXPECT_EQ(load(bytes, false).entries, reference.entries);
}

TEST(SassEnumWireTest, UnusualBytesGiveWhatProtobufGives) {
  const uint64_t minus_two = static_cast<uint64_t>(int64_t{-2});
  // U8 and S8 share the value 0, so the later label S8 is the one kept for 0; N carries 3 but is
  // marked as having no value.
  const std::string plain = enumeration("SZ", entry("U8", 0, true) + entry("S8", 0, true) + entry("N", 3, false));
  struct case_t {
    const char* what;
    std::string bytes;
    bool read_directly;
  };
  // The flag says whether the direct reader takes the bytes or leaves them to protobuf. The cut
  // case drops N's value byte and its has_value tag and byte, so the enclosing lengths run past
  // the end.
  const std::vector<case_t> cases = {
      {"plain, a later label of a value wins", plain, true},
      {"a negative value in ten bytes", enumeration("SZ", entry("M2", minus_two, true)), true},
      {"a later enumeration of a name replaces it", plain + enumeration("SZ", entry("X", 1, true)), true},
      {"a field given twice: the last one counts",
       length_delimited(1, length_delimited(1, "A") + length_delimited(1, "B") + entry("L", 1, true)), true},
      {"a label beyond ASCII", enumeration("SZ", entry("\xc3\xa9", 1, true)), false},
      {"an unknown field", plain + tag(9, 0) + varint(1), false},
      {"a value with a length-delimited wire type", enumeration("SZ", length_delimited(2, length_delimited(2, "x"))),
       false},
      {"cut inside an entry", plain.substr(0, plain.size() - 3), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    PVInstructionSet_SASS set("90", 16);
    EXPECT_EQ(pv_sass_read_enums_wire(c.bytes, set), c.read_directly);
    // A declined read must leave nothing in the set, or the protobuf read that follows would add
    // to leftovers.
    if (!c.read_directly) {
      EXPECT_TRUE(set.map_enum_value2label.empty());
      EXPECT_TRUE(set.map_enum_entries.empty());
    }
    expect_same_load(c.bytes);
  }
}

}  // namespace
