// pivane disasm over cubins that nvcc makes now: the library is loaded as the host loads it,
// so the sets it decodes through are the ones its load-time entry registered from the shipped
// archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kernel/register_access.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "pivane/pivane_kit.h"
#include "sm90_kit.h"
#include "support/pivane_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace sm90_kit;

const char* const kKernel = pivane_kit::kKernels;

fs::path kernel_cubin(const std::string& arch) {
  return pv_test::compile_cuda(kKernel, {"-cubin", "-arch=" + arch}, ".cubin");
}

using pv_test::run_pivane;

TEST(PivaneDisasm, ListsEveryKernelWithPcAndTextOnBothArchitectures) {
  for (const std::string arch : {"sm_90", "sm_90a"}) {
    SCOPED_TRACE(arch);
    std::string out, err;
    ASSERT_EQ(run_pivane({"disasm", kernel_cubin(arch).string()}, out, err), 0) << err;
    EXPECT_NE(out.find(".text.scale"), std::string::npos) << out;
    EXPECT_NE(out.find(".text.count"), std::string::npos) << out;
    EXPECT_NE(out.find("/*0000*/"), std::string::npos) << out;
  }
}

TEST(PivaneDisasm, JsonHasOneObjectPerWordWithItsPc) {
  fs::path cubin = kernel_cubin("sm_90");
  std::string out, err;
  ASSERT_EQ(run_pivane({"disasm", "--json", cubin.string()}, out, err), 0) << err;
  nlohmann::json kernels = nlohmann::json::parse(out);
  ASSERT_TRUE(kernels.is_array());
  // Written an instruction at a time, the text is still that of the whole array.
  EXPECT_EQ(out, kernels.dump(1) + "\n");
  size_t expected_words = 0;
  for (const text_section_t& section : text_sections(pv_test::read_file(cubin))) {
    expected_words += section.bytes.size() / 16;
  }
  size_t words = 0;
  for (const auto& kernel : kernels) {
    EXPECT_EQ(kernel.at("arch"), "90");
    const auto& instructions = kernel.at("instructions");
    for (size_t i = 0; i < instructions.size(); ++i) {
      EXPECT_EQ(instructions[i].at("pc").get<uint64_t>(), 16 * i);
      EXPECT_FALSE(instructions[i].at("name").get<std::string>().empty());
    }
    words += instructions.size();
  }
  EXPECT_EQ(words, expected_words);
}

// Equal texts; otherwise their first line that differs is shown, not the whole of both.
void expect_same_lines(const std::string& text, const std::string& expected) {
  std::istringstream lines(text);
  std::istringstream expected_lines(expected);
  std::string line, expected_line;
  for (size_t number = 1; std::getline(expected_lines, expected_line); ++number) {
    if (!std::getline(lines, line)) line = "(the end)";
    if (line != expected_line) {
      ADD_FAILURE() << "line " << number << ":\n  " << line << "\nexpected:\n  " << expected_line;
      return;
    }
  }
  EXPECT_EQ(text.size(), expected.size());
}

