// Damaged cubins and fat binaries: whatever part of the code cannot be read, every command that
// reads it says so on standard error, naming the kernel where it can, and exits with status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pivane_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace pivane_kit;

// ".nv.info" attribute of a function's register count.
constexpr uint8_t kRegcount = 0x2f;
// ".nv.info" attribute of the offsets of a kernel's EXIT instructions.
constexpr uint8_t kExitOffsets = 0x1c;

struct damage_t {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> apply;
  // The kernel the message names; empty where the damage may show anywhere in the file.
  const char* kernel;
};

TEST(PivaneDamagedInput, AKernelThatCannotBeReadIsNamedAndTheStatusIs1) {
  const damage_t damages[] = {
      {"an empty text section",
       [](std::vector<uint8_t>& elf) { set_section_size(elf, section(elf, ".text.scale"), 0); }, "scale"},
      {"a text section of no whole number of instructions",
       [](std::vector<uint8_t>& elf) {
         const section_t text = section(elf, ".text.scale");
         set_section_size(elf, text, text.size - 8);
       },
       "scale"},
      {"a text section without a name",
       [](std::vector<uint8_t>& elf) { set_section_name_index(elf, section(elf, ".text.scale"), 0); }, "scale"},
      {"an attribute section without a name",
       [](std::vector<uint8_t>& elf) { set_section_name_index(elf, section(elf, ".nv.info.scale"), 0); }, "scale"},
      // The walk then takes the kernel's count for the next record and reads on out of step.
      {"a register-count record 4 bytes too short",
       [](std::vector<uint8_t>& elf) {
         const size_t record = nv_info_record(elf, section(elf, ".nv.info"), kRegcount);
         elf[record + 2] -= 4;
       },
       ""},
      // The section still holds whole instructions, but no longer the function's end.
      {"a text section cut by whole instructions",
       [](std::vector<uint8_t>& elf) { set_section_size(elf, section(elf, ".text.scale"), 128); }, "scale"},
      // Its text then looks like a device function's.
      {"a kernel symbol without its entry flag", [](std::vector<uint8_t>& elf) { elf[symbol_record(elf, "scale") + 5] = 0; },
       "scale"},
      // Both symbols are "scale", and no symbol names the text of count.
      {"two kernel symbols with one name",
       [](std::vector<uint8_t>& elf) {
         memcpy(elf.data() + symbol_record(elf, "count"), elf.data() + symbol_record(elf, "scale"), 4);
       },
       "count"},
      // The neighbour's code would be read as the kernel's own.
      {"a text section over another",
       [](std::vector<uint8_t>& elf) {
         set_section_offset(elf, section(elf, ".text.count"), section(elf, ".text.scale").offset);
       },
       "count"},
  };
  const std::vector<uint8_t> original = pv_test::read_file(kernels_cubin());
  pv_test::TempDir dir;
  const fs::path written = dir / "instrumented.cubin";
  // "@" stands for the damaged file.
  const std::vector<std::vector<std::string>> commands = {
      {"disasm", "@"},
      {"disasm", "--json", "@"},
      {"cfg", "--json", "@"},
      {"export", "@", dir.path().string()},
      {"instrument", "@", "--kernel", "@kernel", "--task", "count_control_flow", "--dry-run"},
      {"instrument", "@", "--kernel", "@kernel", "--task", "count_control_flow", "-o", written.string()}};
  for (const damage_t& damage : damages) {
    std::vector<uint8_t> damaged = original;
    damage.apply(damaged);
    const fs::path file = dir / "damaged.cubin";
    pv_test::write_file(file, damaged);
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(std::string(damage.what) + ": " + args[0] + " " + args[1]);
      std::replace(args.begin(), args.end(), std::string("@"), file.string());
      std::replace(args.begin(), args.end(), std::string("@kernel"),
                   std::string(damage.kernel[0] != '\0' ? damage.kernel : "scale"));
      std::string out, err;
      EXPECT_EQ(run_pivane(args, out, err), 1) << err;
      const std::string named = std::string("kernel ") + damage.kernel;
      EXPECT_NE(err.find(damage.kernel[0] != '\0' ? named : std::string("pivane: ")), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(written));
    }
  }
}

