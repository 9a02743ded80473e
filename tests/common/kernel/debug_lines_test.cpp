/*
 * Checks the tables that link instruction addresses to source lines, kept once for ordinary source
 * and once for PTX. A setter takes an address-to-line map and statement flags, then derives the
 * file set, the addresses of each line and their merged runs; a second call rebuilds all of it.
 * The serializers add these tables to a JSON object the caller supplies and report failure if it
 * is something else. File names are treated as raw bytes and escaped only on export.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/kernel_kit.h"

namespace {

using pv_test::KitKernelDef;
using key = PVKernelDef::line_key_t;
using runs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(DebugLinesTest, EmptyMapsGiveEmptyJson) {
  KitKernelDef def;
  def.mangled_prototype = "_Z1kv";
  ASSERT_EQ(def.set_debug_info({}, {}), PV_SUCCESS);
  nlohmann::json out;
  ASSERT_EQ(def.serialize_debug_info(out), PV_SUCCESS);
  // Every key is written even when its table is empty. Tables keyed by an address or a file and
  // line pair become arrays, since JSON object keys must be strings.
  EXPECT_EQ(out.dump(),
            R"({"mangled_prototype":"_Z1kv","map_address_to_line":[],"map_line_metadata":{},)"
            R"("map_line_to_addresses":[]})");
}

TEST(DebugLinesTest, LinesTheirRunsAndJson) {
  KitKernelDef def;
  def.mangled_prototype = "_Z1kv";
  ASSERT_EQ(def.set_debug_info({{0x10, {"a.cu", 3}},
                                {0x11, {"a.cu", 3}},
                                {0x12, {"a.cu", 3}},
                                {0x20, {"a.cu", 3}},
                                {0x30, {"b.cu", 3}},
                                {0x40, {"b.cu", 3}}},
                               {{{"a.cu", 3}, true}}),
            PV_SUCCESS);
  EXPECT_EQ(def.set_filepaths, (std::set<std::string>{"a.cu", "b.cu"}));
  const auto* a3 = def.map_line_metadata.at({"a.cu", 3});
  // Addresses that follow each other by 1 merge into one run with both ends included: 0x10 to 0x12
  // become 16 to 18, while 0x20 stands alone as 32 to 32.
  EXPECT_EQ(a3->blocks, (runs{{16, 18}, {32, 32}}));
  EXPECT_TRUE(a3->is_stmt);
  const auto* b3 = def.map_line_metadata.at({"b.cu", 3});
  EXPECT_EQ(b3->blocks, (runs{{48, 48}, {64, 64}}));
  EXPECT_FALSE(b3->is_stmt);  // missing from the statement-flag map

  // Serializing adds to the object, so a key that was there before must survive.
  nlohmann::json out = {{"kept", 1}};
  ASSERT_EQ(def.serialize_debug_info(out), PV_SUCCESS);
  EXPECT_EQ(out.dump(),
            R"({"kept":1,"mangled_prototype":"_Z1kv","map_address_to_line":[[16,["a.cu",3]],)"
            R"([17,["a.cu",3]],[18,["a.cu",3]],[32,["a.cu",3]],[48,["b.cu",3]],[64,["b.cu",3]]],)"
            R"("map_line_metadata":{"a.cu":{"3":{"addresses":[16,17,18,32],"blocks":[[16,18],)"
            R"([32,32]],"is_stmt":true,"line":3}},"b.cu":{"3":{"addresses":[48,64],)"
            R"("blocks":[[48,48],[64,64]],"is_stmt":false,"line":3}}},"map_line_to_addresses":)"
            R"([[["a.cu",3],[16,17,18,32]],[["b.cu",3],[48,64]]]})");
}

TEST(DebugLinesTest, SettingTwiceReplacesRatherThanAdds) {
  KitKernelDef def;
  std::map<uint64_t, key> lines{{0x10, {"a.cu", 3}}, {0x11, {"a.cu", 3}}, {0x40, {"a.cu", 9}}};
  ASSERT_EQ(def.set_ptx_debug_info(lines, {}), PV_SUCCESS);
  auto* record = def.map_ptx_line_metadata.at({"a.cu", 3});
  lines.erase(0x40);
  ASSERT_EQ(def.set_ptx_debug_info(lines, {}), PV_SUCCESS);
  EXPECT_EQ(def.map_ptx_line_metadata.at({"a.cu", 3}), record);  // the record is reused
  EXPECT_EQ(record->blocks, (runs{{16, 17}}));
  // Had the reused record not been emptied first, the addresses would read 16, 17, 16, 17.
  EXPECT_EQ(record->addresses, (std::vector<uint64_t>{16, 17}));
  EXPECT_EQ(def.map_ptx_line_metadata.count({"a.cu", 9}), 0u);
  EXPECT_EQ(def.map_ptx_line_to_addresses.count({"a.cu", 9}), 0u);
}

TEST(DebugLinesTest, OutputThatIsNotAnObjectGivesOneAndAWarning) {
  KitKernelDef def;
  def.mangled_prototype = "_Z1kv";
  def.set_debug_info({{0x10, {"a.cu", 3}}}, {});
  def.set_ptx_debug_info({{0x10, {"k.ptx", 30}}}, {});
  for (bool ptx : {false, true}) {
    // Adding a string key to a JSON array makes the library throw. The serializer has to catch
    // that and turn it into PV_FAILED and a warning.
    nlohmann::json out = nlohmann::json::array();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ptx ? def.serialize_ptx_debug_info(out) : def.serialize_debug_info(out), PV_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    // The match stops at "exception(" because what follows is the JSON library's own wording.
    EXPECT_NE(err.find(ptx ? "]  failed to serialize PTX debug info, caught exception: "
                             "kernel(_Z1kv), exception("
                           : "]  failed to serialize debug info, caught exception: "
                             "kernel(_Z1kv), exception("),
              std::string::npos)
        << err;
  }
}

// File names are bytes: two that differ only in bytes outside UTF-8 stay two keys of the export,
// written escaped, while the members keep the bytes. The text form agrees with the tree.
TEST(DebugLinesTest, FileNamesOutsideUtf8StayApartInTheExport) {
  KitKernelDef def;
  def.mangled_prototype = "_Z1kv";
  // The byte 0xE9 followed by a dot is not valid UTF-8, so it cannot be written to JSON as it is.
  const std::string e9 = "caf\xe9.cu";
  const std::string e8 = "caf\xe8.cu";
  // This name holds a real backslash and spells out the escaped form of the first one. To keep
  // them apart, the export must double the backslash.
  const std::string looks_escaped = "caf\\xE9.cu";
  ASSERT_EQ(def.set_ptx_debug_info({{0x10, {e9, 3}}, {0x20, {e8, 3}}, {0x30, {looks_escaped, 3}}, {0x40, {"b.cu", 1}}},
                                   {{{e9, 3}, true}}),
            PV_SUCCESS);
  EXPECT_EQ(def.set_ptx_filepaths, (std::set<std::string>{e9, e8, looks_escaped, "b.cu"}));
  nlohmann::json out;
  ASSERT_EQ(def.serialize_ptx_debug_info(out), PV_SUCCESS);
  const nlohmann::json& files = out["map_ptx_line_metadata"];
  // Fewer than 4 entries would mean that two names had collapsed into one key.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files.at("caf\\xE9.cu").at("3").at("addresses"), nlohmann::json({0x10}));
  EXPECT_EQ(files.at("caf\\xE8.cu").at("3").at("addresses"), nlohmann::json({0x20}));
  EXPECT_EQ(files.at("caf\\\\xE9.cu").at("3").at("addresses"), nlohmann::json({0x30}));
  EXPECT_EQ(out["map_address_to_ptx_line"][1], nlohmann::json::parse(R"([32, ["caf\\xE8.cu", 3]])"));
  // Entries are ordered by file name first, so "b.cu" leads although it has the highest address.
  EXPECT_EQ(out["map_ptx_line_to_addresses"][0][0][0], "b.cu");

  std::string text;
  ASSERT_EQ(def.ptx_debug_info_json_text(2, text, [](std::string&) {}), PV_SUCCESS);
  // With a callback that does nothing, the string must hold the whole output, byte for byte what
  // the tree prints at indent 2.
  EXPECT_EQ(text, out.dump(2));
}

}  // namespace
