// pivane over separately compiled device code (-rdc=true), as nvcc makes it now: relocatable
// cubins whose global data and shared memory lie in sections of CUDA's own no-bits types, often
// larger than the file, and objects and programs that keep fat binaries in "__nv_relfatbin".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/fatbin_format.h"
#include "fenn/cuda_impl/lib/host_interface.h"
#include "pivane/pivane_kit.h"
#include "support/pivane_runner.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using pv_test::run_pivane;

// Global, managed and constant data, a static shared tile in a kernel and in a device function,
// and extern shared memory; every array of `elements` floats or ints, the shared ones capped so
// that a kernel takes at most the 48 KB the toolkit links.
std::string source(size_t elements) {
  const auto capped = [&](size_t cap) { return std::to_string(std::min(elements, cap)); };
  const std::string n = std::to_string(elements);
  return "__device__ float table[" + n + "];\n__managed__ int hits[" + n + "];\n__constant__ float coeffs[" +
         capped(4096) + R"(];
extern __shared__ float dynamic_tile[];
__device__ float staged_sum(float x) {
  __shared__ float partial[)" + capped(2048) + R"(];
  partial[threadIdx.x] = x;
  __syncthreads();
  return partial[threadIdx.x ^ 1];
}
extern "C" __global__ void gather(float* out, int n) {
  __shared__ float tile[)" + capped(10240) + R"(];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = table[i % )" + n + "] * coeffs[i % " + capped(4096) + R"(];
  __syncthreads();
  if (i < n) out[i] = staged_sum(tile[(threadIdx.x + 1) % blockDim.x]);
  atomicAdd(&hits[i % )" + n + R"(], 1);
}
extern "C" __global__ void reverse(float* out) {
  dynamic_tile[threadIdx.x] = out[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] = dynamic_tile[blockDim.x - 1 - threadIdx.x] + table[threadIdx.x];
}
)";
}

bool cuda_no_bits(uint32_t type) { return type == 0x70000007 || type == 0x7000000a; }

// Whether a section of the file takes no file space: what starts next in the file (a section
// with bytes, the section header table) or the file's end comes before the section would end.
bool takes_no_file_space(const std::vector<uint8_t>& elf, const pivane_kit::section_t& section) {
  uint64_t next = elf.size();
  const uint64_t table = pivane_kit::detail::load<uint64_t>(elf, 0x28);
  if (table >= section.offset) next = std::min(next, table);
  for (const pivane_kit::section_t& other : pivane_kit::sections(elf)) {
    if (other.type != 8 && !cuda_no_bits(other.type) && other.size != 0 && other.offset >= section.offset) {
      next = std::min(next, other.offset);
    }
  }
  return next < section.offset + section.size;
}

// The toolkit reads the cubin: nvlink links it into a program's cubin, and cuobjdump and
// nvdisasm, where the toolkit has them, list its code.
void expect_toolkit_reads(const fs::path& cubin, const std::string& arch, const pv_test::TempDir& dir) {
  const fs::path bin = fs::path(pv_test::nvcc_path()).parent_path();
  std::string log;
  EXPECT_EQ(pv_test::run({(bin / "nvlink").string(), "-arch=" + arch, cubin.string(), "-o", (dir / "linked.cubin").string()},
                         &log),
            0)
      << log;
  if (fs::exists(bin / "cuobjdump")) {
    EXPECT_EQ(pv_test::run({(bin / "cuobjdump").string(), "-sass", cubin.string()}, &log), 0) << log;
    EXPECT_NE(log.find("gather"), std::string::npos) << log;
  }
  if (fs::exists(bin / "nvdisasm")) {
    EXPECT_EQ(pv_test::run({(bin / "nvdisasm").string(), cubin.string()}, &log), 0) << log;
  }
}