// A kernel asked for by name that the cubin does not hold is named as missing, also when the
// parse dropped another kernel before it was asked; the dropped kernel asked for is named as
// unreadable, not as missing, by its mangled name or by its demangled one.
TEST(PivaneDamagedInput, AKernelAskedForIsNamedAsMissingOnlyWhenItIsNotThere) {
  struct case_t {
    std::filesystem::path cubin;
    const char* kernel;  // as the text section and the message name it
    std::vector<std::string> dropped_names;
  };
  const case_t cases[] = {
      {kernels_cubin(), "scale", {"scale"}},
      {pv_test::compile_cuda("__global__ void twice(float* data) { data[threadIdx.x] *= 2; }",
                             {"-cubin", "-arch=sm_90"}, ".cubin"),
       "_Z5twicePf",
       {"_Z5twicePf", "twice(float*)"}},
  };
  pv_test::TempDir dir;
  for (const case_t& c : cases) {
    std::vector<uint8_t> damaged = pv_test::read_file(c.cubin);
    set_section_size(damaged, section(damaged, std::string(".text.") + c.kernel), 0);
    const fs::path file = dir / "damaged.cubin";
    pv_test::write_file(file, damaged);
    std::vector<std::string> asked = c.dropped_names;
    asked.push_back("missing");
    for (const std::string& kernel : asked) {
      const std::vector<std::vector<std::string>> commands = {
          {"cfg", "--kernel", kernel, file.string()},
          {"export", "--kernel", kernel, file.string(), dir.path().string()}};
      for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + " --kernel " + kernel);
        std::string out, err;
        EXPECT_EQ(run_pivane(args, out, err), 1) << err;
        EXPECT_NE(err.find(std::string("kernel ") + c.kernel + " cannot be read"), std::string::npos) << err;
        EXPECT_EQ(err.find("no kernel " + kernel) != std::string::npos, kernel == "missing") << err;
      }
    }
  }
}

// An EXIT the attributes list where the code holds another instruction (the word damaged, or
// the attribute): the graph follows the code, and the disagreement is said, naming the kernel
// and the offset.
TEST(PivaneDamagedInput, AnExitTheAttributesListWhereTheCodeHoldsNoneIsSaid) {
  const std::vector<uint8_t> original = pv_test::read_file(kernels_cubin());
  const size_t record = nv_info_record(original, section(original, ".nv.info.scale"), kExitOffsets);
  uint32_t exit_offset = 0;
  memcpy(&exit_offset, original.data() + record + 4, 4);
  char expected[160];
  snprintf(expected, sizeof(expected), "kernel scale: its attributes list an EXIT at %#x, where the code holds ",
           exit_offset);
  pv_test::TempDir dir;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the EXIT word replaced by the kernel's first instruction" : "no damage");
    std::vector<uint8_t> elf = original;
    const section_t text = section(elf, ".text.scale");
    if (damaged) memcpy(elf.data() + text.offset + exit_offset, elf.data() + text.offset, 16);
    pv_test::write_file(dir / "k.cubin", elf);
    std::string out, err;
    EXPECT_EQ(run_pivane({"cfg", "--kernel", "scale", (dir / "k.cubin").string()}, out, err), 0) << err;
    EXPECT_EQ(err.find(expected) != std::string::npos, damaged) << err;
  }
}

// A kernel's table of its own functions (constant bank 2) holds their offsets without
// relocations: the rewrite moves an entry with the function whose start it names. An entry that
// names no function's start, or a callee symbol that does not describe the code, would keep the
// old offset and call into other instructions: the kernel is refused, naming it, and nothing is
// written.
TEST(PivaneDamagedInput, AFunctionTableEntryThatCannotBePlacedRefusesTheKernel) {
  const std::string kernel = "_Z10per_threadPiPKiS1_i";
  const std::string callee = "$" + kernel + "$_Z6op_addii";
  const std::vector<uint8_t> original = pv_test::read_file(pv_test::compile_cuda(
      pv_test::read_text(fs::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls" / "tables.cu"), {"-cubin", "-arch=sm_90"},
      ".cubin"));
  // The table entry that holds the callee's start.
  const auto entry_of_callee = [&](const std::vector<uint8_t>& elf) {
    uint64_t start = 0;
    memcpy(&start, elf.data() + symbol_record(elf, callee) + 8, 8);
    const section_t table = section(elf, ".nv.constant2." + kernel);
    for (uint64_t at = table.offset; at + 8 <= table.offset + table.size; at += 8) {
      uint64_t value = 0;
      memcpy(&value, elf.data() + at, 8);
      if (value == start) return static_cast<size_t>(at);
    }
    ADD_FAILURE() << "no table entry holds " << callee;
    return size_t{0};
  };
  const auto add64 = [](std::vector<uint8_t>& elf, size_t at, uint64_t delta) {
    uint64_t value = 0;
    memcpy(&value, elf.data() + at, 8);
    value += delta;
    memcpy(elf.data() + at, &value, 8);
  };
  struct row_t {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    int status;
  };
  const row_t rows[] = {
      {"no damage", [](std::vector<uint8_t>&) {}, 0},
      {"a callee symbol moved off its function's start by 8",
       [&](std::vector<uint8_t>& elf) { add64(elf, symbol_record(elf, callee) + 8, 8); }, 1},
      {"a callee symbol that is no longer a function (NOTYPE)",
       [&](std::vector<uint8_t>& elf) { elf[symbol_record(elf, callee) + 4] &= 0xf0; }, 1},
      {"a table entry that names an instruction inside a function",
       [&](std::vector<uint8_t>& elf) { add64(elf, entry_of_callee(elf), 16); }, 1},
  };
  pv_test::TempDir dir;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> damaged = original;
    row.apply(damaged);
    pv_test::write_file(dir / "damaged.cubin", damaged);
    const fs::path written = dir / "out.cubin";
    std::string out, err;
    EXPECT_EQ(run_pivane({"instrument", (dir / "damaged.cubin").string(), "--kernel", kernel, "--task",
                          "count_control_flow", "-o", written.string()},
                         out, err),
              row.status)
        << err;
    EXPECT_EQ(fs::exists(written), row.status == 0);
    if (row.status != 0) {
      EXPECT_NE(err.find("kernel " + kernel + " refused [call_target]: "), std::string::npos) << err;
    }
    fs::remove(written);
  }
}

