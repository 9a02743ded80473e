#pragma once

// Helpers of the entry's tests: archives made by the project's packer, meta.json fixtures
// and the failure message's parts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace pv_lib_test {

namespace fs = std::filesystem;

// Packs `members` (name, payload) into `out` for `arch` with the project's packer.
inline void pack_archive(const std::string& arch, const fs::path& out,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  pv_test::TempDir staging;
  std::vector<std::string> argv{PV_ISA_PACKER, arch, out.string()};
  for (const auto& [name, payload] : members) {
    pv_test::write_file(staging / name, payload);
    argv.push_back((staging / name).string());
  }
  std::string log;
  ASSERT_EQ(pv_test::run(argv, &log), 0) << log;
}

inline std::vector<uint8_t> read_bytes(const fs::path& path) { return pv_test::read_file(path); }

// "path:line" of a load-failure message, and its detail line.
inline std::string position_of(const std::string& message) {
  const std::string marker = "  - position: ";
  auto begin = message.find(marker);
  if (begin == std::string::npos) return "";
  begin += marker.size();
  return message.substr(begin, message.find('\n', begin) - begin);
}

inline std::string detail_of(const std::string& message) {
  const std::string marker = "  - metadata: ";
  auto begin = message.find(marker);
  if (begin == std::string::npos) return "";
  begin += marker.size();
  return message.substr(begin, message.find('\n', begin) - begin);
}

}  // namespace pv_lib_test
