// Older-ABI cubins rewritten and read by the 11.8 reference disassembler, which reads that ABI
// whole. The plain kernels and those that call out (tests/fixtures) go through nvcc to PTX, its
// .version is lowered to 7.8 and the 11.8 ptxas assembles it for sm_90, in three builds: -O3
// whole-program, for the debugger (-G, ptxas -g: every device function a section of its own,
// called by relocation) and relocatable (-rdc, ptxas -c: the same, and function tables in
// global memory with relocations against the functions).
//
// Every kernel is rewritten twice: with three NOPs at its entry and one 8-byte parameter, and by
// count_control_flow, which inserts code at the start of many blocks, also right after calls
// and at branch targets in the middle of the kernel. The reference must read each output without
// complaint and show every old instruction at its new place, with every branch, reconvergence
// and call target, every return address (a number after a MOV or LEPC, or a relocation against a
// label) and every relocated operand naming the instruction it named before (or code inserted
// right before that instruction); the kernel's function table in constant bank 2 holding where
// its functions now start; the EXIT offsets on the moved EXITs and the added parameters listed.
// The ELF checker holds the output's symbols, relocations and sections to the same map.
//
// Needs the 11.8 tools, which CI does not have: PV_PTXAS_11_8 and PV_NVDISASM_11_8 name them
// (tools/cubin/rewrite_older_abi.sh finds them); without both the test is skipped and says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "binary/cubin_instrument_kit.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "instrumentation_sass/tasks/task_kit.h"

namespace {

using cubin_instrument_kit::EntryCxt;
using cubin_instrument_kit::owned_defs_t;

std::string env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
  return text;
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

// The offset and the text of a listing row "  /*0040*/  TEXT ;" (an instruction, or a directive
// of a data section); false for other lines.
bool listing_row(const std::string& line, uint64_t& pc, std::string& text) {
  const size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line.compare(open, 2, "/*") != 0) return false;
  const size_t close = line.find("*/", open + 2);
  if (close == std::string::npos || close == open + 2) return false;
  const std::string digits = line.substr(open + 2, close - open - 2);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const size_t first = line.find_first_not_of(" \t", close + 2);
  const size_t last = line.find_last_not_of(" \t");
  if (first == std::string::npos || first == close + 2) return false;
  pc = std::stoull(digits, nullptr, 16);
  text = line.substr(first, last + 1 - first);
  return true;
}

// A text section as the reference lists it: its rows by pc, where its labels stand (a label
// before the first row stands at 0, one after the last at the section's end), which of them
// name functions, and the return sites of its calls.
struct text_listing_t {
  std::map<uint64_t, std::string> rows;
  std::map<std::string, uint64_t> labels;
  std::set<std::string> functions;
  std::set<uint64_t> return_sites;
};