// Each distinct word is decoded once and printed again where it repeats: what is printed of a
// word is what the kernel's decode makes of it, in text and in JSON, whatever else the kernel
// and the cubin hold. Two kernels of the same body, and a body unrolled into repeated words.
TEST(PivaneDisasm, RepeatedWordsPrintAsTheKernelDecodeMakesThem) {
  const std::string source = std::string(kKernel) + R"(
extern "C" __global__ void scale_again(float* data, float factor, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}
extern "C" __global__ void unrolled(int* counter, double* d) {
#pragma unroll
  for (int k = 0; k < 16; ++k) { atomicAdd(counter, 1); d[k] = d[k] * d[k] + 1.0; }
}
)";
  const fs::path cubin = pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90"}, ".cubin");
  ASSERT_NE(sm90_set(), nullptr);
  std::vector<text_section_t> sections = text_sections(pv_test::read_file(cubin));
  ASSERT_EQ(sections.size(), 4u);
  // Kernels are listed by name.
  std::sort(sections.begin(), sections.end(),
            [](const text_section_t& a, const text_section_t& b) { return a.name < b.name; });
  std::string text;
  nlohmann::json json = nlohmann::json::array();
  size_t nb_words = 0;
  std::set<std::vector<uint8_t>> distinct;
  for (const text_section_t& section : sections) {
    PVKernelDef_CUDA_SASS def;
    def.params()->arch_version = "90";
    ASSERT_EQ(def.parse_instructions(section.bytes.data(), section.bytes.size()), PV_SUCCESS);
    const std::string name = section.name.substr(6);
    text += ".text." + name + "  (sm_90, " + std::to_string(def.list_instructions.size()) + " instructions)\n";
    nlohmann::json instructions = nlohmann::json::array();
    for (const auto& [pc, instruction] : def.map_pc_instruction) {
      char line[16];
      snprintf(line, sizeof(line), "  /*%04lx*/  ", static_cast<unsigned long>(pc));
      text += line + instruction->str(true, true);
      nlohmann::json item = instruction->serialize();
      item["pc"] = pc;
      instructions.push_back(item);
      distinct.insert(std::vector<uint8_t>(section.bytes.begin() + static_cast<std::ptrdiff_t>(pc),
                                           section.bytes.begin() + static_cast<std::ptrdiff_t>(pc + 16)));
    }
    nb_words += def.list_instructions.size();
    json.push_back({{"kernel", name}, {"arch", "90"}, {"instructions", instructions}});
  }
  ASSERT_LT(distinct.size() * 2, nb_words) << "most words repeat";
  std::string out, err;
  ASSERT_EQ(run_pivane({"disasm", cubin.string()}, out, err), 0) << err;
  expect_same_lines(out, text);
  ASSERT_EQ(run_pivane({"disasm", "--json", cubin.string()}, out, err), 0) << err;
  expect_same_lines(out, json.dump(1) + "\n");
}

TEST(PivaneDisasm, FatBinariesAndProgramsListTheirSm90EntriesByOrigin) {
  const fs::path fatbin = pv_test::compile_cuda(
      kKernel, {"-fatbin", "-gencode", "arch=compute_80,code=sm_80", "-gencode", "arch=compute_90,code=[sm_90,compute_90]"},
      ".fatbin");
  std::string out, err;
  ASSERT_EQ(run_pivane({"disasm", "--json", fatbin.string()}, out, err), 0) << err;
  nlohmann::json kernels = nlohmann::json::parse(out);
  ASSERT_EQ(kernels.size(), 2u) << out;
  EXPECT_EQ(out, kernels.dump(1) + "\n");
  for (const auto& kernel : kernels) {
    EXPECT_EQ(kernel.at("arch"), "90");
    EXPECT_EQ(kernel.at("fatbin"), 0);
    EXPECT_FALSE(kernel.at("instructions").empty());
  }
  // Entries of other architectures are listed when asked for, not decoded.
  ASSERT_EQ(run_pivane({"disasm", "--arch", "sm_80", fatbin.string()}, out, err), 0) << err;
  EXPECT_NE(out.find("(sm_80): no instruction set, not decoded"), std::string::npos) << out;
  EXPECT_EQ(out.find(".text.scale"), std::string::npos) << out;
  EXPECT_EQ(run_pivane({"disasm", "--arch", "90,", fatbin.string()}, out, err), 2);

  // A program holds its fat binaries in a section.
  const fs::path program =
      pv_test::compile_cuda(std::string(kKernel) + "int main() { return 0; }\n", {"-arch=sm_90"}, ".out");
  ASSERT_EQ(run_pivane({"disasm", program.string()}, out, err), 0) << err;
  EXPECT_NE(out.find("# fat binary "), std::string::npos) << out;
  EXPECT_NE(out.find(".text.scale  (sm_90,"), std::string::npos) << out;

  // An LTO entry is named and passed over; a cut fat binary is an error.
  const fs::path lto = pv_test::compile_cuda(kKernel, {"-fatbin", "-arch=lto_90"}, ".fatbin");
  EXPECT_EQ(run_pivane({"disasm", lto.string()}, out, err), 0) << err;
  EXPECT_NE(err.find("neither a cubin nor PTX"), std::string::npos) << err;
  std::vector<uint8_t> bytes = pv_test::read_file(fatbin);
  bytes.resize(bytes.size() / 2);
  pv_test::TempDir dir;
  pv_test::write_file(dir / "cut.fatbin", bytes);
  EXPECT_EQ(run_pivane({"disasm", (dir / "cut.fatbin").string()}, out, err), 1) << err;
  // An entry whose ELF header the cubin image does not read is named, and its image freed once.
  std::vector<uint8_t> stored =
      pv_test::read_file(pv_test::compile_cuda(kKernel, {"-fatbin", "-arch=sm_90", "--no-compress"}, ".fatbin"));
  const std::string magic = "\x7f" "ELF";
  auto elf = std::search(stored.begin(), stored.end(), magic.begin(), magic.end());
  ASSERT_NE(elf, stored.end());
  // No ELF class: the entry's header still agrees with its content, but the cubin image refuses it.
  elf[4] = 0;
  pv_test::write_file(dir / "class.fatbin", stored);
  EXPECT_EQ(run_pivane({"disasm", (dir / "class.fatbin").string()}, out, err), 1) << err;
  EXPECT_NE(err.find("entry 0: no cubin the library reads"), std::string::npos) << err;
}

