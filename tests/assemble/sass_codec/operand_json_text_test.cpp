// An operand's JSON text in a listing is written from fixed text kept with its definitions. It
// must read exactly as its tree does (serialize()) written by the ordinary writer, wherever the
// operand stands, whatever its tree holds, and after its definition has changed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec_kit.h"
#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

namespace {

// Definitions and operand trees made by hand; the operands own their trees.
class Trees : public codec_kit::HandDefs {
 public:
  PVOperand_SASS* own(PVOperand_SASS* operand) {
    _operands.emplace_back(operand);
    return operand;
  }
  std::vector<PVOperand_SASS*> operands() const {
    std::vector<PVOperand_SASS*> all;
    for (const auto& operand : _operands) all.push_back(operand.get());
    return all;
  }

 private:
  std::vector<std::unique_ptr<PVOperand_SASS>> _operands;
};

// The operands as items of an array, written from their trees and streamed.
std::string tree_text(const std::vector<PVOperand_SASS*>& operands, unsigned step, unsigned indent) {
  std::string text;
  pv_json_text_writer_t writer(text, step, indent);
  writer.begin_array();
  for (PVOperand_SASS* operand : operands) writer.value_tree(operand->serialize());
  writer.end_array();
  return text;
}

std::string streamed_text(const std::vector<PVOperand_SASS*>& operands, unsigned step, unsigned indent) {
  std::string text;
  pv_json_text_writer_t writer(text, step, indent);
  writer.begin_array();
  for (PVOperand_SASS* operand : operands) operand->write_json(writer);
  writer.end_array();
  return text;
}

// More places than a definition keeps fixed text for, so that the last are written the
// ordinary way.
void expect_alike_everywhere(const std::vector<PVOperand_SASS*>& operands) {
  const std::pair<unsigned, unsigned> places[] = {{1, 3}, {4, 0}, {1, 3}, {2, 1}, {0, 0}, {3, 7}, {1, 9}, {1, 3}};
  for (const auto& [step, indent] : places) {
    SCOPED_TRACE("step " + std::to_string(step) + " indent " + std::to_string(indent));
    EXPECT_EQ(streamed_text(operands, step, indent), tree_text(operands, step, indent));
  }
}

TEST(OperandJsonText, EveryKindOfTreeReadsAsItsTree) {
  Trees trees;
  PVOperandDef_SASS* reg = trees.def("Register", "Ra");
  PVOperandDef_SASS* imm = trees.def("SImm", "sImm");
  PVOperandDef_SASS* reuse = trees.def("REUSE", "reuse");
  PVOperandDef_SASS* special = trees.def("SpecialRegister", "SRa");
  // A plain leaf, a value not known, the most negative value, a special register not named in
  // any set, and a predicate register object, which has no value member.
  trees.own(Trees::leaf(reg, 5));
  trees.own(Trees::leaf(reg, 0, false));
  trees.own(Trees::leaf(imm, 0x8000000000000000u, true, true));
  trees.own(Trees::leaf(special, 0x21));
  trees.own(Trees::leaf(trees.def("PR", "PR"), 3));
  // A leaf with constraints, one of them missing.
  PVOperand_SASS* with_constrains = trees.own(Trees::leaf(reg, 7));
  with_constrains->list_constrains.push_back(Trees::leaf(reuse, 1));
  with_constrains->list_constrains.push_back(nullptr);
  with_constrains->list_constrains.push_back(Trees::leaf(reuse, 0));
  // A constant-bank operand: its two lists as one, sub-operands with constraints of their own,
  // and constraints of its own.
  PVOperand_SASS* bank = trees.own(Trees::leaf(trees.def("C", "Sa"), 0, false));
  bank->c_first_operands.push_back(Trees::leaf(trees.def("Immediate", "Sa_bank"), 3));
  bank->c_second_operands.push_back(nullptr);
  PVOperand_SASS* offset = Trees::leaf(reg, 0xff);
  offset->list_constrains.push_back(Trees::leaf(reuse, 1));
  bank->c_second_operands.push_back(offset);
  bank->list_constrains.push_back(Trees::leaf(reuse, 0));
  // Compound operands whose lists hold nothing or only missing items.
  trees.own(Trees::leaf(trees.def("mem", "M"), 0, false));
  trees.own(Trees::leaf(trees.def("CX", "X"), 0, false))->cx_first_operands.push_back(nullptr);
  // A name and a type that need escaping and replacing.
  trees.own(Trees::leaf(trees.def("Ty\"pe\xff", "na\\me\n"), 9));
  expect_alike_everywhere(trees.operands());
}

// Objects without a definition anywhere in a tree are left to the ordinary writer, which
// reports them; the items before and after them keep their separators.
TEST(OperandJsonText, ATreeWithAnObjectWithoutDefinitionIsWrittenTheOrdinaryWay) {
  Trees trees;
  PVOperandDef_SASS* reg = trees.def("Register", "Rd");
  trees.own(Trees::leaf(reg, 1));
  PVOperand_SASS* bank = trees.own(Trees::leaf(trees.def("C", "Sb"), 0, false));
  bank->c_first_operands.push_back(Trees::leaf(reg, 2));
  bank->c_second_operands.push_back(Trees::leaf(nullptr, 3));
  trees.own(Trees::leaf(reg, 4));
  testing::internal::CaptureStderr();
  expect_alike_everywhere(trees.operands());
  testing::internal::GetCapturedStderr();
}

// A definition changed in place after its operands were written: the text follows the change.
TEST(OperandJsonText, ADefinitionChangedAfterwardsIsWrittenAsItIsNow) {
  Trees trees;
  PVOperandDef_SASS* def = trees.def("Register", "Rd");
  PVOperandDef_SASS* sub = trees.def("Register", "Ra");
  PVOperand_SASS* operand = trees.own(Trees::leaf(def, 1));
  operand->mem_operands.push_back(Trees::leaf(sub, 2));
  expect_alike_everywhere(trees.operands());
  def->name = "Rx";
  expect_alike_everywhere(trees.operands());
  def->type = "mem";
  sub->name = "Rb";
  expect_alike_everywhere(trees.operands());
  EXPECT_NE(streamed_text(trees.operands(), 1, 3).find("\"Rb\""), std::string::npos);
}

// Threads writing operands of the same definitions at once, each at its own places, all make
// the definitions' fixed text on first use.
TEST(OperandJsonText, ThreadsWritingTheSameDefinitionsAgree) {
  Trees trees;
  for (int i = 0; i < 16; ++i) {
    PVOperand_SASS* operand = trees.own(Trees::leaf(trees.def("Register", "R" + std::to_string(i)), i));
    operand->list_constrains.push_back(Trees::leaf(trees.def("REUSE", "reuse"), 1));
  }
  const std::vector<PVOperand_SASS*> operands = trees.operands();
  std::vector<std::string> expected;
  for (unsigned indent = 0; indent < 6; ++indent) expected.push_back(tree_text(operands, 1, indent));
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (unsigned indent = 0; indent < 6; ++indent) {
    threads.emplace_back([&, indent] {
      for (int round = 0; round < 50; ++round) {
        failures[indent] += streamed_text(operands, 1, indent) != expected[indent];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

}  // namespace
