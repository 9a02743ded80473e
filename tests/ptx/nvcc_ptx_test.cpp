/*
 * Runs real compiler output through the decoder: the sample kernels are compiled to PTX, cut into
 * statements, and each one is decoded against the fixture table and rendered again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ptx/ptx_fixture.h"
#include "ptx/ptx_test_util.h"

namespace {

// Templates put a tab after the opcode, so spacing can't be compared: "ret;" and "ret ;" count as
// equal here.
std::string without_white_space(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
  return text;
}

// Every instruction statement nvcc writes for the sample kernels decodes, and its rendering
// gives the statement back.
TEST(NvccPtxTest, EveryStatementDecodesAndRendersAsWritten) {
  auto ptx = pv_test::compile_cuda(pv_test::ptx_sample_kernels_source(), {"-ptx", "-arch=sm_90", "-O3"}, ".ptx");
  std::vector<uint8_t> bytes = pv_test::read_file(ptx);
  ASSERT_FALSE(bytes.empty());
  std::vector<std::string> statements =
      pv_test::ptx_statements(std::string(bytes.begin(), bytes.end()), PVInstructionSet_PTX::blank_comments);
  // Keeps the loop below from passing on an empty or badly cut list.
  ASSERT_GT(statements.size(), 150u);

  PVInstructionSet_PTX set("9.0", 0);
  ASSERT_EQ(pv_test::load_forms(set, pv_test::ptx_form_table_fixture()), PV_SUCCESS);
  size_t guarded = 0;
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    pv_retval_t code = PV_FAILED;
    auto instruction = pv_test::decode(set, statement, &code);
    // Fatal, since the next line dereferences the instruction.
    ASSERT_EQ(code, PV_SUCCESS);
    EXPECT_EQ(without_white_space(instruction->str(false, false)), without_white_space(statement));
    if (statement[0] == '@') {
      ++guarded;
      EXPECT_NE(pv_test::operand(*instruction, "predicate"), nullptr);
    }
  }
  // Shows that the guard check above really ran.
  EXPECT_GT(guarded, 0u);
}

}  // namespace