TEST(PivaneRelocatable, CubinsWithStaticDataAreReadByEveryCommandAndInstrumented) {
  struct data_t {
    const char* name;
    size_t elements;
    bool larger_than_file;
  };
  const data_t data[] = {{"data smaller than the file", 16, false}, {"data larger than the file", 65536, true}};
  struct build_t {
    std::vector<std::string> flags;
    std::string arch;
  };
  const build_t builds[] = {
      {{"-arch=sm_90", "-O3"}, "sm_90"},
      {{"-arch=sm_90a"}, "sm_90a"},
      {{"-arch=sm_90", "-G"}, "sm_90"},
      {{"-arch=sm_90", "-lineinfo"}, "sm_90"},
  };
  for (const data_t& d : data) {
    for (const build_t& build : builds) {
      SCOPED_TRACE(std::string(d.name) + ", " + build.flags.back());
      std::vector<std::string> options{"-cubin", "-rdc=true"};
      options.insert(options.end(), build.flags.begin(), build.flags.end());
      const fs::path cubin = pv_test::compile_cuda(source(d.elements), options, ".cubin");
      const std::vector<uint8_t> bytes = pv_test::read_file(cubin);
      const std::vector<pivane_kit::section_t> before = pivane_kit::sections(bytes);
      const bool has_no_bits = std::any_of(before.begin(), before.end(), [](const auto& s) { return cuda_no_bits(s.type); });
      ASSERT_TRUE(has_no_bits) << "nvcc wrote no section of CUDA's no-bits types";
      const bool larger = std::any_of(before.begin(), before.end(),
                                      [&](const auto& s) { return cuda_no_bits(s.type) && s.size > bytes.size(); });
      EXPECT_EQ(larger, d.larger_than_file);

      std::string out, err;
      ASSERT_EQ(run_pivane({"disasm", cubin.string()}, out, err), 0) << err;
      EXPECT_NE(out.find(".text.gather  (" + build.arch + ","), std::string::npos) << out;
      EXPECT_NE(out.find(".text.reverse  (" + build.arch + ","), std::string::npos) << out;
      ASSERT_EQ(run_pivane({"cfg", cubin.string()}, out, err), 0) << err;
      EXPECT_NE(out.find("kernel gather"), std::string::npos) << out;
      EXPECT_NE(out.find("kernel reverse"), std::string::npos) << out;
      pv_test::TempDir dir;
      ASSERT_EQ(run_pivane({"export", "--kernel", "reverse", "--content", "cfg", cubin.string(), dir.path().string()},
                           out, err),
                0)
          << err;

      const fs::path traced = dir / "traced.cubin";
      ASSERT_EQ(run_pivane({"instrument", cubin.string(), "--kernel", "gather", "--task", "count_control_flow", "-o",
                            traced.string()},
                           out, err),
                0)
          << err;
      EXPECT_NE(out.find("inserted at"), std::string::npos) << out;
      // Every section is kept with its type; a no-bits one with its size and still no file space.
      const std::vector<uint8_t> written = pv_test::read_file(traced);
      const std::vector<pivane_kit::section_t> after = pivane_kit::sections(written);
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].name);
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].type, before[i].type);
        if (!cuda_no_bits(before[i].type)) continue;
        EXPECT_EQ(after[i].size, before[i].size);
        if (after[i].size != 0) {
          EXPECT_TRUE(takes_no_file_space(written, after[i])) << after[i].offset;
        }
      }
      ASSERT_EQ(run_pivane({"disasm", traced.string()}, out, err), 0) << err;
      EXPECT_NE(out.find(".text.gather"), std::string::npos) << out;
      expect_toolkit_reads(traced, build.arch, dir);
    }
  }
}

