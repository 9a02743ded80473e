// Decoding a kernel's text into a SASS kernel definition: real nvcc kernels decode whole, every
// instruction holds every modifier its class lists, wide operands bring every register they
// cover, a decode failure is remembered, and trace-hint markers become hints.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "sass_kernel_kit.h"

namespace {

using namespace sass_kernel_kit;

TEST(SassKernelDecode, RealKernelsDecodeWhole) {
  for (const auto& section : sm90_kit::text_sections(cubin())) {
    SCOPED_TRACE(section.name);
    auto def = decode(section.bytes, section.name);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->list_instructions.size(), section.bytes.size() / 16);
    ASSERT_EQ(def->map_pc_instruction.size(), def->list_instructions.size());
    EXPECT_EQ(def->map_pc_instruction.at(16), def->list_instructions.at(1));
    EXPECT_EQ(def->binary_bytes, section.bytes);
    EXPECT_TRUE(def->set_general_reg_idx.count(255)) << "RZ is kept as read";
    EXPECT_TRUE(def->set_predicate_reg_idx.count(7)) << "PT is kept as read";
    // Special and barrier registers are not general registers.
    for (const PVInstruction* instruction : def->list_instructions) {
      const std::string& name = instruction->get_def()->readable_name;
      if (name == "S2R") {
        EXPECT_EQ(registers_of(instruction, "general"),
                  std::set<uint64_t>{instruction->map_operands.at("Rd")->value.u64});
      }
      if (name == "BSSY" || name == "BSYNC") {
        EXPECT_TRUE(registers_of(instruction, "general").empty()) << name;
      }
    }
  }
}

TEST(SassKernelDecode, WideOperandsCoverEveryRegister) {
  auto def = decode_kernel("k_wide");
  ASSERT_NE(def, nullptr);
  size_t nb_dfma = 0, nb_wide_address = 0;
  for (const PVInstruction* instruction : def->list_instructions) {
    const std::string& name = instruction->get_def()->readable_name;
    const std::set<uint64_t> general = registers_of(instruction, "general");
    auto value = [&](const char* operand) { return instruction->map_operands.at(operand)->value.u64; };
    if (name == "DFMA") {
      ++nb_dfma;
      for (const char* operand : {"Ra", "Rc", "Rd"}) {
        EXPECT_TRUE(general.count(value(operand) + 1)) << "upper half of the double in " << operand;
      }
    }
    if (name == "LDG" || name == "STG") {
      // A 64-bit address covers two registers; the lower one is even.
      size_t nb_odd = 0;
      for (uint64_t reg : general) nb_odd += reg % 2;
      EXPECT_GT(nb_odd, 0u) << name;
      ++nb_wide_address;
    }
  }
  EXPECT_GT(nb_dfma, 0u);
  EXPECT_GT(nb_wide_address, 0u);
  for (uint64_t reg : {3u, 5u, 7u}) EXPECT_TRUE(def->set_general_reg_idx.count(reg)) << reg;
}

TEST(SassKernelDecode, TrailingBytesAreKeptButNotDecoded) {
  std::vector<uint8_t> text = kernel_text("k_loop");
  ASSERT_GE(text.size(), 64u);
  text.resize(3 * 16 + 8);
  auto def = decode(text);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->list_instructions.size(), 3u);
  EXPECT_EQ(def->binary_bytes.size(), text.size());

  // Decoding happens once, whatever the later bytes.
  const std::vector<uint8_t> other = kernel_text("k_wide");
  EXPECT_EQ(def->parse_instructions(other.data(), other.size()), PV_SUCCESS);
  EXPECT_EQ(def->list_instructions.size(), 3u);
  EXPECT_EQ(def->binary_bytes, text);

  auto short_def = decode(std::vector<uint8_t>(text.begin(), text.begin() + 15));
  ASSERT_NE(short_def, nullptr);
  EXPECT_TRUE(short_def->list_instructions.empty());
}