text_listing_t read_text(const std::string& listing, const std::string& section) {
  text_listing_t out;
  std::vector<std::string> pending;
  uint64_t end = 0;
  for (const std::string& line : section_lines(listing, section)) {
    uint64_t pc = 0;
    std::string text;
    if (listing_row(line, pc, text)) {
      if (text.back() != ';') continue;
      for (const std::string& label : pending) out.labels[label] = pc;
      pending.clear();
      out.rows[pc] = text;
      if (text.find("CALL.") != std::string::npos) out.return_sites.insert(pc + 16);
      end = pc + 16;
      continue;
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string trimmed = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    if (trimmed.rfind(".type", 0) == 0 && trimmed.find("@function") != std::string::npos) {
      const size_t name = trimmed.find_first_not_of(" \t", 5);
      out.functions.insert(trimmed.substr(name, trimmed.find(',', name) - name));
    } else if (trimmed.back() == ':' && trimmed.find_first_of(" \t") == std::string::npos) {
      pending.push_back(trimmed.substr(0, trimmed.size() - 1));
    }
  }
  for (const std::string& label : pending) out.labels[label] = end;
  return out;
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

// A row with every label of the section it names written as the kernel instruction it stands
// for, through origin (the old instruction index of a place; for the new listing, of the first
// old instruction at or after it, so that code inserted before an instruction stands for it),
// and a return address that a MOV or LEPC sets (which the reference prints as a number) written
// the same way. Labels of other sections (relocated callees, globals) stay names.
std::string resolved(const std::string& text, const text_listing_t& section,
                     const std::function<uint64_t(uint64_t)>& origin) {
  std::string head;
  uint64_t address = 0;
  if (address_set(text, head, address) && section.return_sites.count(address) != 0) {
    return head + ", @" + std::to_string(origin(address)) + " ;";
  }
  auto is_name = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!is_name(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_name(text[end])) ++end;
    const std::string token = text.substr(i, end - i);
    auto found = section.labels.find(token);
    out += found == section.labels.end() ? token : "@" + std::to_string(origin(found->second));
    i = end;
  }
  return out;
}

// The starts of the functions of a cubin's section text other than at its start, by the ELF
// symbol table.
std::set<uint64_t> function_starts(const std::vector<uint8_t>& bytes, const std::string& text) {
  std::set<uint64_t> starts;
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size());
  size_t names = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) {
    ADD_FAILURE() << "the cubin does not read as ELF";
    if (elf != nullptr) elf_end(elf);
    return starts;
  }
  size_t text_index = 0;
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symtab_header{};
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header{};
    if (gelf_getshdr(scn, &header) == nullptr) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (name != nullptr && text == name) text_index = elf_ndxscn(scn);
    if (header.sh_type == SHT_SYMTAB) {
      symtab = scn;
      symtab_header = header;
    }
  }
  Elf_Data* data = symtab != nullptr ? elf_getdata(symtab, nullptr) : nullptr;
  for (size_t i = 0; data != nullptr && symtab_header.sh_entsize != 0 && i < symtab_header.sh_size / symtab_header.sh_entsize; ++i) {
    GElf_Sym symbol{};
    if (gelf_getsym(data, static_cast<int>(i), &symbol) != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_FUNC &&
        symbol.st_shndx == text_index && symbol.st_value != 0) {
      starts.insert(symbol.st_value);
    }
  }
  elf_end(elf);
  return starts;
}

// The bytes of a data section's ".byte" rows.
std::vector<uint8_t> section_bytes(const std::string& listing, const std::string& section) {
  std::vector<uint8_t> bytes;
  for (const std::string& line : section_lines(listing, section)) {
    const size_t at = line.find(".byte");
    if (at == std::string::npos) continue;
    std::istringstream in(line.substr(at + 5));
    std::string item;
    while (std::getline(in, item, ',')) bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
  }
  return bytes;
}

// The rows of a data section with the labels of a text section resolved through origin.
std::vector<std::string> data_rows(const std::string& listing, const std::string& section,
                                   const text_listing_t& text, const std::function<uint64_t(uint64_t)>& origin) {
  std::vector<std::string> rows;
  for (const std::string& line : section_lines(listing, section)) {
    uint64_t offset = 0;
    std::string row;
    if (listing_row(line, offset, row)) rows.push_back(hex(offset) + " " + resolved(row, text, origin));
  }
  return rows;
}

uint64_t load_le64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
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

size_t attribute_count(const std::vector<std::string>& lines, const std::string& attribute) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find("//----- nvinfo : " + attribute) != std::string::npos;
  return count;
}

std::string hex_word(uint32_t value) {
  char text[32];
  snprintf(text, sizeof(text), ".word\t0x%08x", value);
  return text;
}

// How one build was made: the flags of nvcc's PTX and of the 11.8 ptxas.
struct flavour_t {
  const char* name;
  std::vector<std::string> nvcc;
  std::vector<std::string> ptxas;
};

const flavour_t kFlavours[] = {
    {"-O3", {}, {}},
    {"-G", {"-G"}, {"-g"}},
    {"-rdc", {"-rdc=true"}, {"-c"}},
};

// What the read-backs of one flavour covered.
struct tally_t {
  size_t kernels = 0;
  std::map<std::string, size_t> read_back;  // by rewrite
  std::map<std::string, size_t> refused;    // by rewrite and reason
  size_t rows = 0;
  size_t return_addresses = 0;
  size_t table_entries = 0;
  size_t relocated_entries = 0;
  size_t sources_not_assembled = 0;
};