// The second word of a kernel in the cubin's bytes, found by its bytes in the file; null (with
// a failure) when it is not there.
uint8_t* second_word(std::vector<uint8_t>& cubin, const text_section_t& section) {
  EXPECT_GE(section.bytes.size(), 32u);
  if (section.bytes.size() < 32) return nullptr;
  const uint8_t* second = section.bytes.data() + 16;
  auto at = std::search(cubin.begin(), cubin.end(), second, second + 16);
  EXPECT_NE(at, cubin.end());
  return at == cubin.end() ? nullptr : &*at;
}

TEST(PivaneDisasm, UndecodableWordIsPrintedRawWithItsKeyAndTheKernelGoesOn) {
  PVInstructionSet_SASS* set = sm90_set();
  ASSERT_NE(set, nullptr);
  // A key that no class of the description has.
  uint32_t unknown = 0;
  while (set->map_opcode_instruction_defs.count(static_cast<uint16_t>(unknown)) != 0) ++unknown;
  ASSERT_LE(unknown, 0x1fffu);
  char key_text[8];
  snprintf(key_text, sizeof(key_text), "0x%04x", unknown);

  std::vector<uint8_t> cubin = pv_test::read_file(kernel_cubin("sm_90"));
  std::vector<text_section_t> sections = text_sections(cubin);
  ASSERT_FALSE(sections.empty());
  ASSERT_GE(sections[0].bytes.size(), 48u);
  uint8_t* second = nullptr;
  ASSERT_NO_FATAL_FAILURE(second = second_word(cubin, sections[0]));
  ASSERT_EQ(pv_sass_write_opcode_key(second, 16, static_cast<uint16_t>(unknown)), PV_SUCCESS);
  std::string raw = "0x";
  for (size_t i = 16; i-- > 0;) {
    char byte[3];
    snprintf(byte, sizeof(byte), "%02x", second[i]);
    raw += byte;
  }
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.cubin", cubin);
  const std::string first = sections[0].name.substr(6);

  std::string out, err;
  EXPECT_EQ(run_pivane({"disasm", (dir / "bad.cubin").string()}, out, err), 1);
  // The word is listed at its pc as raw data with its key, and the kernel's later words follow.
  const size_t listing = out.find(".text." + first);
  ASSERT_NE(listing, std::string::npos) << out;
  const size_t raw_line = out.find("/*0010*/  .raw " + raw + "  /* opcode key " + key_text, listing);
  EXPECT_NE(raw_line, std::string::npos) << out;
  EXPECT_NE(out.find("/*0020*/", listing), std::string::npos) << out;
  EXPECT_NE(err.find("kernel " + first + ": words no class decodes: 1"), std::string::npos) << err;
  EXPECT_EQ(err.find('\033'), std::string::npos) << "escape codes in a file: " << err;

  EXPECT_EQ(run_pivane({"disasm", "--json", (dir / "bad.cubin").string()}, out, err), 1);
  nlohmann::json kernels = nlohmann::json::parse(out);
  bool found = false;
  for (const auto& kernel : kernels) {
    if (kernel.at("kernel") != first) continue;
    const auto& instructions = kernel.at("instructions");
    ASSERT_EQ(instructions.size(), sections[0].bytes.size() / 16);
    EXPECT_EQ(instructions[1].at("pc"), 16);
    EXPECT_EQ(instructions[1].at("raw"), raw);
    EXPECT_EQ(instructions[1].at("opcode_key"), key_text);
    EXPECT_EQ(instructions[2].at("pc"), 32);
    EXPECT_TRUE(instructions[2].contains("name"));
    found = true;
  }
  EXPECT_TRUE(found) << out;

  // -q: the command's own error stays, the library's warnings go.
  EXPECT_EQ(run_pivane({"-q", "disasm", (dir / "bad.cubin").string()}, out, err), 1);
  EXPECT_NE(err.find("kernel " + first + ": words no class decodes: 1"), std::string::npos) << err;
  EXPECT_EQ(err.find("PIVANE Warn"), std::string::npos) << err;
}

