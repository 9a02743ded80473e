// An instruction's JSON text in a listing is written from fixed text kept with its class, made
// from the first instruction of each shape written at a place, or kept packed and unpacked from
// it. It must read exactly as its tree does (serialize() and the pc) written by the ordinary
// writer, whatever the instruction holds, whichever instruction the text was made from, and
// after a definition has changed.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec_kit.h"
#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

namespace {

using Instruction = std::unique_ptr<PVInstruction_SASS>;

// A class with a predicate, an opcode with constraints, registers, a constant-bank operand, an
// immediate, a special register and a predicate register object, and two modifiers; the
// instructions are built by hand as the decoder builds them.
class Kit : public codec_kit::HandDefs {
 public:
  Kit() {
    cls.name = "ldc__RCR";
    cls.readable_name = "LDC";
  }

  // The usual instruction of the class, its values made of `seed`.
  Instruction usual(uint64_t seed) {
    Instruction instruction(new PVInstruction_SASS(&cls));
    instruction->bytes = {0x82, 0x7b, static_cast<uint8_t>(seed), 0xff, 0, 0x0a, 0, 0, 0, 0x10, 0, 0, 0, 0x24, 0x0e, 0};
    PVOperand_SASS* opcode = leaf(opcode_def, 0x1704);
    opcode->list_constrains.push_back(leaf(sz_def, seed % 7));
    opcode->list_constrains.push_back(leaf(ad_def, 0));
    PVOperand_SASS* bank = leaf(bank_def, 0, false);
    bank->c_first_operands.push_back(leaf(bank_id_def, seed % 5));
    bank->c_second_operands.push_back(leaf(ra_def, 0xff));
    bank->c_second_operands.push_back(leaf(offset_def, seed * 0x28));
    bank->list_constrains.push_back(leaf(reuse_def, 1));
    auto& operands = instruction->map_operands;
    operands["Opcode"] = opcode;
    operands["Pg"] = leaf(pg_def, 7);
    operands["Pr"] = leaf(pr_def, 0);
    operands["Rd"] = leaf(rd_def, seed % 255);
    operands["Sb"] = bank;
    operands["SRa"] = leaf(special_def, 0x21 + seed % 3);
    operands["sImm"] = leaf(imm_def, seed, true, true);
    instruction->map_modifiers["req_bit_set"] = leaf(mask_def, seed & 63);
    instruction->map_modifiers["usched_info"] = leaf(usched_def, 0x1d);
    return instruction;
  }

