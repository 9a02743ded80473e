#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// The element as the build writes it for a table it ships: with the table's SHA-256 digest,
// which lets the load leave the parse to the first decode.
json ptx_element_with_digest(const pv_test::TempDir& dir, const std::string& version, const std::string& file,
                             json metadata) {
  std::string digest;
  EXPECT_EQ(pv_test::run({"sha256sum", (dir / file).string()}, &digest), 0);
  json element = ptx_element(version, file, std::move(metadata));
  element["sha256"] = digest.substr(0, 64);
  return element;
}

TEST(RegistrationTest, MetaJsonEntriesRegisterOneSetPerVersion) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "add.json", json::array({entry("ADD", "add.s32 \t$d, $a, $b;",
                                                            {{"a", "B32"}, {"b", "B32"}}, {{"d", "B32"}})})
                                            .dump());
  pv_test::write_file(dir / "ret.json", json::array({entry("RET", "ret;")}).dump());
  pv_test::write_file(dir / "meta.json",
                      json::array({ptx_element_with_digest(dir, "77.1", "add.json", {{"origin", "first"}}),
                                   ptx_element_with_digest(dir, "77.1", "ret.json", {{"origin", "second"}}),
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
  // Tables listed with their digest are parsed by the set's first use, not by the load; one
  // listed without is loaded at once.
  EXPECT_TRUE(set->list_instruction_defs.empty());
  EXPECT_EQ(sets.at("77.3")->list_instruction_defs.size(), 1u);
  EXPECT_EQ(set->load_pending_tables(), PV_SUCCESS);
  EXPECT_EQ(set->list_instruction_defs.size(), 2u);
  EXPECT_EQ(PVInstructionSet_PTX::get_instruction_set_for_arch("77.2", sets), sets.at("77.3"));
  EXPECT_NE(pv_test::decode(*set, "add.u32 %r1, %r2, %r3;"), nullptr);
  EXPECT_NE(pv_test::decode(*set, "ret;"), nullptr);
}

TEST(RegistrationTest, ThreadsWhoseDecodesComeFirstTogetherLoadTheTableOnce) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "ret.json", json::array({entry("RET", "ret;"), entry("EXIT", "exit;")}).dump());
  pv_test::write_file(dir / "meta.json",
                      json::array({ptx_element_with_digest(dir, "79.0", "ret.json", json::object())}).dump());
  __pv_run_load_sequence(dir.path().string());
  PVInstructionSet_PTX* set = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map().at("79.0");
  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { decoded += pv_test::decode(*set, i % 2 == 0 ? "ret;" : "exit;") != nullptr; });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(decoded, 8);
  EXPECT_EQ(set->list_instruction_defs.size(), 2u);
}

// A table that fails the parse its digest let wait for (one that is no form table, or that
// changed since the load) is found by the first decode: reported there in the form of a load
// failure and recorded for its version, while the load itself went on to the entries after it.
TEST(RegistrationTest, AFormTableThatFailsToLoadIsReportedByTheFirstDecode) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.json", std::string("[{\"name\": \"RET\", \"asm\": \"ret;\"}, {\"name\": 1}]"));
  pv_test::write_file(dir / "ret.json", json::array({entry("RET", "ret;")}).dump());
  pv_test::write_file(dir / "meta.json", json::array({ptx_element_with_digest(dir, "78.0", "bad.json", json::object()),
                                                      ptx_element_with_digest(dir, "78.1", "ret.json", json::object())})
                                             .dump());
  testing::internal::CaptureStderr();
  __pv_run_load_sequence(dir.path().string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto& sets = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  ASSERT_EQ(sets.count("78.1"), 1u);
  EXPECT_EQ(__pv_instruction_set_load_failure("78.0"), "");

  testing::internal::CaptureStderr();
  EXPECT_NE(pv_test::decode(*sets.at("78.0"), "ret;"), nullptr);  // the entry before the damage
  const std::string report = testing::internal::GetCapturedStderr();
  const std::string bad = (dir / "bad.json").string();
  EXPECT_NE(report.find("failed to call new_instruction_set_ptx->load_metadata_from_json_file(ptx_file_path): retval(9)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("/src/fenn/cuda_impl/lib:155\n  - metadata: " + bad + "\n"), std::string::npos) << report;
  EXPECT_EQ(__pv_instruction_set_load_failure("78.0"),
            bad + ": is no PTX instruction table the library reads (see the reports above)");
  EXPECT_EQ(__pv_instruction_set_load_failure("78.1"), "");

  // Reported once: later decodes stay quiet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(pv_test::decode(*sets.at("78.0"), "exit;"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("155"), std::string::npos);
  EXPECT_NE(pv_test::decode(*sets.at("78.1"), "ret;"), nullptr);
}

}  // namespace