std::map<std::string, tally_t>& tallies() {
  static std::map<std::string, tally_t> all;
  return all;
}

// A built source: the older-ABI cubin, the reference's listing of it, and its kernels.
struct build_t {
  std::vector<uint8_t> bytes;
  std::string listing;
};

// Makes the older-ABI cubin of source in dir; false when the 11.8 ptxas cannot assemble nvcc's
// PTX (it crashes on some of nvcc's PTX).
bool build(const std::string& source, const flavour_t& flavour, const pv_test::TempDir& dir, build_t& out,
           const std::string& nvdisasm, const std::string& ptxas) {
  std::vector<std::string> options = flavour.nvcc;
  options.insert(options.end(), {"-ptx", "-arch=sm_90"});
  std::string ptx = sm90_kit::read_text(pv_test::compile_cuda(source, options, ".ptx"));
  const size_t version = ptx.find(".version ");
  EXPECT_NE(version, std::string::npos);
  if (version == std::string::npos) return false;
  ptx.replace(version, ptx.find('\n', version) - version, ".version 7.8");
  pv_test::write_file(dir / "old.ptx", ptx);
  std::vector<std::string> argv = {ptxas, "-arch=sm_90"};
  argv.insert(argv.end(), flavour.ptxas.begin(), flavour.ptxas.end());
  argv.insert(argv.end(), {"-o", (dir / "old.cubin").string(), (dir / "old.ptx").string()});
  std::string log;
  if (pv_test::run(argv, &log) != 0) return false;
  out.bytes = pv_test::read_file(dir / "old.cubin");
  EXPECT_EQ(pv_test::run({nvdisasm, (dir / "old.cubin").string()}, &out.listing), 0) << out.listing;
  return true;
}

