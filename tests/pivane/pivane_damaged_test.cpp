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
#include "support/elf_numbering.h"

namespace {

namespace fs = std::filesystem;
using namespace pivane_kit;

// ".nv.info" attribute of a function's register count.
constexpr uint8_t kRegcount = 0x2f;
// ".nv.info" attribute of the offsets of a kernel's EXIT instructions.
constexpr uint8_t kExitOffsets = 0x1c;
// CUDA's section types of global data and of shared memory, which take no file space.
constexpr uint32_t kCudaGlobalData = 0x70000007;
constexpr uint32_t kCudaSharedMemory = 0x7000000a;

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
      // A section of a type that takes no file space is read from whatever lies at its offset
      // (here the other kernel's code), and a rewrite would write its new bytes nowhere.
      {"a text section of the global-data type over another",
       [](std::vector<uint8_t>& elf) {
         const section_t text = section(elf, ".text.count");
         set_section_type(elf, text, kCudaGlobalData);
         set_section_offset(elf, text, section(elf, ".text.scale").offset);
       },
       "count"},
      {"a text section of the shared-memory type",
       [](std::vector<uint8_t>& elf) { set_section_type(elf, section(elf, ".text.count"), kCudaSharedMemory); },
       "count"},
      {"an attribute section of the global-data type",
       [](std::vector<uint8_t>& elf) { set_section_type(elf, section(elf, ".nv.info.count"), kCudaGlobalData); },
       "count"},
      {"a parameter constant section of the shared-memory type",
       [](std::vector<uint8_t>& elf) {
         set_section_type(elf, section(elf, ".nv.constant0.count"), kCudaSharedMemory);
       },
       "count"},
      // Extended section numbering (section 0 holds the count) hides no damage.
      {"a text section over another, in extended section numbering",
       [](std::vector<uint8_t>& elf) {
         set_section_offset(elf, section(elf, ".text.count"), section(elf, ".text.scale").offset);
         pv_test::use_extended_section_numbering(elf);
       },
       "count"},
      {"an attribute section past the file's end, in extended section numbering",
       [](std::vector<uint8_t>& elf) {
         set_section_offset(elf, section(elf, ".nv.info.scale"), elf.size());
         pv_test::use_extended_section_numbering(elf);
       },
       ""},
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

// A cubin in extended section numbering reads as the same cubin in the ordinary form, and is
// instrumented into a file that reads back.
TEST(PivaneDamagedInput, ExtendedSectionNumberingReadsAsTheOrdinaryForm) {
  const std::vector<uint8_t> ordinary = pv_test::read_file(kernels_cubin());
  std::vector<uint8_t> extended = ordinary;
  pv_test::use_extended_section_numbering(extended);
  pv_test::TempDir dir;
  const fs::path file = dir / "k.cubin";
  const fs::path written = dir / "traced.cubin";
  std::string expected_listing, expected_graph;
  const std::pair<const char*, const std::vector<uint8_t>*> forms[] = {{"ordinary", &ordinary},
                                                                        {"extended", &extended}};
  for (const auto& [form, bytes] : forms) {
    SCOPED_TRACE(form);
    pv_test::write_file(file, *bytes);
    std::string listing, graph, out, err;
    ASSERT_EQ(run_pivane({"disasm", file.string()}, listing, err), 0) << err;
    ASSERT_EQ(run_pivane({"cfg", "--json", file.string()}, graph, err), 0) << err;
    if (bytes == &ordinary) {
      expected_listing = listing;
      expected_graph = graph;
    }
    EXPECT_EQ(listing, expected_listing);
    EXPECT_EQ(graph, expected_graph);
    ASSERT_EQ(run_pivane({"instrument", file.string(), "--kernel", "scale", "--task", "count_control_flow", "-o",
                          written.string()},
                         out, err),
              0)
        << err;
    ASSERT_EQ(run_pivane({"disasm", written.string()}, out, err), 0) << err;
    EXPECT_NE(out.find(".text.scale"), std::string::npos) << out;
    EXPECT_NE(out.find(".text.count"), std::string::npos) << out;
    fs::remove(written);
  }
}

// The rewrite lays the file out with its sections' alignments: one that is no power of two, or
// past 1 MiB where the file does not honour it itself, or a layout that pads the file far past the
// input, is refused with its reason (under -q too), and nothing is written. A file that honours a
// large alignment of its own is rewritten, as nvcc makes them for __align__(4 MiB) data.
TEST(PivaneDamagedInput, AnAlignmentThatWouldPadTheRewrittenFileIsRefused) {
  const std::vector<uint8_t> kernels = pv_test::read_file(kernels_cubin());
  // The kernels with data and shared memory at the given alignments.
  const auto aligned_cubin = [](const char* data_align, const char* shared_align) {
    return pv_test::read_file(pv_test::compile_cuda(
        std::string(kKernels) + "__device__ __align__(" + data_align + ") float table[16];\n" +
            "extern \"C\" __global__ void lookup(float* out) {\n"
            "  __shared__ __align__(" + shared_align + ") float tile[32];\n" +
            "  tile[threadIdx.x] = table[threadIdx.x];\n  __syncthreads();\n"
            "  out[threadIdx.x] = tile[threadIdx.x ^ 1];\n}\n",
        {"-cubin", "-arch=sm_90"}, ".cubin"));
  };
  // Aligned to 64 KiB: nvcc pads its own file to the alignment.
  const std::vector<uint8_t> aligned = aligned_cubin("65536", "65536");
  const std::vector<uint8_t> large = aligned_cubin("4194304", "2097152");
  struct row_t {
    const char* what;
    const std::vector<uint8_t>* original;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* reason;  // empty: the rewrite succeeds
  };
  const auto align = [](const char* name, uint64_t alignment) {
    return [=](std::vector<uint8_t>& elf) { set_section_alignment(elf, section(elf, name), alignment); };
  };
  const row_t rows[] = {
      {"no change", &kernels, [](std::vector<uint8_t>&) {}, ""},
      {"data and shared memory aligned to 64 KiB by nvcc", &aligned, [](std::vector<uint8_t>&) {}, ""},
      {"data aligned to 4 MiB and shared memory to 2 MiB by nvcc", &large, [](std::vector<uint8_t>&) {}, ""},
      {"the kernel's code aligned to 2^26", &kernels, align(".text.scale", uint64_t{1} << 26),
       "asks for an alignment of 0x4000000, past 0x100000 and not honoured by the file"},
      {"a constant section aligned to 2^40", &kernels, align(".nv.constant0.count", uint64_t{1} << 40),
       "asks for an alignment of 0x10000000000, past 0x100000 and not honoured by the file"},
      {"shared memory aligned to 2^40", &aligned, align(".nv.shared.lookup", uint64_t{1} << 40),
       "asks for an alignment of 0x10000000000, past 0x100000 and not honoured by the file"},
      {"data aligned to 4 MiB, its section moved off it", &large,
       [](std::vector<uint8_t>& elf) {
         set_section_offset(elf, section(elf, ".nv.global"), section(elf, ".nv.global").offset - 0x1000);
       },
       "asks for an alignment of 0x400000, past 0x100000 and not honoured by the file"},
      // A multiple of the alignment, but far outside the file: the padding would be a terabyte.
      {"data placed at 2^40 and aligned to it", &aligned,
       [](std::vector<uint8_t>& elf) {
         const section_t data = section(elf, ".nv.global");
         set_section_offset(elf, data, uint64_t{1} << 40);
         set_section_alignment(elf, data, uint64_t{1} << 40);
       },
       "asks for an alignment of 0x10000000000, past 0x100000 and not honoured by the file"},
      {"an alignment of 384", &kernels, align(".nv.info.scale", 384), "asks for an alignment of 0x180, no power of two"},
      // Each alone is within the bound, but the file honours none of them.
      {"three sections aligned to 1 MiB in a file of a few KiB", &kernels,
       [](std::vector<uint8_t>& elf) {
         for (const char* name : {".text.scale", ".text.count", ".nv.constant0.scale"}) {
           set_section_alignment(elf, section(elf, name), uint64_t{1} << 20);
         }
       },
       "bytes, more than the bound of"},
  };
  pv_test::TempDir dir;
  const fs::path file = dir / "k.cubin";
  const fs::path written = dir / "traced.cubin";
  for (const row_t& row : rows) {
    std::vector<uint8_t> bytes = *row.original;
    row.apply(bytes);
    pv_test::write_file(file, bytes);
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (quiet ? ", -q" : ""));
      std::vector<std::string> args = {"instrument", file.string(), "--kernel", "scale", "--task",
                                       "count_control_flow", "-o", written.string()};
      if (quiet) args.insert(args.begin(), "-q");
      std::string out, err;
      const bool refused = row.reason[0] != '\0';
      EXPECT_EQ(run_pivane(args, out, err), refused ? 1 : 0) << err;
      EXPECT_EQ(fs::exists(written), !refused);
      if (refused) {
        EXPECT_NE(err.find(row.reason), std::string::npos) << err;
        EXPECT_EQ(err.find("see the report above") == std::string::npos, quiet) << err;
      } else {
        EXPECT_LE(fs::file_size(written), bytes.size() + 4096);
      }
      fs::remove(written);
    }
  }
}