TEST(SassKernelDecode, DecodeFailureIsRemembered) {
  std::vector<uint8_t> text = kernel_text("k_loop");
  ASSERT_GE(text.size(), 8u * 16);
  const std::vector<uint8_t> bad(16, 0xff);
  PVInstruction* probe = nullptr;
  const pv_retval_t expected = sm90_kit::sm90_set()->disassemble(bad.data(), probe);
  ASSERT_NE(expected, PV_SUCCESS) << "the fixture needs a word that does not decode";
  std::copy(bad.begin(), bad.end(), text.begin() + 5 * 16);

  PVKernelDef_CUDA_SASS def;
  def.params()->arch_version = "90";
  EXPECT_EQ(def.parse_instructions(text.data(), text.size()), expected);
  EXPECT_EQ(def.list_instructions.size(), 5u);
  EXPECT_EQ(def.binary_bytes, text);
  EXPECT_EQ(def.parse_instructions(text.data(), text.size()), expected) << "a partial list is not a success";
  EXPECT_EQ(def.list_instructions.size(), 5u);

  // A failure at the first word leaves the list empty and is remembered all the same.
  PVKernelDef_CUDA_SASS first;
  first.params()->arch_version = "90";
  EXPECT_EQ(first.parse_instructions(bad.data(), bad.size()), expected);
  EXPECT_EQ(first.parse_instructions(text.data(), 16), expected);
  EXPECT_TRUE(first.list_instructions.empty());

  // For a listing, the word is kept apart and decoding goes on past it.
  PVKernelDef_CUDA_SASS listing;
  listing.params()->arch_version = "90";
  listing.params()->keep_undecodable_words = true;
  EXPECT_EQ(listing.parse_instructions(text.data(), text.size()), PV_SUCCESS);
  EXPECT_EQ(listing.list_instructions.size(), text.size() / 16 - 1);
  ASSERT_EQ(listing.params()->map_pc_undecodable_word.size(), 1u);
  const auto& [pc, kept] = *listing.params()->map_pc_undecodable_word.begin();
  EXPECT_EQ(pc, 5u * 16);
  EXPECT_EQ(kept.bytes, bad);
  EXPECT_EQ(kept.opcode_key, 0x1fff);
  EXPECT_EQ(listing.map_pc_instruction.count(5 * 16), 0u);
  EXPECT_EQ(listing.map_pc_instruction.count(6 * 16), 1u);
}

TEST(SassKernelDecode, UnknownArchitectureIsRefused) {
  const std::vector<uint8_t> text = kernel_text("k_loop");
  ASSERT_NE(sm90_kit::sm90_set(), nullptr);
  PVKernelDef_CUDA_SASS def;
  def.params()->arch_version = "no_such_arch";
  EXPECT_EQ(def.parse_instructions(text.data(), text.size()), PV_FAILED_NOT_EXIST);
  EXPECT_TRUE(def.list_instructions.empty());
}