// An object keeps its fat binary in "__nv_relfatbin"; a program linked from such objects holds
// the device link's fat binary in ".nv_fatbin" and the objects' after it, numbered on.
TEST(PivaneRelocatable, ObjectsAndProgramsListEverySm90EntryOfBothFatBinarySections) {
  struct row_t {
    const char* name;
    std::vector<std::string> options;
    const char* extension;
    std::vector<std::string> entries;  // the sm_90 entries listed, each with both kernels
  };
  const row_t rows[] = {
      {"object, one architecture", {"-c", "-rdc=true", "-arch=sm_90"}, ".o", {"# fat binary 0, entry 0 (sm_90)"}},
      {"object, three architectures",
       {"-c", "-rdc=true", "-gencode", "arch=compute_80,code=sm_80", "-gencode", "arch=compute_90,code=sm_90",
        "-gencode", "arch=compute_90a,code=sm_90a"},
       ".o",
       {"# fat binary 0, entry 1 (sm_90)", "# fat binary 0, entry 2 (sm_90a)"}},
      {"program", {"-rdc=true", "-arch=sm_90"}, ".out",
       {"# fat binary 0, entry 0 (sm_90)", "# fat binary 1, entry 0 (sm_90)"}},
  };
  const std::string program = source(65536) + "int main() { return 0; }\n";
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = pv_test::compile_cuda(program, row.options, row.extension);
    std::string out, err;
    ASSERT_EQ(run_pivane({"disasm", file.string()}, out, err), 0) << err;
    // The entries in this order, each listing both kernels, and no other entry.
    size_t at = 0;
    for (size_t i = 0; i < row.entries.size(); ++i) {
      at = out.find(row.entries[i], at);
      ASSERT_NE(at, std::string::npos) << row.entries[i] << "\n" << out;
      const size_t end = i + 1 < row.entries.size() ? out.find(row.entries[i + 1], at) : out.size();
      const std::string listing = out.substr(at, end - at);
      EXPECT_NE(listing.find(".text.gather"), std::string::npos) << listing;
      EXPECT_NE(listing.find(".text.reverse"), std::string::npos) << listing;
    }
    size_t headers = 0;
    for (size_t from = out.find("# fat binary "); from != std::string::npos; from = out.find("# fat binary ", from + 1)) {
      ++headers;
    }
    EXPECT_EQ(headers, row.entries.size()) << out;
  }
}

// The host's entries: every fat-binary section in the order listed, and for a program built
// against an earlier table, the first of them.
TEST(PivaneRelocatable, TheInterfaceFindsEveryFatBinarySectionAndTheFirstForEarlierHosts) {
  const pv_host_interface_t& library = *pv_host_interface_table();
  const std::string program = source(16) + "int main() { return 0; }\n";
  struct row_t {
    const char* name;
    std::vector<std::string> options;
    const char* extension;
    pv_retval_t retval;
    size_t sections;
  };
  const row_t rows[] = {
      {"program linked from relocatable code", {"-rdc=true", "-arch=sm_90"}, ".out", PV_SUCCESS, 2},
      {"object of relocatable code", {"-c", "-rdc=true", "-arch=sm_90"}, ".o", PV_SUCCESS, 1},
      {"program", {"-arch=sm_90"}, ".out", PV_SUCCESS, 1},
      {"host object without device code", {"-c", "-x", "c++"}, ".o", PV_FAILED_NOT_EXIST, 0},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.sections == 0 ? "int host_only(int v) { return v + 1; }\n" : program;
    const std::vector<uint8_t> file = pv_test::read_file(pv_test::compile_cuda(text, row.options, row.extension));
    std::vector<pv_binary_image_fatbin_span> sections{{1, 1}};
    ASSERT_EQ(library.find_fatbin_sections(file.data(), file.size(), sections), row.retval);
    ASSERT_EQ(sections.size(), row.sections);
    for (const pv_binary_image_fatbin_span& section : sections) {
      uint32_t magic = 0;
      ASSERT_LE(section.offset + sizeof(magic), file.size());
      memcpy(&magic, file.data() + section.offset, sizeof(magic));
      EXPECT_EQ(magic, PV_CUDA_FATBIN_MAGIC);
    }
    pv_binary_image_fatbin_span first;
    EXPECT_EQ(library.find_fatbin_section(file.data(), file.size(), first), row.retval);
    if (!sections.empty()) {
      EXPECT_EQ(first.offset, sections.front().offset);
      EXPECT_EQ(first.size, sections.front().size);
    }
  }
  // A program's ".nv_fatbin" comes first: what the library found there before keeps its place.
  const std::vector<uint8_t> linked =
      pv_test::read_file(pv_test::compile_cuda(program, {"-rdc=true", "-arch=sm_90"}, ".out"));
  std::vector<pv_binary_image_fatbin_span> sections;
  ASSERT_EQ(library.find_fatbin_sections(linked.data(), linked.size(), sections), PV_SUCCESS);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].offset, pivane_kit::section(linked, ".nv_fatbin").offset);
  EXPECT_EQ(sections[1].offset, pivane_kit::section(linked, "__nv_relfatbin").offset);
  const std::vector<uint8_t> junk(64, 0x7f);
  EXPECT_EQ(library.find_fatbin_sections(junk.data(), junk.size(), sections), PV_FAILED_INVALID_INPUT);
}

}  // namespace