// The reference's reading of one rewritten kernel, held to the old one through the pc map of
// the context's output (the new pc of each old instruction).
void read_back(const build_t& old, const std::string& name, const PVInstrumentCxt& cxt, const PVKernelDef& def,
               const pv_test::TempDir& dir, const std::string& nvdisasm, tally_t& tally) {
  const std::set<uint64_t> inserted(cxt.inserted_instruction_pcs.begin(), cxt.inserted_instruction_pcs.end());
  pv_test::cubin_check_request request;
  request.kernel = name;
  for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
    if (inserted.count(j * 16) != 0) continue;
    const uint64_t k = request.list_pc_map.size();
    ASSERT_LT(k, def.list_instructions.size());
    if (cxt.output_instructions[j] != def.list_instructions[k]) request.set_changed_words.insert(k);
    request.list_pc_map.push_back(j * 16);
  }
  ASSERT_EQ(request.list_pc_map.size(), def.list_instructions.size());
  const std::vector<uint64_t>& map = request.list_pc_map;
  // The kernel instruction that a place stands for: its own, or for a new place the first old
  // instruction at or after it. A transfer lands on the instruction it named, or on code
  // inserted right before it.
  const auto old_origin = [](uint64_t pc) { return pc / 16; };
  const auto new_origin = [&](uint64_t pc) {
    return static_cast<uint64_t>(std::lower_bound(map.begin(), map.end(), pc) - map.begin());
  };
  request.set_other_changes = {".nv.info"};
  request.is_exit = cubin_instrument_kit::is_exit;
  for (const std::string& problem : pv_test::check_rewritten_cubin(old.bytes, cxt.instrumented_binary_bytes, request)) {
    ADD_FAILURE() << problem;
  }

  const std::string file = (dir / "new.cubin").string();
  pv_test::write_file(file, cxt.instrumented_binary_bytes);
  std::string listing;
  EXPECT_EQ(pv_test::run({nvdisasm, file}, &listing), 0) << listing;
  EXPECT_EQ(listing.find("nvdisasm"), std::string::npos) << listing.substr(0, 2000);

  const std::string text_name = ".text." + name;
  const text_listing_t before = read_text(old.listing, text_name);
  const text_listing_t after = read_text(listing, text_name);
  EXPECT_EQ(after.rows.size(), before.rows.size() + inserted.size());
  for (const auto& [pc, text] : before.rows) {
    ASSERT_LT(pc / 16, map.size());
    auto found = after.rows.find(map[pc / 16]);
    if (found == after.rows.end()) {
      ADD_FAILURE() << "no instruction at " << hex(map[pc / 16]) << " for " << text << " at " << hex(pc);
      continue;
    }
    EXPECT_EQ(resolved(found->second, after, new_origin), resolved(text, before, old_origin))
        << "old " << hex(pc) << ": " << text << "\nnew " << hex(found->first) << ": " << found->second;
    ++tally.rows;
    std::string head;
    uint64_t address = 0;
    tally.return_addresses += address_set(text, head, address) && before.return_sites.count(address) != 0;
  }

  // The function table: entries that held where a function of the text starts hold where it
  // starts now (or code inserted right before it); the others stay.
  const std::string table_name = ".nv.constant2." + name;
  const std::vector<uint8_t> old_table = section_bytes(old.listing, table_name);
  const std::vector<uint8_t> new_table = section_bytes(listing, table_name);
  EXPECT_EQ(new_table.size(), old_table.size());
  const std::set<uint64_t> starts = function_starts(old.bytes, text_name);
  for (size_t at = 0; at + 8 <= old_table.size() && old_table.size() == new_table.size(); at += 8) {
    const uint64_t value = load_le64(old_table, at);
    const uint64_t moved = load_le64(new_table, at);
    if (starts.count(value) == 0) {
      EXPECT_EQ(moved, value) << table_name << " entry " << at / 8;
      continue;
    }
    ++tally.table_entries;
    EXPECT_TRUE(moved % 16 == 0 && new_origin(moved) == old_origin(value) && new_origin(moved) < map.size())
        << table_name << " entry " << at / 8 << ": " << hex(value) << " became " << hex(moved);
  }

  // Global data: -G and -rdc builds keep tables of functions there, as relocations against them.
  const std::vector<std::string> old_globals = data_rows(old.listing, ".nv.global.init", before, old_origin);
  EXPECT_EQ(data_rows(listing, ".nv.global.init", after, new_origin), old_globals);
  for (const std::string& row : old_globals) {
    tally.relocated_entries += row.find(".dword") != std::string::npos && row.find(".dword\t0x") == std::string::npos;
  }

  const std::vector<std::string> old_info = section_lines(old.listing, ".nv.info." + name);
  const std::vector<std::string> new_info = section_lines(listing, ".nv.info." + name);
  std::vector<std::string> moved_exits;
  for (const std::string& word : attribute_words(old_info, "EIATTR_EXIT_INSTR_OFFSETS")) {
    const uint32_t offset = static_cast<uint32_t>(std::stoul(word.substr(word.find("0x")), nullptr, 16));
    moved_exits.push_back(hex_word(static_cast<uint32_t>(map.at(offset / 16))));
  }
  EXPECT_EQ(attribute_words(new_info, "EIATTR_EXIT_INSTR_OFFSETS"), moved_exits);
  EXPECT_EQ(attribute_count(new_info, "EIATTR_KPARAM_INFO"),
            attribute_count(old_info, "EIATTR_KPARAM_INFO") + cxt.extra_param_sizes.size());
}

// The key of a refusal's report ("refused [KEY]"), else its first line.
std::string refusal_key(const std::string& reports) {
  const size_t at = reports.find("refused [");
  if (at == std::string::npos) return reports.substr(0, reports.find('\n'));
  return reports.substr(at + 9, reports.find(']', at) - at - 9);
}