// Both ways of decoding a kernel's text refuse it before the first word, each saying so in its
// own words: the kernel's decode as the definition's member, a walk on its own.
TEST(SassKernelDecode, MissingSetOrBytesAreRefusedBeforeAnyWord) {
  ASSERT_NE(sm90_kit::sm90_set(), nullptr);
  const std::vector<uint8_t> text = kernel_text("k_loop");
  struct refusal_t {
    const char* arch;
    bool has_bytes;
    pv_retval_t expected;
    const char* reason;
  };
  const refusal_t refusals[] = {
      {"no_such_arch", true, PV_FAILED_NOT_EXIST,
       "instructions, no SASS instruction set for the architecture: arch(no_such_arch)"},
      {"90", false, PV_FAILED_INVALID_INPUT, "instructions, no bytes given: length(32)"},
  };
  for (const refusal_t& refusal : refusals) {
    SCOPED_TRACE(refusal.arch);
    const uint8_t* bytes = refusal.has_bytes ? text.data() : nullptr;
    const uint64_t length = refusal.has_bytes ? text.size() : 32;

    PVKernelDef_CUDA_SASS def;
    def.params()->arch_version = refusal.arch;
    testing::internal::CaptureStderr();
    EXPECT_EQ(def.parse_instructions(bytes, length), refusal.expected);
    const std::string parse_report = testing::internal::GetCapturedStderr();
    EXPECT_NE(parse_report.find("[PVKernelDef_CUDA_SASS @ "), std::string::npos) << parse_report;
    EXPECT_NE(parse_report.find(std::string("failed to parse ") + refusal.reason), std::string::npos)
        << parse_report;
    EXPECT_TRUE(def.list_instructions.empty());

    bool begun = false;
    pv_sass_word_walk_t walk;
    walk.begin = [&](uint64_t) { begun = true; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVKernelDef_CUDA_SASS::walk_words(refusal.arch, bytes, length, false, walk), refusal.expected);
    const std::string walk_report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(walk_report.find("[PVKernelDef_CUDA_SASS"), std::string::npos) << walk_report;
    EXPECT_NE(walk_report.find(std::string("failed to walk ") + refusal.reason), std::string::npos) << walk_report;
    EXPECT_FALSE(begun);
  }
}

// The names of an instruction's modifiers that differ from its definition's: each one the
// definition lists but the instruction lacks (or holds without that definition), as "-NAME", and
// each one the instruction holds but the definition does not list, as "+NAME".
std::vector<std::string> modifier_mismatches(const PVInstruction& instruction) {
  std::vector<std::string> mismatches;
  const PVInstructionDef* def = instruction.get_def();
  for (const auto& [name, modifier_def] : def->list_modifiers) {
    auto it = instruction.map_modifiers.find(name);
    if (it == instruction.map_modifiers.end() || it->second == nullptr || it->second->get_def() != modifier_def) {
      mismatches.push_back("-" + name);
    }
  }
  for (const auto& [name, modifier] : instruction.map_modifiers) {
    if (def->list_modifiers.count(name) == 0) mismatches.push_back("+" + name);
  }
  return mismatches;
}

// Every modifier definition of a decoded instruction's class has its modifier, fields at their
// defaults included, and the instruction holds no other: a host walks the definition's
// modifiers and looks each one up. Builds of three flavours, for the classes each brings.
TEST(SassKernelDecode, EveryModifierOfTheDefinitionIsInTheInstruction) {
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-O3"}, std::vector<std::string>{"-lineinfo"}, std::vector<std::string>{"-G"}}) {
    std::vector<std::string> options = {"-cubin", "-arch=sm_90"};
    options.insert(options.end(), flags.begin(), flags.end());
    SCOPED_TRACE(flags.front());
    const std::vector<uint8_t> built = pv_test::read_file(pv_test::compile_cuda(k_source, options, ".cubin"));
    size_t nb_instructions = 0;
    for (const auto& section : sm90_kit::text_sections(built)) {
      auto def = decode(section.bytes, section.name);
      ASSERT_NE(def, nullptr);
      for (const PVInstruction* instruction : def->list_instructions) {
        ++nb_instructions;
        EXPECT_EQ(modifier_mismatches(*instruction), std::vector<std::string>{})
            << section.name << " " << instruction->get_def()->name;
      }
    }
    EXPECT_GT(nb_instructions, 100u);
  }
}

// An empty instruction of any class holds the same modifiers as a decoded one.
TEST(SassKernelDecode, EveryShellHoldsEveryModifierOfItsDefinition) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  for (const auto& [key, def] : set->map_opcode_instruction_defs) {
    PVInstruction* made = nullptr;
    const pv_retval_t retval = static_cast<PVInstructionDef_SASS*>(def)->create_instruction_shell(made);
    std::unique_ptr<PVInstruction> shell(made);
    ASSERT_EQ(retval, PV_SUCCESS) << def->name;
    EXPECT_EQ(modifier_mismatches(*shell), std::vector<std::string>{}) << def->name;
  }
}

