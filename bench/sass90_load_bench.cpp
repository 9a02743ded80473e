// Loading the shipped sm_90 description as the library entry does at load time: decipher the
// archive beside the built library, cut it into members and load them into a new instruction
// set. Target: under 30 ms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/lib/isa_keys.h"

namespace {

void BM_LoadShippedSm90Description(benchmark::State& state) {
  const std::string archive =
      (std::filesystem::path(PV_LIBRARY_FILE).parent_path() / "assets" / "cuda" / "isa_sass_90.bin").string();
  std::map<std::string, std::string> keys;
  __pv_fill_arch_version_to_key(keys);
  if (!std::filesystem::exists(archive) || keys.count("90") == 0) {
    state.SkipWithError("the sm_90 description is not shipped in this build");
    return;
  }
  size_t classes = 0;
  for (auto _ : state) {
    auto plaintext = std::make_shared<std::vector<uint8_t>>();
    decrypt_aes_gcm_stream(archive, keys.at("90"), *plaintext);
    pv_isa_member_list_t members = split_plaintext_to_streams(std::shared_ptr<const std::vector<uint8_t>>(plaintext));
    PVInstructionSet_SASS set("90", 16);
    if (set.load_metadata_from_list_istreams(members) != PV_SUCCESS) {
      state.SkipWithError("the shipped sm_90 description does not load");
      break;
    }
    classes = set.list_instruction_defs.size();
  }
  state.counters["classes"] = static_cast<double>(classes);
}
BENCHMARK(BM_LoadShippedSm90Description)->Unit(benchmark::kMillisecond);

}  // namespace