// The rewrite's in-memory file counts against the file-size limit as any file does: past it, the
// command fails before writing and says why, under -q too.
TEST(PivaneDamagedInput, AnInMemoryFileThatCannotBeWrittenSaysWhy) {
  pv_test::TempDir dir;
  const fs::path written = dir / "traced.cubin";
  for (const char* quiet : {"", " -q"}) {
    SCOPED_TRACE(quiet);
    const std::string script = "ulimit -f 1; exec '" + pv_test::pivane_path() + "'" + quiet +
                               " instrument '" + kernels_cubin().string() +
                               "' --kernel scale --task count_control_flow -o '" + written.string() + "'";
    std::string output;
    EXPECT_EQ(pv_test::run({"/bin/sh", "-c", script}, &output), 1) << output;
    EXPECT_NE(output.find("failed to write memfd: the in-memory file would take"), std::string::npos) << output;
    EXPECT_NE(output.find("more than the file-size limit (RLIMIT_FSIZE)"), std::string::npos) << output;
    EXPECT_NE(output.find("pivane: "), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(written));
  }
}

// Every fat-binary section is read, a second of one name too: what it holds is listed after the
// first's, and damage in it is said. Empty sections are said to hold no GPU code.
TEST(PivaneDamagedInput, EveryFatBinarySectionIsRead) {
  const std::vector<uint8_t> program = pv_test::read_file(
      pv_test::compile_cuda(std::string(kKernels) + "int main() { return 0; }\n", {"-arch=sm_90"}, ".out"));
  const std::vector<uint8_t> object = pv_test::read_file(
      pv_test::compile_cuda(kKernels, {"-c", "-rdc=true", "-arch=sm_90"}, ".o"));
  // The host's record of the fat binary, which holds no fat binary, named as a second
  // ".nv_fatbin".
  const auto second_fatbin = [](std::vector<uint8_t>& elf) {
    const section_t record = section(elf, ".nvFatBinSegment");
    set_section_name_index(elf, record, pivane_kit::detail::load<uint32_t>(elf, section(elf, ".nv_fatbin").header));
    return record;
  };
  pv_test::TempDir dir;
  const fs::path file = dir / "damaged";
  // The fat binaries the program's one section holds.
  pv_test::write_file(file, program);
  std::string listing, err;
  ASSERT_EQ(run_pivane({"disasm", file.string()}, listing, err), 0) << err;
  size_t nb_fatbins = 0;
  for (size_t at = listing.find("# fat binary "); at != std::string::npos; at = listing.find("# fat binary ", at + 1)) {
    ++nb_fatbins;
  }
  ASSERT_GT(nb_fatbins, 0u) << listing;
  const std::string last = std::to_string(nb_fatbins - 1);
  struct row_t {
    const char* what;
    const std::vector<uint8_t>* original;
    std::function<void(std::vector<uint8_t>&)> apply;
    int status;
    std::vector<std::string> said;  // on standard output or standard error
  };
  const row_t rows[] = {
      {"a second .nv_fatbin over the first's bytes", &program,
       [&](std::vector<uint8_t>& elf) {
         const section_t first = section(elf, ".nv_fatbin");
         const section_t second = second_fatbin(elf);
         set_section_offset(elf, second, first.offset);
         set_section_size(elf, second, first.size);
       },
       0, {"# fat binary " + last + ", entry 0 (sm_90)", "# fat binary " + std::to_string(2 * nb_fatbins - 1) + ", entry 0 (sm_90)"}},
      {"a second .nv_fatbin that holds no fat binary", &program,
       [&](std::vector<uint8_t>& elf) { second_fatbin(elf); }, 1,
       {"# fat binary " + last + ", entry 0 (sm_90)", "what follows fat binary " + last + " is no fat binary"}},
      {"an empty __nv_relfatbin", &object,
       [](std::vector<uint8_t>& elf) { set_section_size(elf, section(elf, "__nv_relfatbin"), 0); }, 1,
       {"holds no GPU code: its 1 fat-binary section of 0 bytes holds no fat binary"}},
  };
  for (const row_t& row : rows) {
    std::vector<uint8_t> bytes = *row.original;
    row.apply(bytes);
    pv_test::write_file(file, bytes);
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (quiet ? ", -q" : ""));
      std::vector<std::string> args = {"disasm", file.string()};
      if (quiet) args.insert(args.begin(), "-q");
      std::string out, err;
      EXPECT_EQ(run_pivane(args, out, err), row.status) << err;
      for (const std::string& said : row.said) {
        EXPECT_NE((out + err).find(said), std::string::npos) << said << "\n" << out << err;
      }
      if (quiet) {
        EXPECT_EQ(err.find("see the report above"), std::string::npos) << err;
      }
    }
  }
}

}  // namespace