// A draft's register slot of unsettled kind reads every register it may name, and decoding files
// those past the general register of its byte beside it. The listings show the slot once, as its
// byte; the register sets keep them all. The second word of a real kernel becomes a word of the
// generic draft of key 0x020e whose slot Ra holds 0x14: R20 and UR20 start quads.
TEST(PivaneDisasm, UnsettledSlotIsListedOnceAsItsByte) {
  constexpr uint16_t kDraftKey = 0x020e;
  std::vector<uint8_t> cubin = pv_test::read_file(kernel_cubin("sm_90"));
  std::vector<text_section_t> sections = text_sections(cubin);
  ASSERT_FALSE(sections.empty());
  uint8_t* second = nullptr;
  ASSERT_NO_FATAL_FAILURE(second = second_word(cubin, sections[0]));
  ASSERT_EQ(pv_sass_write_opcode_key(second, 16, kDraftKey), PV_SUCCESS);
  second[3] = 0x14;  // bits 24-31
  pv_test::TempDir dir;
  pv_test::write_file(dir / "draft.cubin", cubin);
  sections = text_sections(cubin);

  // In process: the word's use set holds the quads, its text the slot once.
  ASSERT_NE(sm90_set(), nullptr);
  PVKernelDef_CUDA_SASS def;
  def.params()->arch_version = "90";
  ASSERT_EQ(def.parse_instructions(sections[0].bytes.data(), sections[0].bytes.size()), PV_SUCCESS);
  PVInstruction* word = def.list_instructions.at(1);
  ASSERT_EQ(word->get_def()->name, "unknown_020e__raw020e");
  for (const char* reg_class : {"general", "uniform_general"}) {
    std::vector<uint64_t> use, define;
    pv_register_use_define(*word, reg_class, use, define);
    const std::set<uint64_t> used(use.begin(), use.end());
    for (uint64_t id = 20; id < 24; ++id) EXPECT_EQ(used.count(id), 1u) << reg_class << " " << id;
  }
  const std::string line = word->str(true, true);

  std::string out, err;
  ASSERT_EQ(run_pivane({"disasm", (dir / "draft.cubin").string()}, out, err), 0) << err;
  const std::string kernel = sections[0].name.substr(6);
  const size_t listing = out.find(".text." + kernel + " ");
  ASSERT_NE(listing, std::string::npos) << out;
  const size_t at = out.find("/*0010*/  ", listing);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string listed = out.substr(at + 10, out.find('\n', at) + 1 - at - 10);
  EXPECT_EQ(listed, line);
  EXPECT_NE(listed.find(" Ra=0x14 "), std::string::npos) << listed;
  // Every operand once: "name=" opens each.
  std::set<std::string> names;
  std::istringstream items(listed);
  std::string item;
  items >> item;  // the class's readable name
  while (items >> item) {
    const std::string name = item.substr(0, item.find('='));
    EXPECT_TRUE(names.insert(name).second) << name << " twice in " << listed;
  }
  EXPECT_TRUE(names.count("Ra") == 1 && names.count("Rd") == 1) << listed;

  ASSERT_EQ(run_pivane({"disasm", "--json", (dir / "draft.cubin").string()}, out, err), 0) << err;
  bool found = false;
  for (const auto& listed_kernel : nlohmann::json::parse(out)) {
    if (listed_kernel.at("kernel") != kernel) continue;
    found = true;
    const nlohmann::json& instruction = listed_kernel.at("instructions").at(1);
    EXPECT_EQ(instruction.at("exp"), line);
    std::set<std::string> json_names;
    for (const auto& operand : instruction.at("list_operands")) {
      EXPECT_TRUE(json_names.insert(operand.at("name").get<std::string>()).second) << operand.dump();
    }
    json_names.erase("Opcode");  // the one-line text leaves the opcode out
    EXPECT_EQ(json_names, names) << instruction.dump();
  }
  EXPECT_TRUE(found) << out;
}

