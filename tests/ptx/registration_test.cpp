#include <gtest/gtest.h>

#include <string>

#include "common/base/exception.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "ptx/ptx_test_util.h"

namespace {

using nlohmann::json;
using pv_test::entry;

json ptx_element(const std::string& version, const std::string& file, json metadata) {
  return {{"arch_version", version}, {"file", file}, {"type", "isa_ptx"}, {"metadata", metadata}};
}

TEST(RegistrationTest, MetaJsonEntriesRegisterOneSetPerVersion) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "add.json", json::array({entry("ADD", "add.s32 \t$d, $a, $b;",
                                                            {{"a", "B32"}, {"b", "B32"}}, {{"d", "B32"}})})
                                            .dump());
  pv_test::write_file(dir / "ret.json", json::array({entry("RET", "ret;")}).dump());
  pv_test::write_file(dir / "meta.json", json::array({ptx_element("77.1", "add.json", {{"origin", "first"}}),
                                                      ptx_element("77.1", "ret.json", {{"origin", "second"}}),
                                                      ptx_element("77.3", "ret.json", json::object())})
                                             .dump());
  __pv_run_load_sequence(dir.path().string());

  auto& sets = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  ASSERT_EQ(sets.count("77.1"), 1u);
  ASSERT_EQ(sets.count("77.3"), 1u);
  PVInstructionSet_PTX* set = sets.at("77.1");
  EXPECT_EQ(set->version, "77.1");
  EXPECT_EQ(set->instruction_size, 0u);
  EXPECT_EQ(set->arch_metadata.at("origin"), "first");  // the second entry reuses the set
  EXPECT_EQ(set->list_instruction_defs.size(), 2u);
  EXPECT_EQ(PVInstructionSet_PTX::get_instruction_set_for_arch("77.2", sets), sets.at("77.3"));
  EXPECT_NE(pv_test::decode(*set, "add.u32 %r1, %r2, %r3;"), nullptr);
  EXPECT_NE(pv_test::decode(*set, "ret;"), nullptr);
}

TEST(RegistrationTest, AFormTableThatFailsToLoadFailsTheLoad) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.json", std::string("[{\"name\": 1}]"));
  pv_test::write_file(dir / "meta.json", json::array({ptx_element("78.0", "bad.json", json::object())}).dump());
  std::string message;
  testing::internal::CaptureStderr();
  try {
    __pv_run_load_sequence(dir.path().string());
  } catch (const PVException& error) {
    message = error.what();
  }
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("bad.json"), std::string::npos) << message;
  EXPECT_NE(report.find("failed to call new_instruction_set_ptx->load_metadata_from_json_file(ptx_file_path): retval(9)"),
            std::string::npos)
      << report;
}

}  // namespace