// Every kernel of one build of source, rewritten both ways and read back.
void rewrite_and_read_back(const std::string& source, const flavour_t& flavour, const std::string& ptxas,
                           const std::string& nvdisasm) {
  tally_t& tally = tallies()[flavour.name];
  pv_test::TempDir dir;
  build_t old;
  if (!build(source, flavour, dir, old, nvdisasm, ptxas)) {
    ++tally.sources_not_assembled;
    return;
  }
  PVBinaryImage_CUDACubin image;
  image.fill(old.bytes.data(), old.bytes.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  EXPECT_FALSE(defs.defs.empty());
  pv_test::CudaStandIn cuda;
  for (const auto& [name, def_base] : defs.defs) {
    SCOPED_TRACE(name);
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(def_base);
    ++tally.kernels;
    {
      SCOPED_TRACE("three NOPs at the entry");
      PVKernel_CUDA launch(def);
      EntryCxt cxt(&launch, 3, {8});
      cxt.retarget = !cubin_instrument_kit::refused_by_fixup(def);
      testing::internal::CaptureStderr();
      const pv_retval_t retval = image.dynamic_instrument(&cxt);
      const std::string warnings = testing::internal::GetCapturedStderr();
      EXPECT_EQ(retval, PV_SUCCESS) << warnings;
      if (retval == PV_SUCCESS) {
        read_back(old, name, cxt, *def, dir, nvdisasm, tally);
        ++tally.read_back["entry NOPs"];
      }
    }
    SCOPED_TRACE("count_control_flow");
    ASSERT_EQ(def->parse_cfg(), PV_SUCCESS);
    ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
    task_kit::Launch launch(def, "count_control_flow");
    ASSERT_NE(launch.cxt, nullptr);
    testing::internal::CaptureStderr();
    const pv_retval_t retval = image.dynamic_instrument(launch.cxt.get());
    const std::string reports = testing::internal::GetCapturedStderr();
    if (retval != PV_SUCCESS) {
      // A refusal names its reason; the rewrite itself must not fail.
      EXPECT_NE(reports.find("refused ["), std::string::npos) << reports;
      ++tally.refused["count_control_flow: " + refusal_key(reports)];
      continue;
    }
    read_back(old, name, *launch.cxt, *def, dir, nvdisasm, tally);
    ++tally.read_back["count_control_flow"];
    pv_trace_buffer_discard(*launch.cxt);
  }
}

// The plain kernels, and the kernels that call out, in each build: transfers, calls, returns,
// relocated operands and function tables land where they did.
TEST(CubinInstrumentReference, OlderAbiOutputReadsCleanlyInTheReference) {
  const std::string ptxas = env("PV_PTXAS_11_8");
  const std::string nvdisasm = env("PV_NVDISASM_11_8");
  if (ptxas.empty() || nvdisasm.empty()) {
    GTEST_SKIP() << "PV_PTXAS_11_8 and PV_NVDISASM_11_8 are not set (tools/cubin/rewrite_older_abi.sh sets them)";
  }
  ASSERT_NE(task_kit::sm90(), nullptr);
  std::vector<std::pair<std::string, std::string>> sources = {{"kernels", cubin_corpus::source()}};
  const std::filesystem::path calls = std::filesystem::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls";
  for (const auto& entry : std::filesystem::directory_iterator(calls)) {
    if (entry.path().extension() == ".cu") {
      sources.emplace_back(entry.path().filename().string(), sm90_kit::read_text(entry.path()));
    }
  }
  for (const flavour_t& flavour : kFlavours) {
    SCOPED_TRACE(flavour.name);
    for (const auto& [file, source] : sources) {
      SCOPED_TRACE(file);
      rewrite_and_read_back(source, flavour, ptxas, nvdisasm);
    }
  }
  for (const auto& [flavour, tally] : tallies()) {
    std::cout << flavour << ": " << tally.kernels << " kernels (" << tally.sources_not_assembled
              << " sources the 11.8 ptxas does not assemble); read back:";
    for (const auto& [rewrite, count] : tally.read_back) std::cout << " " << rewrite << " " << count;
    std::cout << "; " << tally.rows << " instructions, " << tally.return_addresses << " return addresses, "
              << tally.table_entries << " function-table entries, " << tally.relocated_entries
              << " relocated global entries held";
    for (const auto& [reason, count] : tally.refused) std::cout << "; refused " << reason << " " << count;
    std::cout << "\n";
  }
}

}  // namespace