TEST(PivaneCfg, BlocksDominatorsAndLivenessOfEveryKernel) {
  fs::path cubin = kernel_cubin("sm_90");
  std::string out, err;
  ASSERT_EQ(run_pivane({"cfg", cubin.string()}, out, err), 0) << err;
  EXPECT_NE(out.find("kernel scale"), std::string::npos) << out;
  EXPECT_NE(out.find("kernel count"), std::string::npos) << out;
  EXPECT_NE(out.find("block 0  [0x0000,"), std::string::npos) << out;
  EXPECT_NE(out.find("live-in:"), std::string::npos) << out;

  ASSERT_EQ(run_pivane({"cfg", "--json", "--kernel", "scale", cubin.string()}, out, err), 0) << err;
  nlohmann::json graphs = nlohmann::json::parse(out);
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0].at("mangled_prototype"), "scale");
  const auto& blocks = graphs[0].at("blocks");
  ASSERT_GE(blocks.size(), 2u);  // the guarded early exit splits the kernel
  EXPECT_TRUE(blocks[0].at("idom").is_null());
  // Every block the entry reaches is dominated by it; the self-loop after the last EXIT and
  // the padding are reached by nothing and have no immediate dominator.
  size_t reached = 0, unreached = 0;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].at("idom").is_null()) {
      // Dominated vacuously by every block: listed with itself alone.
      EXPECT_EQ(blocks[i].at("dominators"), nlohmann::json::array({blocks[i].at("id")})) << i;
      ++unreached;
      continue;
    }
    EXPECT_EQ(blocks[i].at("dominators").front(), 0) << i;
    ++reached;
  }
  EXPECT_GE(reached, 2u);  // the body after the guarded EXIT, and where the EXITs lead
  EXPECT_GE(unreached, 1u);  // the branch to itself after the last EXIT
  EXPECT_EQ(run_pivane({"cfg", "--kernel", "missing", cubin.string()}, out, err), 1);
  EXPECT_EQ(run_pivane({"cfg"}, out, err), 2);
}

TEST(PivaneExport, WritesTheRequestedKindsIntoTheFolder) {
  fs::path cubin = kernel_cubin("sm_90");
  pv_test::TempDir dir;
  std::string out, err;
  ASSERT_EQ(run_pivane({"export", "--kernel", "scale", "--content", "instructions,cfg", cubin.string(),
                        dir.path().string()},
                       out, err),
            0)
      << err;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files[0].rfind("cfg__", 0), 0u);
  EXPECT_EQ(files[1].rfind("instructions__", 0), 0u);
  nlohmann::json instructions = nlohmann::json::parse(read_text(dir / files[1]));
  EXPECT_EQ(instructions.at("mangled_prototype"), "scale");

  EXPECT_EQ(run_pivane({"export", cubin.string(), (dir / "missing").string()}, out, err), 1);
  EXPECT_EQ(run_pivane({"export", "--content", "nothing", cubin.string(), dir.path().string()}, out, err), 2);
}

