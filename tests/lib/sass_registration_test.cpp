// Registration of SASS instruction sets from archives made by the packer.

#include <gtest/gtest.h>

#if __has_include("fenn/cuda_impl/assemble/sass/sass_instruction_set.h")

#include <set>

#include "common/base/exception.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "lib/lib_fixture.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_lib_test::detail_of;
using pv_lib_test::position_of;
namespace fs = std::filesystem;

// Adds the quotes around arch and file itself, while metadata goes in as raw JSON and has to be a
// complete value.
std::string sass_element(const std::string& arch, const std::string& file, const std::string& metadata) {
  return R"({"arch_version": ")" + arch + R"(", "file": ")" + file + R"(", "type": "isa_sass", "metadata": )" +
         metadata + "}";
}

// A folder with archives of a one-class description for "90" and "90a". The registry is
// emptied before and after: an earlier test of the same process may have registered sets, and
// the first set of an architecture wins.
class SassRegistration : public testing::Test {
 protected:
  void SetUp() override {
    clear_registry();
    // Both good archives are packed from this one description, so they differ only in
    // architecture. Its two classes are the two instruction definitions the first test counts.
    pv_test::SassDescBuilder desc;
    desc.add_class("iadd_", 0x210);
    desc.add_class("imad_", 0x224);
    pv_lib_test::pack_archive("90", dir / "sm_90.pbx", desc.members());
    pv_lib_test::pack_archive("90a", dir / "sm_90a.pbx", desc.members());
    // The archive itself is packed properly and only its member holds bytes that do not load, so
    // the failure comes from loading the members, not from opening the file.
    pv_lib_test::pack_archive("90", dir / "broken.pbx", {{"instruction_bad.bin", "\xff\xff\xff"}});
  }
  void TearDown() override { clear_registry(); }

  static void clear_registry() {
    // Architectures loaded from the same contents share one set.
    auto& map = PVKernelDef_CUDA_SASS::get_instruction_set_map();
    // Collecting the pointers in a std::set leaves one entry per object. If "90" and "90a" point
    // to one shared set, deleting through the map would free it twice. Pointers a test got from
    // registered() are invalid after this.
    std::set<PVInstructionSet_SASS*> sets;
    for (auto& [arch, set] : map) sets.insert(set);
    for (PVInstructionSet_SASS* set : sets) delete set;
    map.clear();
  }

  // The PVException message of a load over the folder, "" when it succeeds.
  std::string load(const std::string& meta) {
    // Replaces the meta.json of an earlier load in the same test; the archives stay. Only a
    // PVException becomes text, and any other exception fails the test.
    pv_test::write_file(dir / "meta.json", meta);
    try {
      __pv_run_load_sequence(dir.path().string());
    } catch (const PVException& error) {
      return error.what();
    }
    return "";
  }

  static PVInstructionSet_SASS* registered(const std::string& arch) {
    auto& map = PVKernelDef_CUDA_SASS::get_instruction_set_map();
    // Looked up with find, as the [] operator would add a null entry for an unknown architecture
    // and change the size of the map.
    auto found = map.find(arch);
    return found == map.end() ? nullptr : found->second;
  }

  pv_test::TempDir dir;
};

TEST_F(SassRegistration, SetsCarryTheirMetadataAndASecondRunKeepsThem) {
  const std::string meta =
      "[" + sass_element("90", "sm_90.pbx", R"({"instruction_size": 16, "max_general_reg_per_thread": 255, "x": [1]})") +
      "," + sass_element("90a", "sm_90a.pbx", R"({"instruction_size": 16.0})") + "]";
  ASSERT_EQ(load(meta), "");
  PVInstructionSet_SASS* sm90 = registered("90");
  PVInstructionSet_SASS* sm90a = registered("90a");
  ASSERT_NE(sm90, nullptr);
  ASSERT_NE(sm90a, nullptr);
  EXPECT_EQ(sm90->instruction_size, 16u);
  EXPECT_EQ(sm90->list_instruction_defs.size(), 2u);
  // The three members include instruction_size itself. The count comes before the reads below,
  // because [] on a map would insert a missing key.
  EXPECT_EQ(sm90->arch_metadata.size(), 3u);
  EXPECT_EQ(sm90->arch_metadata["max_general_reg_per_thread"], 255);
  EXPECT_EQ(sm90->arch_metadata["x"], nlohmann::json::array({1}));
  EXPECT_EQ(sm90a->instruction_size, 16u);

  ASSERT_EQ(load(meta), "");
  // Equal pointers show that the second load left the registered objects in place, so code holding
  // on to them stays valid.
  EXPECT_EQ(registered("90"), sm90);
  EXPECT_EQ(registered("90a"), sm90a);
  EXPECT_EQ(PVKernelDef_CUDA_SASS::get_instruction_set_map().size(), 2u);
}

