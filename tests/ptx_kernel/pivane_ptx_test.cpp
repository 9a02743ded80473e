// The pivane command loads the built library as the host does (so the shipped PTX set comes
// from meta.json) and decodes a PTX module.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ptx_kernel/ptx_kernel_env.h"
#include "support/test_env.h"

namespace {

std::string pivane_program() {
  return (std::filesystem::path(PV_TEST_BINARY_DIR).parent_path() / "app" / "pivane" / "pivane").string();
}

std::string module_text(const std::string& body) {
  return std::string(pv_test::k_module_header) + ".visible .entry k(\n\t.param .u64 k_param_0\n)\n{\n" + body + "}\n";
}

TEST(PivanePtx, PrintsDecodedKernelsAndExports) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "good.ptx", module_text("\tld.param.u64 \t%rd1, [k_param_0];\n\t@%p1 bra $L;\n$L:\n\tret;\n"));
  std::string output;
  ASSERT_EQ(pv_test::run({pivane_program(), "ptx", (dir / "good.ptx").string()}, &output), 0) << output;
  EXPECT_NE(output.find(".entry k  (3 instructions)"), std::string::npos) << output;
  EXPECT_NE(output.find("ld.param.u64"), std::string::npos) << output;
  // pc 1 stands on module line 10 and decodes with the branch form.
  EXPECT_NE(output.find("     1      10  bra_l            @%p1 bra"), std::string::npos) << output;

  ASSERT_EQ(pv_test::run({pivane_program(), "ptx", "--json", (dir / "good.ptx").string()}, &output), 0) << output;
  nlohmann::json exports = nlohmann::json::parse(output.substr(output.find("[\n")), nullptr, false);
  ASSERT_TRUE(exports.is_array()) << output;
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["mangled_prototype"], "k");
  EXPECT_EQ(exports[0]["instructions"].size(), 3u);
}

TEST(PivanePtx, ReportsTheStatementThatDoesNotDecode) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.ptx", module_text("\tret;\n\tfrobnicate.u32 %r1;\n"));
  std::string output;
  EXPECT_EQ(pv_test::run({pivane_program(), "ptx", (dir / "bad.ptx").string()}, &output), 1);
  EXPECT_NE(output.find("bad.ptx:10: kernel k: statement does not decode: frobnicate.u32 %r1;"), std::string::npos)
      << output;

  EXPECT_EQ(pv_test::run({pivane_program(), "ptx"}, &output), 2);
  EXPECT_EQ(pv_test::run({pivane_program(), "nonsense"}, &output), 2);
  EXPECT_EQ(pv_test::run({pivane_program(), "ptx", (dir / "missing.ptx").string()}, &output), 1);
}

}  // namespace
