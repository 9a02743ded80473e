// The fat binaries of the CUDA libraries installed beside nvcc. CI walks every container of
// each library and compares the entries with the tools' independent walker on cuRAND and
// NCCL; it decompresses the first container of each library. With PV_FATBIN_ALL=1 in the
// environment (tools/fatbin/walk_libraries.sh) every library is compared and every entry
// decompressed, and the figures are printed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/binary/binary_image.h"
#include "support/fatbin_file.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Only the exact value "1" asks for the full run; an unset variable or other text leaves the short
// one.
bool every_entry() {
  const char* all = getenv("PV_FATBIN_ALL");
  return all != nullptr && std::string(all) == "1";
}

const std::vector<std::string> k_libraries = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so.",
                                              "libcufft.so."};

std::vector<fs::path> libraries() {
  std::vector<fs::path> found = pv_test::cuda_libraries(k_libraries);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // missing library fails the test, and those found are still walked.
  EXPECT_EQ(found.size(), k_libraries.size()) << "the CUDA libraries beside nvcc";
  return found;
}

TEST(FatbinLibraries, EntriesEqualThoseOfTheIndependentWalker) {
  const bool all = every_entry();
  size_t compared = 0;
  for (const fs::path& library : libraries()) {
    std::string name = library.filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test. The short run
    // keeps libcurand and libnccl.
    if (!all && name.rfind("libcurand", 0) != 0 && name.rfind("libnccl", 0) != 0) continue;
    SCOPED_TRACE(name);
    pv_test::FatbinFile file(library);
    ASSERT_TRUE(file.error().empty()) << file.error();
    std::string output;
    fs::path walker = fs::path(PV_TEST_SOURCE_DIR) / ".." / "tools" / "fatbin" / "list_entries.py";
    ASSERT_EQ(pv_test::run({"python3", walker.string(), library.string()}, &output), 0) << output;
    nlohmann::json expected = nlohmann::json::parse(output);
    // Equal lengths are asserted first, since the loop indexes both lists with the same i.
    ASSERT_EQ(expected.size(), file.entries().size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const pv_test::FatbinFile::entry_t& e = file.entries()[i];
      const nlohmann::json& x = expected[i];
      bool compressed = e.entry.compression() != PV_CUDA_FATBIN_STORED;
      // The reader counts payload offsets from the container, the walker from where container
      // offsets are counted, so the two are added: a container at 4096 with a payload at 80 gives
      // 4176. A stored entry has compressed size 0 in the walker's output, so its data size is not
      // used.
      nlohmann::json ours = {{"container", e.container.offset},
                             {"index", e.entry.index},
                             {"kind", e.entry.kind},
                             {"arch", e.entry.arch},
                             {"flags", e.entry.flags},
                             {"payload", e.container.offset + e.entry.payload_offset},
                             {"payload_size", e.entry.payload_size},
                             {"compressed_size", compressed ? e.entry.data_size : 0},
                             {"decompressed_size", e.entry.decompressed_size}};
      ASSERT_EQ(ours, x) << "entry " << i;
    }
    compared += expected.size();
  }
  // Keeps the test from passing when no library was compared.
  EXPECT_GT(compared, 0u);
  if (all) printf("fatbin libraries: %zu entries equal those of the independent walker\n", compared);
}

// Every ELF entry is a whole ELF image of the size its headers give; every PTX entry is text.
TEST(FatbinLibraries, EveryEntryDecompressesToWhatItHolds) {
  const bool all = every_entry();
  std::map<std::string, size_t> counts;
  for (const fs::path& library : libraries()) {
    SCOPED_TRACE(library.filename().string());
    pv_test::FatbinFile file(library);
    ASSERT_TRUE(file.error().empty()) << file.error();
    ASSERT_FALSE(file.entries().empty());
    for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
      // Ends at the first entry of a later container, which relies on the entries being listed
      // container by container.
      if (!all && e.container.offset != 0) break;
      std::vector<uint8_t> content = file.content(e);
      ASSERT_FALSE(content.empty()) << "entry " << e.entry.index << " of the fat binary at " << e.container.offset;
      if (e.entry.kind == PV_CUDA_FATBIN_KIND_ELF) {
        size_t size = 0;
        ASSERT_EQ(PVBinaryImage::__estimate_elf_size(content.data(), content.size(), size), PV_SUCCESS);
        // The difference is unsigned, so content shorter than its ELF headers say wraps to a huge
        // number and fails as well.
        EXPECT_LE(content.size() - size, 8u);
        ++counts["ELF sm_" + std::to_string(e.entry.arch)];
      } else if (e.entry.kind == PV_CUDA_FATBIN_KIND_PTX) {
        std::string text(content.begin(), content.end());
        EXPECT_NE(text.find(".version"), std::string::npos);
        ++counts["PTX"];
      } else {
        // Entries of other kinds need only have content; they are counted under the text of their
        // kind.
        ++counts[e.entry.kind_text()];
      }
      ++counts["all"];
    }
  }
  // Indexing a missing key inserts a count of 0, so a run without sm_90 entries fails here.
  EXPECT_GT(counts["ELF sm_90"], 0u);
  if (all) {
    for (const auto& [what, count] : counts) printf("fatbin libraries: %-12s %zu entries\n", what.c_str(), count);
  }
}

}  // namespace