TEST_F(SassRegistration, IdenticalContentsAndMetadataShareOneSet) {
  const std::string metadata = R"({"instruction_size": 16, "max_general_reg_per_thread": 255})";
  pv_test::SassDescBuilder other;
  // One class instead of the two in sm_90a.pbx, so the contents differ while the metadata can stay
  // the same.
  other.add_class("iadd_", 0x210);
  pv_lib_test::pack_archive("90a", dir / "other_90a.pbx", other.members());
  struct share_case {
    std::string second_file;
    std::string second_metadata;
    bool shared;
  };
  // Sharing needs both parts to match: the first case agrees in both, the second differs only in
  // metadata and the third only in contents.
  for (const share_case& c : {share_case{"sm_90a.pbx", metadata, true},
                              share_case{"sm_90a.pbx", R"({"instruction_size": 16})", false},
                              share_case{"other_90a.pbx", metadata, false}}) {
    SCOPED_TRACE(c.second_file + " " + c.second_metadata);
    // Without this, the sets of the previous case would win over the new ones and the comparison
    // would see the old result.
    clear_registry();
    ASSERT_EQ(load("[" + sass_element("90", "sm_90.pbx", metadata) + "," +
                   sass_element("90a", c.second_file, c.second_metadata) + "]"),
              "");
    ASSERT_NE(registered("90"), nullptr);
    ASSERT_NE(registered("90a"), nullptr);
    EXPECT_EQ(registered("90") == registered("90a"), c.shared);
    using metadata_t = std::map<std::string, nlohmann::json>;
    // Holds in all three cases: shared or not, the set found for "90a" has the metadata its own
    // element listed.
    EXPECT_EQ(registered("90a")->arch_metadata, nlohmann::json::parse(c.second_metadata).get<metadata_t>());
  }
}

TEST_F(SassRegistration, FirstSetOfAnArchitectureWins) {
  // Both elements name the same architecture and file, so the extra key alone tells which one was
  // kept. The repeat is no error, and its metadata is not merged into the first.
  ASSERT_EQ(load("[" + sass_element("90", "sm_90.pbx", R"({"instruction_size": 16, "first": true})") + "," +
                 sass_element("90", "sm_90.pbx", R"({"instruction_size": 16, "second": true})") + "]"),
            "");
  ASSERT_NE(registered("90"), nullptr);
  EXPECT_EQ(registered("90")->arch_metadata.count("first"), 1u);
  EXPECT_EQ(registered("90")->arch_metadata.count("second"), 0u);
}

TEST_F(SassRegistration, FailureAtTheThirdElementKeepsTheFirstTwo) {
  // Elements take effect one by one, and a failure does not undo the earlier ones. The third
  // repeats "90", yet its missing file is still reported, so the file check does not depend on
  // whether the architecture is already registered.
  const std::string message =
      load("[" + sass_element("90", "sm_90.pbx", R"({"instruction_size": 16})") + "," +
           sass_element("90a", "sm_90a.pbx", R"({"instruction_size": 16})") + "," +
           sass_element("90", "missing.pbx", R"({"instruction_size": 16})") + "]");
  EXPECT_EQ(position_of(message), "/src/fenn/cuda_impl/lib:98") << message;
  EXPECT_NE(registered("90"), nullptr);
  EXPECT_NE(registered("90a"), nullptr);
}

TEST_F(SassRegistration, MembersThatDoNotLoadFailAfterTheCheckedCallReport) {
  // The failure shows up twice: the failed call is reported on stderr, then the exception names
  // the archive. Both are collected before the checks.
  testing::internal::CaptureStderr();
  const std::string message = load("[" + sass_element("90", "broken.pbx", R"({"instruction_size": 16})") + "]");
  const std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_EQ(position_of(message), "/src/fenn/cuda_impl/lib:130") << message;
  EXPECT_EQ(detail_of(message), (dir / "broken.pbx").string());
  EXPECT_NE(reports.find("failed to call new_instruction_set_sass->load_metadata_from_list_istreams(list_file_streams): "
                         "retval("),
            std::string::npos)
      << reports;
  // A set whose members failed to load must not reach the registry, where it would block a later
  // good one for "90".
  EXPECT_EQ(registered("90"), nullptr);
}

}  // namespace

#endif
