#pragma once

// The real PTX the PTX tests measure themselves on: nvcc's output for the corpus sources in
// every mode (sm_90 and sm_90a; -O3, -lineinfo, -G) and the CUDA libraries beside nvcc.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ptx_kernel/fatbin_ptx.h"
#include "support/test_env.h"

namespace pv_test {

inline std::filesystem::path ptx_corpus_dir() { return std::filesystem::path(PV_TEST_SOURCE_DIR) / "sass90" / "corpus"; }

struct nvcc_case_t {
  std::string source;  // file name in the corpus
  std::vector<std::string> options;
};

inline std::vector<nvcc_case_t> ptx_nvcc_cases() {
  std::vector<nvcc_case_t> cases;
  std::vector<std::string> sources;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ptx_corpus_dir(), error)) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path().filename().string());
  }
  std::sort(sources.begin(), sources.end());
  for (const std::string& source : sources) {
    bool sm90a_only = source.find("_sm90a") != std::string::npos;
    for (const char* arch : {"-arch=sm_90", "-arch=sm_90a"}) {
      if (sm90a_only && std::string(arch) == "-arch=sm_90") continue;
      for (std::vector<std::string> mode : {std::vector<std::string>{"-O3"},
                                            std::vector<std::string>{"-O3", "-lineinfo"},
                                            std::vector<std::string>{"-G"}}) {
        std::vector<std::string> options{"-ptx", arch};
        options.insert(options.end(), mode.begin(), mode.end());
        cases.push_back({source, options});
      }
    }
  }
  return cases;
}

inline std::string ptx_nvcc_case_name(const ::testing::TestParamInfo<nvcc_case_t>& info) {
  std::string name = info.param.source.substr(0, info.param.source.find('.'));
  for (size_t i = 1; i < info.param.options.size(); ++i) name += "_" + info.param.options[i];
  std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// The CUDA libraries beside the toolkit's nvcc that ship PTX: cuBLAS, NCCL and cuRAND.
inline std::vector<std::filesystem::path> ptx_cuda_libraries() {
  return cuda_libraries({"libcublas.so.", "libnccl.so.", "libcurand.so."});
}

}  // namespace pv_test