  PVInstructionDef_SASS cls{"90", 16};
  PVOperandDef_SASS* opcode_def = def("opcode", "Opcode");
  PVOperandDef_SASS* sz_def = def("SZ_U8_S8_U16_S16_32_64_INVALID6", "sz");
  PVOperandDef_SASS* ad_def = def("LDC_AD", "ad");
  PVOperandDef_SASS* pg_def = def("Predicate", "Pg");
  PVOperandDef_SASS* pr_def = def("PR", "Pr");
  PVOperandDef_SASS* rd_def = def("Register", "Rd");
  PVOperandDef_SASS* bank_def = def("C", "Sb");
  PVOperandDef_SASS* bank_id_def = def("Immediate", "Sb_bank");
  PVOperandDef_SASS* ra_def = def("Register", "Ra");
  PVOperandDef_SASS* offset_def = def("SImm", "Ra_offset");
  PVOperandDef_SASS* reuse_def = def("REUSE", "reuse");
  PVOperandDef_SASS* special_def = def("SpecialRegister", "SRa");
  PVOperandDef_SASS* imm_def = def("SImm", "sImm");
  PVOperandDef_SASS* mask_def = def("/mask", "req_bit_set");
  PVOperandDef_SASS* usched_def = def("USCHED_INFO", "usched_info");
};

struct Place {
  unsigned step;
  unsigned indent;
};

std::string tree_text(PVInstruction_SASS& instruction, uint64_t pc, Place place) {
  nlohmann::json tree = instruction.serialize();
  tree["pc"] = pc;
  std::string text;
  pv_json_text_writer_t(text, place.step, place.indent).value_tree(tree);
  return text;
}

// The streamed text, which also says where its pc's digits lie: a listing that keeps the text
// puts other pcs there.
std::string streamed_text(PVInstruction_SASS& instruction, uint64_t pc, Place place) {
  std::string text = "kept before";
  const size_t start = text.size();
  size_t pc_at = std::string::npos;
  {
    pv_json_text_writer_t writer(text, place.step, place.indent);
    instruction.write_json(writer, &pc, &pc_at);
  }
  const std::string member = "\"pc\": " + std::to_string(pc);
  EXPECT_TRUE(pc_at != std::string::npos && pc_at >= start + 6 &&
              text.compare(pc_at - 6, member.size(), member) == 0 &&
              !std::isdigit(static_cast<unsigned char>(text[pc_at - 6 + member.size()])))
      << "pc at " << pc_at << " in " << text.substr(start);
  return text.substr(start);
}

// The text of the instruction packed, unpacked in a room just as large, each read from a block of
// its own size (so that the sanitizer sees a step past either); the streamed text when it cannot
// be packed.
std::string unpacked_text(PVInstruction_SASS& instruction, uint64_t pc, Place place) {
  const std::string before = "kept before";
  std::string packed = before;
  const pv_sass_instruction_json_forms_t& forms = instruction.get_def_sass()->json_forms;
  if (!forms.pack(instruction, place.indent, place.step, packed)) {
    EXPECT_EQ(packed, before);
    return streamed_text(instruction, pc, place);
  }
  const size_t size = packed.size() - before.size();
  std::unique_ptr<char[]> alone(new char[size]);
  std::memcpy(alone.get(), packed.data() + before.size(), size);
  const std::string_view mine(alone.get(), size);
  const size_t room = pv_sass_instruction_json_forms_t::unpacked_room(mine);
  std::unique_ptr<char[]> text(new char[room]);
  return std::string(text.get(), pv_sass_instruction_json_forms_t::unpack(mine, pc, text.get()));
}

void expect_alike(PVInstruction_SASS& instruction, uint64_t pc, Place place) {
  const std::string expected = tree_text(instruction, pc, place);
  EXPECT_EQ(streamed_text(instruction, pc, place), expected) << "step " << place.step << " indent " << place.indent;
  EXPECT_EQ(unpacked_text(instruction, pc, place), expected)
      << "packed, step " << place.step << " indent " << place.indent;
}

const Place kPlaces[] = {{1, 3}, {4, 0}, {2, 1}};

// Each change is met after the usual shape made the class's text at each place, then again
// once it may have made its own, and the usual shape after it.
TEST(InstructionJsonText, EveryShapeReadsAsItsTree) {
  const struct {
    const char* what;
    std::function<void(Kit&, PVInstruction_SASS&)> change;
  } changes[] = {
      {"other values: none known, the most negative, a special register out of range",
       [](Kit&, PVInstruction_SASS& instruction) {
         auto& operands = instruction.map_operands;
         static_cast<PVOperand_SASS*>(operands["Rd"])->has_value = false;
         static_cast<PVOperand_SASS*>(operands["sImm"])->value.u64 = 0x8000000000000000u;
         static_cast<PVOperand_SASS*>(operands["SRa"])->value.u64 = ~uint64_t{0};
         static_cast<PVOperand_SASS*>(operands["SRa"])->is_signed = true;
       }},
      {"a register the decode added",
       [](Kit& kit, PVInstruction_SASS& instruction) {
         instruction.map_operands["Rd_extend_1"] = Kit::leaf(kit.rd_def, 9);
       }},
      {"a missing operand", [](Kit&, PVInstruction_SASS& instruction) { instruction.map_operands["Rb"] = nullptr; }},
      {"a sub-operand more",
       [](Kit& kit, PVInstruction_SASS& instruction) {
         static_cast<PVOperand_SASS*>(instruction.map_operands["Sb"])->c_second_operands.push_back(Kit::leaf(kit.ra_def, 1));
       }},
      {"a sub-operand moved to the other list, which only the one-line text shows",
       [](Kit&, PVInstruction_SASS& instruction) {
         auto* bank = static_cast<PVOperand_SASS*>(instruction.map_operands["Sb"]);
         bank->c_first_operands.push_back(bank->c_second_operands[0]);
         bank->c_second_operands.erase(bank->c_second_operands.begin());
       }},
      {"a constraint less",
       [](Kit&, PVInstruction_SASS& instruction) {
         auto* opcode = static_cast<PVOperand_SASS*>(instruction.map_operands["Opcode"]);
         delete opcode->list_constrains.back();
         opcode->list_constrains.pop_back();
       }},
      {"a missing constraint",
       [](Kit&, PVInstruction_SASS& instruction) {
         static_cast<PVOperand_SASS*>(instruction.map_operands["Opcode"])->list_constrains.push_back(nullptr);
       }},
      {"a constraint of another definition",
       [](Kit& kit, PVInstruction_SASS& instruction) {
         auto* opcode = static_cast<PVOperand_SASS*>(instruction.map_operands["Opcode"]);
         delete opcode->list_constrains[1];
         opcode->list_constrains[1] = Kit::leaf(kit.reuse_def, 0);
       }},
      {"no modifiers",
       [](Kit&, PVInstruction_SASS& instruction) {
         for (auto& [name, modifier] : instruction.map_modifiers) delete modifier;
         instruction.map_modifiers.clear();
       }},
      {"a sub-operand without definition",
       [](Kit&, PVInstruction_SASS& instruction) {
         static_cast<PVOperand_SASS*>(instruction.map_operands["Sb"])->c_first_operands.push_back(Kit::leaf(nullptr, 2));
       }},
      {"a word of another length", [](Kit&, PVInstruction_SASS& instruction) { instruction.bytes.resize(8); }},
      {"live registers",
       [](Kit&, PVInstruction_SASS& instruction) { instruction.map_register_set_IN = {{"general", {1, 2}}}; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Kit kit;
    testing::internal::CaptureStderr();
    for (const Place& place : kPlaces) {
      expect_alike(*kit.usual(1), 0x10, place);
      for (uint64_t seed : {2, 3}) {
        Instruction changed = kit.usual(seed);
        change(kit, *changed);
        expect_alike(*changed, seed * 0x10, place);
      }
      expect_alike(*kit.usual(4), 0x40, place);
    }
    testing::internal::GetCapturedStderr();
  }
}

// More shapes than a class keeps text for: the last are written the ordinary way.
TEST(InstructionJsonText, ShapesPastTheFormsAClassKeepsReadAsTheirTrees) {
  Kit kit;
  for (int round = 0; round < 2; ++round) {
    for (unsigned added = 0; added < 12; ++added) {
      Instruction instruction = kit.usual(added);
      for (unsigned i = 0; i < added; ++i) {
        instruction->map_operands["Rd_extend_" + std::to_string(i + 1)] = Kit::leaf(kit.rd_def, i);
      }
      expect_alike(*instruction, added, {1, 3});
    }
  }
}

// Definitions changed in place after their class's text was made: the text follows the change.
TEST(InstructionJsonText, ADefinitionChangedAfterwardsIsWrittenAsItIsNow) {
  const struct {
    const char* what;
    std::function<void(Kit&)> change;
  } changes[] = {
      {"the class's name", [](Kit& kit) { kit.cls.name = "ldc__RRR"; }},
      {"the class's readable name", [](Kit& kit) { kit.cls.readable_name = "LDC.64"; }},
      {"an operand's name", [](Kit& kit) { kit.rd_def->name = "Re"; }},
      {"a sub-operand's name, longer", [](Kit& kit) { kit.offset_def->name = "Ra_offset_in_bytes"; }},
      {"a constraint's type", [](Kit& kit) { kit.sz_def->type = "SZ"; }},
      {"a register that has become a predicate register object", [](Kit& kit) { kit.rd_def->type = "PR"; }},
      {"a register that has become a special register", [](Kit& kit) { kit.rd_def->type = "SpecialRegister"; }},
      {"a constant bank that has become a register", [](Kit& kit) { kit.bank_def->type = "Register"; }},
      {"a name to escape", [](Kit& kit) { kit.pg_def->name = "P\"g\n"; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Kit kit;
    for (const Place& place : kPlaces) expect_alike(*kit.usual(1), 0x10, place);
    change(kit);
    for (const Place& place : kPlaces) expect_alike(*kit.usual(2), 0x20, place);
  }
}

// An instruction within an open value (an item of an array) is written the ordinary way.
TEST(InstructionJsonText, AnInstructionWithinAnArrayReadsAsItsTree) {
  Kit kit;
  Instruction first = kit.usual(1);
  Instruction second = kit.usual(2);
  uint64_t pc = 0x10;
  std::string streamed;
  pv_json_text_writer_t writer(streamed, 1, 3);
  writer.begin_array();
  first->write_json(writer, &pc);
  second->write_json(writer, &pc);
  writer.end_array();
  std::string expected;
  pv_json_text_writer_t tree_writer(expected, 1, 3);
  tree_writer.begin_array();
  for (PVInstruction_SASS* instruction : {first.get(), second.get()}) {
    nlohmann::json tree = instruction->serialize();
    tree["pc"] = pc;
    tree_writer.value_tree(tree);
  }
  tree_writer.end_array();
  EXPECT_EQ(streamed, expected);
}

// Threads writing instructions of one class at once, each at its own place and in two shapes,
// all make the class's text on first use.
TEST(InstructionJsonText, ThreadsWritingOneClassAgree) {
  Kit kit;
  std::vector<Instruction> instructions;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    instructions.push_back(kit.usual(seed));
    if (seed % 2 == 1) instructions.back()->map_operands["Rd_extend_1"] = Kit::leaf(kit.rd_def, seed);
  }
  constexpr unsigned kThreads = 6;
  std::vector<std::vector<std::string>> expected(kThreads);
  for (unsigned indent = 0; indent < kThreads; ++indent) {
    for (const Instruction& instruction : instructions) expected[indent].push_back(tree_text(*instruction, 8, {1, indent}));
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (unsigned indent = 0; indent < kThreads; ++indent) {
    threads.emplace_back([&, indent] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < instructions.size(); ++i) {
          failures[indent] += streamed_text(*instructions[i], 8, {1, indent}) != expected[indent][i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