// Trace-hint sequences: MOV words with these immediates ("add" is an instruction of another kind).
struct hint_case_t {
  const char* name;
  std::vector<int64_t> words;  // an immediate, or -1 for the other instruction
  std::map<uint64_t, pv_kernel_ptx_trace_hint> hints;
};

constexpr int64_t STPV = 0x53545056, EDPV = 0x45445056, PVCH = 0x50564348, ADD = -1;

class TraceHints : public testing::TestWithParam<hint_case_t> {};

TEST_P(TraceHints, MarkersBecomeHints) {
  const std::vector<uint8_t> text = kernel_text("k_wide");
  const std::vector<uint8_t> mov = find_word(text, "MOV");
  const std::vector<uint8_t> other = find_word(text, "VIADD");
  ASSERT_FALSE(mov.empty());
  ASSERT_FALSE(other.empty());
  std::vector<uint8_t> code;
  for (int64_t word : GetParam().words) {
    const std::vector<uint8_t> bytes = word == ADD ? other : with_operand(mov, "Sb", static_cast<uint64_t>(word));
    code.insert(code.end(), bytes.begin(), bytes.end());
  }
  auto def = decode(code);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->map_trace_hints, GetParam().hints);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TraceHints,
    testing::Values(hint_case_t{"start", {ADD, STPV, 7, PVCH}, {{16, {"SCOPE_START", "7"}}}},
                    hint_case_t{"end", {EDPV, 7, PVCH}, {{0, {"SCOPE_END", "7"}}}},
                    hint_case_t{"bad_check", {STPV, 7, 5}, {}},
                    hint_case_t{"interrupted", {STPV, ADD, 7, PVCH}, {}},
                    hint_case_t{"restart_not_taken", {STPV, 7, STPV, 9, PVCH}, {}},
                    hint_case_t{"code_as_value", {STPV, STPV, PVCH}, {{0, {"SCOPE_START", "1398034518"}}}},
                    hint_case_t{"full_width_value", {STPV, 0xffffffff, PVCH}, {{0, {"SCOPE_START", "4294967295"}}}}),
    [](const testing::TestParamInfo<hint_case_t>& info) { return std::string(info.param.name); });

TEST(SassKernelDecode, ExtensionInterface) {
  PVKernelDef_CUDA_SASS def;
  PVKernelDefExt_CUDA_SASS* ext = PVKernelDefExt_CUDA_SASS::get_ext_ptr(&def);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(PVKernelDefExt_CUDA_SASS::get_base_ptr(ext), &def);
  EXPECT_EQ(ext->params(), def.params());
  EXPECT_EQ(def.params()->cubin_image, nullptr);
  EXPECT_EQ(PVKernelDefExt_CUDA_SASS::get_ext_ptr(nullptr), nullptr);
  EXPECT_EQ(PVKernelDefExt_CUDA_SASS::get_base_ptr(nullptr), nullptr);
  PVKernelDef_CUDA_PTX ptx;
  EXPECT_EQ(PVKernelDefExt_CUDA_SASS::get_ext_ptr(&ptx), nullptr);

  // Line records present are copied; absent ones are left out.
  def.set_debug_info({{0, {"a.cu", 3}}, {16, {"a.cu", 4}}}, {{{"a.cu", 3}, true}, {{"a.cu", 4}, false}});
  def.PVKernelDef::map_line_metadata[{"b.cu", 1}] = nullptr;
  const auto records = ext->map_line_metadata();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_TRUE(records.at({"a.cu", 3}).is_stmt);
  EXPECT_EQ(&ext->map_address_to_line(), &def.PVKernelDef::map_address_to_line);
  EXPECT_TRUE(ext->map_ptx_line_metadata().empty());
}

}  // namespace
