// Older-ABI cubins rewritten and read by the 11.8 reference disassembler, which reads that ABI
// whole. The plain kernels and those that call out (tests/fixtures) go through nvcc to PTX, its
// .version is lowered to 7.8 and the 11.8 ptxas assembles it for sm_90. Every kernel gets three
// NOPs at its entry and one 8-byte parameter; the reference must read the output without
// complaint, list the kernel's text as the three NOPs followed by the old listing (branch and
// call targets and relocated addresses are labels and symbols, so they read the same; return
// addresses, which it prints as numbers, move by the three instructions), list one more
// parameter and the EXIT offsets moved by the three instructions.
//
// Needs the 11.8 tools, which CI does not have: PV_PTXAS_11_8 and PV_NVDISASM_11_8 name them
// (tools/cubin/rewrite_older_abi.sh finds them); without both the test is skipped and says why.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "binary/cubin_instrument_kit.h"

namespace {

using namespace cubin_instrument_kit;

std::string env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The lines of one section of a listing, up to the next section banner.
std::vector<std::string> section_lines(const std::string& listing, const std::string& section) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("//---------------------", 0) == 0) {
      inside = line.find(" " + section + " ") != std::string::npos;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The instructions of a text listing ("/*0040*/   @P0 EXIT ;") without addresses.
std::vector<std::string> instructions(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t address = line.find("/*");
    const size_t text = line.find("*/", address == std::string::npos ? 0 : address);
    const size_t end = line.rfind(';');
    if (address == std::string::npos || line.find_first_not_of(" \t") != address || text == std::string::npos ||
        end == std::string::npos || end < text) {
      continue;
    }
    const size_t first = line.find_first_not_of(" \t", text + 2);
    if (first != std::string::npos && first <= end) out.push_back(line.substr(first, end + 1 - first));
  }
  return out;
}

// The pc and the instruction text of a listing row "  /*0040*/  TEXT ;"; false for other lines.
bool listing_row(const std::string& line, uint64_t& pc, std::string& text) {
  const size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line.compare(open, 2, "/*") != 0) return false;
  const size_t close = line.find("*/", open + 2);
  if (close == std::string::npos || close == open + 2) return false;
  const std::string digits = line.substr(open + 2, close - open - 2);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const size_t first = line.find_first_not_of(" \t", close + 2);
  const size_t last = line.find_last_not_of(" \t");
  if (first == std::string::npos || first == close + 2 || line[last] != ';') return false;
  pc = std::stoull(digits, nullptr, 16);
  text = line.substr(first, last + 1 - first);
  return true;
}

// The address that "MOV R20, 0x1f0 ;" or "LEPC R20, 0x1f0 ;" sets, with the text before it;
// false for any other instruction.
bool address_set(const std::string& text, std::string& head, uint64_t& address) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return false;
  const std::string op = text.substr(0, space);
  if (op != "MOV" && op != "LEPC") return false;
  const size_t comma = text.find(", 0x", space + 1);
  if (comma == std::string::npos) return false;
  const std::string reg = text.substr(space + 1, comma - space - 1);
  if (reg.size() < 2 || reg[0] != 'R' || reg.find_first_not_of("0123456789", 1) != std::string::npos) return false;
  const size_t digits_at = comma + 4;
  if (text.size() < digits_at + 3 || text.compare(text.size() - 2, 2, " ;") != 0) return false;
  const std::string digits = text.substr(digits_at, text.size() - 2 - digits_at);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  head = text.substr(0, comma);
  address = std::stoull(digits, nullptr, 16);
  return true;
}

// The instructions of a text listing as they must read once every instruction moved by shift
// bytes: a return address that a MOV or LEPC sets (the pc right after a CALL, which the
// reference prints as a number) moves with them; what it prints as labels and symbols stays.
std::vector<std::string> moved_instructions(const std::vector<std::string>& lines, uint64_t shift) {
  std::set<uint64_t> return_sites;
  for (const std::string& line : lines) {
    uint64_t pc = 0;
    std::string text;
    if (listing_row(line, pc, text) && text.find("CALL.") != std::string::npos) return_sites.insert(pc + 16);
  }
  std::vector<std::string> out;
  for (std::string text : instructions(lines)) {
    std::string head;
    uint64_t address = 0;
    if (address_set(text, head, address) && return_sites.count(address)) {
      char moved[32];
      snprintf(moved, sizeof(moved), "0x%lx", static_cast<unsigned long>(address + shift));
      text = head + ", " + moved + " ;";
    }
    out.push_back(text);
  }
  return out;
}

// How many entries of an attribute an attribute-section listing shows.
size_t attribute_count(const std::vector<std::string>& lines, const std::string& attribute) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find("//----- nvinfo : " + attribute) != std::string::npos;
  return count;
}

