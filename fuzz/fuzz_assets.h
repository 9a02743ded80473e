#pragma once

// What the library-level fuzz targets share: the shipped instruction-set directory of the
// build, a private scratch folder, and whole-file writes into it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pv_fuzz {

// "assets/cuda" beside the library of this build tree.
inline std::filesystem::path shipped_assets() { return PV_FUZZ_ASSETS_DIR; }

// A folder of this process under the system temporary directory, made on first use.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string path = (std::filesystem::temp_directory_path() / "pv_fuzz_XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) abort();
    return std::filesystem::path(path);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) abort();
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) abort();
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pv_fuzz