TEST(PivaneDisasm, AWriteErrorOnStandardOutputEndsTheListingWithItsReason) {
  const fs::path cubin = kernel_cubin("sm_90");
  std::string listing, err;
  ASSERT_EQ(run_pivane({"disasm", "--json", cubin.string()}, listing, err), 0) << err;
  pv_test::TempDir dir;
  const fs::path cut = dir / "cut.json";
  const struct {
    const char* setup;
    std::string target;
    std::string reason;
  } cases[] = {
      {"", "/dev/full", "No space left on device"},
      // A file size limit cuts a write short, then refuses the next one (its signal ignored).
      {"trap '' XFSZ; ulimit -f 20; ", cut.string(), "File too large"},
  };
  for (const auto& c : cases) {
    const std::string script = std::string(c.setup) + "\"$0\" disasm --json \"$1\" >\"$2\"";
    std::string output;
    EXPECT_EQ(pv_test::run({"/bin/sh", "-c", script, pv_test::pivane_path(), cubin.string(), c.target}, &output), 1)
        << c.target;
    EXPECT_NE(output.find("pivane: standard output: " + c.reason + "\n"), std::string::npos) << output;
  }
  // What went out before the error is the listing's beginning.
  const std::string written = pv_test::read_text(cut);
  EXPECT_FALSE(written.empty());
  EXPECT_LT(written.size(), listing.size());
  EXPECT_EQ(written, listing.substr(0, written.size()));
}

TEST(PivaneDisasm, AListingLongerThanItsPipeReachesReadersThatPauseOrLeave) {
  // Some megabytes of JSON: more than a pipe holds, even widened.
  const fs::path cubin = pv_test::compile_cuda(R"(
extern "C" __global__ void long_kernel(double* d) {
#pragma unroll
  for (int k = 0; k < 400; ++k) d[k] = d[k] * d[k + 1] + 1.0;
}
)",
                                               {"-cubin", "-arch=sm_90"}, ".cubin");
  std::string listing, err;
  ASSERT_EQ(run_pivane({"disasm", "--json", cubin.string()}, listing, err), 0) << err;
  ASSERT_GT(listing.size(), size_t{2} << 20);
  pv_test::TempDir dir;
  // A reader that stops for a while, then reads a little at a time.
  const char* const pausing = "(sleep 1; dd bs=4096 status=none) >\"$2/out\"";
  const struct {
    const char* what;
    const char* writer;  // what runs pivane with the pipe as its standard output
    const char* reader;
    int status;
  } cases[] = {
      {"a reader that pauses", "", pausing, 0},
      // The pipe made non-blocking by another of its users (a parent that set O_NONBLOCK on its end
      // before handing it over): a full pipe is waited on, not taken for a failure.
      {"a non-blocking pipe",
       "perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' ", pausing,
       0},
      // One that leaves without reading: the writer ends on the closed pipe instead of waiting.
      {"a reader that leaves", "", "true", 128 + SIGPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "out");
    const std::string script = "(" + std::string(c.writer) + "timeout -s KILL 120 \"$0\" disasm --json \"$1\"; " +
                               "echo $? >\"$2/status\") | " + c.reader;
    ASSERT_EQ(pv_test::run({"/bin/sh", "-c", script, pv_test::pivane_path(), cubin.string(), dir.path().string()}), 0);
    EXPECT_EQ(pv_test::read_text(dir / "status"), std::to_string(c.status) + "\n");
    if (c.status == 0) {
      EXPECT_EQ(pv_test::read_text(dir / "out"), listing);
    }
  }
}

TEST(PivaneDisasm, BadUsageAndUnreadableInput) {
  std::string out, err;
  EXPECT_EQ(run_pivane({"disasm"}, out, err), 2);
  pv_test::TempDir dir;
  pv_test::write_file(dir / "text.cubin", std::string("not an ELF image"));
  EXPECT_EQ(run_pivane({"disasm", (dir / "text.cubin").string()}, out, err), 1);
  EXPECT_EQ(run_pivane({"disasm", (dir / "missing.cubin").string()}, out, err), 1);
}

}  // namespace