// The words listed under an attribute of an attribute-section listing.
std::vector<std::string> attribute_words(const std::vector<std::string>& lines, const std::string& attribute) {
  std::vector<std::string> words;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.find("//----- nvinfo : ") != std::string::npos) {
      inside = line.find(attribute) != std::string::npos;
      continue;
    }
    const size_t word = line.find(".word");
    if (inside && word != std::string::npos) words.push_back(line.substr(word));
  }
  return words;
}

std::string hex_word(uint32_t value) {
  char text[32];
  snprintf(text, sizeof(text), ".word\t0x%08x", value);
  return text;
}

// Rewrites every kernel of the older-ABI build of source (three NOPs at the entry, one 8-byte
// parameter) and has the reference read it back. False when the 11.8 ptxas cannot assemble the
// source's PTX (it crashes on device-side virtual calls).
bool rewrite_and_read_back(const std::string& source, const std::string& ptxas, const std::string& nvdisasm) {
  pv_test::TempDir dir;
  std::string ptx = sm90_kit::read_text(pv_test::compile_cuda(source, {"-ptx", "-arch=sm_90"}, ".ptx"));
  const size_t version = ptx.find(".version ");
  EXPECT_NE(version, std::string::npos);
  if (version == std::string::npos) return true;
  ptx.replace(version, ptx.find('\n', version) - version, ".version 7.8");
  pv_test::write_file(dir / "old.ptx", ptx);
  std::string log;
  if (pv_test::run({ptxas, "-arch=sm_90", "-o", (dir / "old.cubin").string(), (dir / "old.ptx").string()}, &log) != 0) {
    return false;
  }
  const std::vector<uint8_t> input = pv_test::read_file(dir / "old.cubin");
  std::string old_listing;
  EXPECT_EQ(pv_test::run({nvdisasm, (dir / "old.cubin").string()}, &old_listing), 0) << old_listing;

  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  EXPECT_FALSE(defs.defs.empty());
  for (const auto& [name, def_base] : defs.defs) {
    SCOPED_TRACE(name);
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(def_base);
    PVKernel_CUDA launch(def);
    EntryCxt cxt(&launch, 3, {8});
    cxt.retarget = !refused_by_fixup(def);
    testing::internal::CaptureStderr();
    const pv_retval_t retval = image.dynamic_instrument(&cxt);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, PV_SUCCESS) << warnings;
    if (retval != PV_SUCCESS) continue;
    const std::string file = (dir / ("new" + name + ".cubin")).string();
    pv_test::write_file(file, cxt.instrumented_binary_bytes);
    std::string new_listing;
    EXPECT_EQ(pv_test::run({nvdisasm, file}, &new_listing), 0) << new_listing;
    EXPECT_EQ(new_listing.find("nvdisasm"), std::string::npos) << new_listing.substr(0, 2000);

    std::vector<std::string> expected(3, "NOP ;");
    for (const std::string& line : moved_instructions(section_lines(old_listing, ".text." + name), 3 * 16)) {
      expected.push_back(line);
    }
    EXPECT_EQ(instructions(section_lines(new_listing, ".text." + name)), expected);

    const std::vector<std::string> old_info = section_lines(old_listing, ".nv.info." + name);
    const std::vector<std::string> new_info = section_lines(new_listing, ".nv.info." + name);
    std::vector<std::string> moved_exits;
    for (const std::string& word : attribute_words(old_info, "EIATTR_EXIT_INSTR_OFFSETS")) {
      const uint32_t offset = static_cast<uint32_t>(std::stoul(word.substr(word.find("0x")), nullptr, 16));
      moved_exits.push_back(hex_word(offset + 3 * 16));
    }
    EXPECT_EQ(attribute_words(new_info, "EIATTR_EXIT_INSTR_OFFSETS"), moved_exits);
    EXPECT_EQ(attribute_count(new_info, "EIATTR_KPARAM_INFO"), attribute_count(old_info, "EIATTR_KPARAM_INFO") + 1);
  }
  return true;
}

// The plain kernels, and the kernels that call out: their calls still reach their callees and
// come back to their return sites (labels, and the return addresses moved with the code).
TEST(CubinInstrumentReference, OlderAbiOutputReadsCleanlyInTheReference) {
  const std::string ptxas = env("PV_PTXAS_11_8");
  const std::string nvdisasm = env("PV_NVDISASM_11_8");
  if (ptxas.empty() || nvdisasm.empty()) {
    GTEST_SKIP() << "PV_PTXAS_11_8 and PV_NVDISASM_11_8 are not set (tools/cubin/rewrite_older_abi.sh sets them)";
  }
  ASSERT_NE(sm90(), nullptr);
  EXPECT_TRUE(rewrite_and_read_back(cubin_corpus::source(), ptxas, nvdisasm));
  const std::filesystem::path calls = std::filesystem::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls";
  for (const auto& entry : std::filesystem::directory_iterator(calls)) {
    if (entry.path().extension() != ".cu") continue;
    SCOPED_TRACE(entry.path().filename().string());
    rewrite_and_read_back(sm90_kit::read_text(entry.path()), ptxas, nvdisasm);
  }
}

}  // namespace