// The entries of a fat binary as (offset of the entry header, kind).
std::vector<std::pair<size_t, uint16_t>> fatbin_entries(const std::vector<uint8_t>& fatbin) {
  std::vector<std::pair<size_t, uint16_t>> entries;
  uint64_t entries_size = 0;
  memcpy(&entries_size, fatbin.data() + 8, 8);
  for (size_t at = 16; at + 64 <= 16 + entries_size && at + 64 <= fatbin.size();) {
    uint16_t kind = 0;
    uint32_t header_size = 0;
    uint64_t payload_size = 0;
    memcpy(&kind, fatbin.data() + at, 2);
    memcpy(&header_size, fatbin.data() + at + 4, 4);
    memcpy(&payload_size, fatbin.data() + at + 8, 8);
    entries.emplace_back(at, kind);
    at += header_size + payload_size;
  }
  return entries;
}

// An entry whose header says something else than what it holds is damaged, whichever entries
// the command reads: a cubin relabelled for another architecture is not passed over.
TEST(PivaneDamagedInput, AFatBinaryEntryWhoseHeaderContradictsItsContentIsAnError) {
  const std::vector<uint8_t> original = pv_test::read_file(
      pv_test::compile_cuda(kKernels, {"-fatbin", "-arch=sm_90", "--no-compress"}, ".fatbin"));
  const auto entries = fatbin_entries(original);
  size_t elf_entry = 0;
  for (const auto& [offset, kind] : entries) {
    if (kind == 2) elf_entry = offset;
  }
  ASSERT_NE(elf_entry, 0u);
  struct row_t {
    const char* what;
    size_t field;  // offset in the entry header
    uint32_t value;
    size_t width;
  };
  const row_t rows[] = {{"a kind the format does not have", 0, 0x0102, 2},
                        {"the kind of PTX", 0, 1, 2},
                        {"the kind of LTO IR", 0, 8, 2},
                        {"architecture 0", 28, 0, 4},
                        {"a huge architecture", 28, 0xffffffffu, 4},
                        {"another architecture", 28, 80, 4}};
  pv_test::TempDir dir;
  for (const row_t& row : rows) {
    std::vector<uint8_t> damaged = original;
    memcpy(damaged.data() + elf_entry + row.field, &row.value, row.width);
    pv_test::write_file(dir / "damaged.fatbin", damaged);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"disasm"}, {"disasm", "--json"}}) {
      SCOPED_TRACE(std::string(row.what) + ": " + command.back());
      std::vector<std::string> args = command;
      args.push_back((dir / "damaged.fatbin").string());
      std::string out, err;
      EXPECT_EQ(run_pivane(args, out, err), 1) << err;
      EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    }
  }
}

// Zero bytes after the last fat binary are read no further than any padding goes (a file may
// hold gigabytes of them); the kernels before them are listed.
TEST(PivaneDamagedInput, ZerosAfterAFatBinaryAreNotReadToTheirEnd) {
  std::vector<uint8_t> bytes = pv_test::read_file(
      pv_test::compile_cuda(kKernels, {"-fatbin", "-arch=sm_90", "--no-compress"}, ".fatbin"));
  bytes.resize(bytes.size() + (1 << 20), 0);
  pv_test::TempDir dir;
  pv_test::write_file(dir / "padded.fatbin", bytes);
  std::string out, err;
  EXPECT_EQ(run_pivane({"disasm", (dir / "padded.fatbin").string()}, out, err), 1) << err;
  EXPECT_NE(err.find("what follows fat binary 0 is no fat binary"), std::string::npos) << err;
  EXPECT_NE(out.find("scale"), std::string::npos) << out;
  EXPECT_NE(out.find("count"), std::string::npos) << out;
}

}  // namespace
