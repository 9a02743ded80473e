// The sm_90 cubins of the CUDA libraries beside nvcc, parsed through the cubin image: a fixed
// sample in CI (the first two sm_90 cubins of each library), every one with PV_CUBIN_ALL=1
// (tools/cubin/parse_libraries.sh). Each kernel must decode, with the oracles holding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/library_cubins.h"

namespace {

// Holds the image decoder against two other readings of the same bytes. Each visited cubin is
// decoded into kernel definitions, whose names must match the entry kernels the corpus helper
// finds; kernel records read straight from the ELF then supply the text sizes and exit offsets
// that the decoded instructions have to reproduce. The instruction set is registered before the
// first cubin is decoded, and the counters and the set of visited libraries gather results across
// cubins for the end of the test.
bool every_cubin() {
  const char* all = getenv("PV_CUBIN_ALL");
  return all != nullptr && std::string(all) == "1";
}

TEST(CubinLibraries, Sm90CubinsParseWithTheOraclesHolding) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  const bool all = every_cubin();
  size_t nb_cubins = 0;
  size_t nb_kernels = 0;
  size_t nb_instructions = 0;
  std::set<std::string> visited;
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so."};
  auto check_cubin = [&](pv_test::library_cubin_t& cubin) {
    const std::vector<uint8_t>& bytes = cubin.bytes;
    PVBinaryImage_CUDACubin image;
    image.fill(bytes.data(), bytes.size());
    std::map<std::string, PVKernelDef*> defs = image.get_map_kernel_def();
    // The map itself is on the stack, so the deleter frees only the definitions it points to, also
    // when an ASSERT below leaves the lambda early.
    std::unique_ptr<void, void (*)(void*)> release(&defs, [](void* p) {
      for (auto& [name, def] : *static_cast<std::map<std::string, PVKernelDef*>*>(p)) delete def;
    });
    EXPECT_TRUE(image.params()->list_dropped_kernels.empty())
        << image.params()->list_dropped_kernels.size() << " kernels do not decode, the first "
        << image.params()->list_dropped_kernels.front();
    std::set<std::string> names;
    for (const auto& [name, def] : defs) names.insert(name);
    std::set<std::string> expected = cubin_corpus::entry_kernels(bytes);
    // Dropped kernels have already failed the check above; without them this comparison shows only
    // names lost or added without a report.
    for (const std::string& dropped : image.params()->list_dropped_kernels) expected.erase(dropped);
    EXPECT_EQ(names, expected);
    pv_cubin_elf_t elf;
    ASSERT_EQ(elf.open(bytes.data(), bytes.size()), PV_SUCCESS);
    std::vector<pv_cubin_kernel_record> records;
    ASSERT_EQ(pv_read_cubin_kernels(elf, "", records), PV_SUCCESS);
    for (const pv_cubin_kernel_record& record : records) {
      auto found = defs.find(record.name);
      if (found == defs.end()) continue;
      // An instruction takes 16 bytes, so a text of 0x80 bytes must give 8.
      EXPECT_EQ(found->second->list_instructions.size(), record.text_size / 16) << record.name;
      std::vector<uint64_t> exits;
      // The exits are compared unsorted with a sorted list, so this walk has to run in ascending
      // pc.
      for (const auto& [pc, instruction] : found->second->map_pc_instruction) {
        if (instruction->get_def() != nullptr && instruction->get_def()->name.rfind("exit", 0) == 0) {
          exits.push_back(pc);
        }
      }
      std::vector<uint64_t> listed(record.attributes.list_exit_offsets.begin(), record.attributes.list_exit_offsets.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(exits, listed) << record.name;
      nb_instructions += found->second->list_instructions.size();
    }
    nb_kernels += defs.size();
    ++nb_cubins;
    visited.insert(cubin.library);
  };
  // An ASSERT inside the lambda ends only that call; the wrapper makes it end the test too.
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins(stems, all ? 0 : 2, check_cubin));
  EXPECT_EQ(visited.size(), stems.size()) << "a library with no sm_90 cubin";
  if (all) printf("sm_90 cubins: %zu, kernels: %zu, instructions: %zu\n", nb_cubins, nb_kernels, nb_instructions);
}

}  // namespace
