/*
 * Checks how a SASS instruction set is filled from a folder of description files and how file
 * system trouble comes back as return codes. The first test has the builder write a small
 * description into a temporary folder, adds entries the loader must pass over, and compares the
 * maps of the loaded set. The second test reuses one set for a missing folder, a plain file, a
 * member that does not parse and a folder without permissions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "support/sass_desc_builder.h"
#include "support/test_env.h"

namespace {

using pv_test::SassDescBuilder;

TEST(SassDirLoaderTest, ReadsInstructionTableAndSpecialRegisterFiles) {
  pv_test::TempDir dir;
  SassDescBuilder desc;
  desc.add_class("iadd_", 0x210).combined_field("x", {{105, 109}}, "TABLES_a", 0);
  desc.add_class("", 0x211);
  desc.add_table("TABLES_a", {{{3}, 1}});
  desc.add_special_register("SR_TID.X", 33);
  desc.add_enum("E", {{"x", 1}});  // the folder loader reads no enumerations
  desc.write_dir(dir.path());
  // Added after write_dir, so the folder does not hold it; the exact map comparison below expects
  // SR_TID.X alone.
  desc.add_special_register("SR_OTHER", 1);
  pv_test::write_file(dir / "special_register_other.bin", std::string());  // only the map file is read
  std::filesystem::create_directory(dir / "instruction_sub.bin");          // not a regular file

  PVInstructionSet_SASS set("90", 16);
  ASSERT_EQ(set.load_metadata_from_dir(dir.path().string()), PV_SUCCESS);
  EXPECT_EQ(set.dir_metadatas, dir.path().string());
  // Two classes were written. The directory instruction_sub.bin fits the member name pattern, and
  // opening it as a class would change this count or the return code.
  EXPECT_EQ(set.list_instruction_defs.size(), 2u);
  EXPECT_EQ(set.map_instruction_defs.count("iadd_"), 1u);
  EXPECT_EQ(set.map_instruction_defs.count(""), 1u);
  EXPECT_EQ(set.map_opcode_instruction_defs.size(), 2u);
  // The one mapping has the single key {3}, hence one separated position.
  EXPECT_EQ(set.map_field_tables.at("TABLES_a")->nb_seperated_value, 1);
  EXPECT_EQ(set.map_special_registers_name2id, (std::map<std::string, uint64_t>{{"SR_TID.X", 33}}));
  EXPECT_TRUE(set.map_enum_entries.empty());
}

TEST(SassDirLoaderTest, FileSystemProblemsBecomeCodes) {
  pv_test::TempDir dir;
  PVInstructionSet_SASS set("90", 16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.load_metadata_from_dir((dir / "missing").string()), PV_FAILED_NOT_EXIST);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "failed to load instruction metadatas, directory not exist: dir_metadatas("),
            std::string::npos);
  EXPECT_EQ(set.dir_metadatas, "");

  // A file where the folder should be.
  pv_test::write_file(dir / "plain", std::string("x"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.load_metadata_from_dir((dir / "plain").string()), PV_FAILED);
  testing::internal::GetCapturedStderr();

  // An instruction file that does not parse stops the walk with the reader's code.
  std::filesystem::create_directory(dir / "bad");
  // The bytes announce a field 1 of 9 bytes, but only the 5 of "short" follow, so the message is
  // cut off.
  pv_test::write_file(dir / "bad" / "instruction_x.bin", std::string("\x0a\x09short"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.load_metadata_from_dir((dir / "bad").string()), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to load instruction metadata: filepath("),
            std::string::npos);

  if (geteuid() != 0) {  // permissions do not stop root
    std::filesystem::create_directory(dir / "locked");
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set.load_metadata_from_dir((dir / "locked").string()), PV_FAILED);
    testing::internal::GetCapturedStderr();
    // Given back so that a later walk of the temporary tree can open the folder again.
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  }
}

}  // namespace
