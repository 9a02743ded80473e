// Usage: pivane_isa_pack ARCH_VERSION OUTPUT [MEMBER_FILE | @LIST_FILE]...
//
// Writes an instruction-set archive ("PBX1") for ARCH_VERSION: the member files, each named by
// its file name, in the order given (a @LIST_FILE names one member file per line), enciphered
// with AES-256-GCM under the architecture's key from the build's keys file and a fresh random
// nonce. The output is written to a temporary file and renamed into place.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "isa_pack.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::cerr << "usage: pivane_isa_pack ARCH_VERSION OUTPUT [MEMBER_FILE | @LIST_FILE]...\n";
  return 2;
}

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool collect_members(int argc, char** argv, std::vector<fs::path>& members) {
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '@') {
      members.emplace_back(arg);
      continue;
    }
    std::ifstream list(arg.substr(1));
    if (!list) {
      std::cerr << "pivane_isa_pack: cannot read member list " << arg.substr(1) << "\n";
      return false;
    }
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) members.emplace_back(line);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string arch = argv[1];
  const fs::path output = argv[2];

  std::vector<fs::path> paths;
  if (!collect_members(argc, argv, paths)) return 1;
  pv_isa_pack_member_list_t members;
  for (const fs::path& path : paths) {
    std::vector<uint8_t> payload;
    if (!read_file(path, payload)) {
      std::cerr << "pivane_isa_pack: cannot read member " << path << "\n";
      return 1;
    }
    members.emplace_back(path.filename().string(), std::move(payload));
  }
  std::vector<uint8_t> archive;
  std::string message;
  if (!pv_isa_pack(arch, members, archive, message)) {
    std::cerr << "pivane_isa_pack: " << message << "\n";
    return 1;
  }

  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) {
      std::cerr << "pivane_isa_pack: cannot write " << partial << "\n";
      return 1;
    }
  }
  std::error_code error;
  fs::rename(partial, output, error);
  if (error) {
    std::cerr << "pivane_isa_pack: cannot rename " << partial << " to " << output << ": " << error.message() << "\n";
    return 1;
  }
  return 0;
}
