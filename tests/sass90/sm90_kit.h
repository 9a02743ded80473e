#pragma once

// Helpers of the sm_90 description tests: the description the build generated, loaded and
// registered as the library entry registers the shipped one, the kernel text sections of
// cubins that nvcc makes at test time, and the round trip of words through the decoder and
// the encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "support/test_env.h"

namespace sm90_kit {

namespace fs = std::filesystem;

inline fs::path source_dir() { return fs::path(PV_TEST_SOURCE_DIR) / "sass90"; }

using pv_test::read_text;

// The members the description generator wrote, in archive order.
inline fs::path members_dir() { return fs::path(PV_TEST_BINARY_DIR) / ".." / "generated" / "isa_sass_sm_90"; }

// The sm_90 set, loaded once from the generated members and registered under "90" (the
// decoder finds its field tables and enumerations through the registry). Null after a test
// failure when the members cannot be read or loaded.
inline PVInstructionSet_SASS* sm90_set() {
  static PVInstructionSet_SASS* set = []() -> PVInstructionSet_SASS* {
    if (PVInstructionSet_SASS* found = PVKernelDef_CUDA_SASS::find_instruction_set("90")) return found;
    std::ifstream list(members_dir() / "members.txt");
    if (!list) {
      ADD_FAILURE() << "no generated members in " << members_dir();
      return nullptr;
    }
    PVInstructionSet_SASS::list_member_streams_t members;
    for (std::string line; std::getline(list, line);) {
      if (line.empty()) continue;
      fs::path path(line);
      if (path.is_relative()) path = members_dir() / path;
      auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
      if (!*stream) {
        ADD_FAILURE() << "cannot open member " << path;
        return nullptr;
      }
      members.emplace_back(path.filename().string(), std::move(stream));
    }
    auto* loaded = new PVInstructionSet_SASS("90", 16);
    pv_retval_t retval = loaded->load_metadata_from_list_istreams(members);
    if (retval != PV_SUCCESS || !PVKernelDef_CUDA_SASS::register_instruction_set("90", loaded)) {
      ADD_FAILURE() << "the generated sm_90 description does not load: " << retval;
      delete loaded;
      return nullptr;
    }
    return loaded;
  }();
  return set;
}

struct text_section_t {
  std::string name;  // section name, ".text.<kernel>"
  std::vector<uint8_t> bytes;
};

// Every code section of a cubin, in section order, through the library's reader.
inline std::vector<text_section_t> text_sections(const std::vector<uint8_t>& cubin) {
  std::vector<text_section_t> sections;
  pv_cubin_elf_t file;
  std::vector<pv_cubin_text_section> found;
  if (file.open(cubin.data(), cubin.size()) != PV_SUCCESS || pv_read_cubin_text_sections(file, found) != PV_SUCCESS) {
    ADD_FAILURE() << "not an ELF image";
    return sections;
  }
  for (const pv_cubin_text_section& section : found) {
    sections.push_back({section.name, std::vector<uint8_t>(section.bytes, section.bytes + section.size)});
  }
  return sections;
}

// A word as the reference prints it: one 128-bit hexadecimal number.
inline std::string word_hex(const uint8_t* word, size_t size = 16) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x";
  for (size_t i = size; i-- > 0;) {
    text += digits[word[i] >> 4];
    text += digits[word[i] & 0x0f];
  }
  return text;
}

// The bytes of a word that the reference prints as one 128-bit hexadecimal number.
inline std::vector<uint8_t> word_bytes(const std::string& hex_text) {
  std::vector<uint8_t> bytes(16, 0);
  const std::string digits = hex_text.substr(2);
  for (size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(digits.size() - 2 * (i + 1), 2), nullptr, 16));
  }
  return bytes;
}

// The names of a path of operands and constraints, "Op/Sub/constraint".
inline std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  return parts;
}

inline std::string hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The words that fail the round trip: each is decoded, the instruction's copy of its bytes is
// cleared, and it is encoded again from its fields alone. Words no class takes are grouped by
// opcode key, words written back differently by class; a group keeps its count and its first
// few words.
class roundtrip_tally_t {
 public:
  size_t nb_words = 0;

  // place (where the word lies, or empty) heads the word's entry when it fails. A word that
  // may_fail_to_decode is not held against the description when no class takes it.
  void check(PVInstructionSet_SASS* set, const uint8_t* word, const std::string& place = "",
             bool may_fail_to_decode = false) {
    ++nb_words;
    PVInstruction* decoded = nullptr;
    pv_retval_t retval = set->disassemble(word, decoded);
    if (retval != PV_SUCCESS || decoded == nullptr) {
      if (may_fail_to_decode) return;
      uint16_t key = 0;
      pv_sass_read_opcode_key(word, 16, &key);
      _undecodable["key " + hex(key)].add(place + word_hex(word) + " (" + std::to_string(retval) + ")");
      return;
    }
    std::unique_ptr<PVInstruction> instruction(decoded);
    instruction->bytes.clear();
    std::vector<uint8_t> encoded;
    retval = instruction->encode(encoded);
    if (retval != PV_SUCCESS) {
      _mismatched[instruction->get_def()->name].add(place + word_hex(word) + " does not encode (" +
                                                    std::to_string(retval) + ")");
    } else if (encoded.size() != 16 || !std::equal(encoded.begin(), encoded.end(), word)) {
      _mismatched[instruction->get_def()->name].add(place + word_hex(word) + " re-encodes as " +
                                                    word_hex(encoded.data(), encoded.size()));
    }
  }

  bool empty() const { return _undecodable.empty() && _mismatched.empty(); }

  // The failing groups of words, for a failed expectation.
  std::string describe() const {
    std::string text;
    if (!_undecodable.empty()) text += "words no class takes, by key:\n" + describe(_undecodable);
    if (!_mismatched.empty()) text += "words that do not re-encode, by class:\n" + describe(_mismatched);
    return text;
  }

 private:
  static constexpr size_t kMaxListed = 8;

  struct group_t {
    size_t count = 0;
    std::vector<std::string> examples;
    void add(std::string text) {
      if (count++ < kMaxListed) examples.push_back(std::move(text));
    }
  };

  static std::string describe(const std::map<std::string, group_t>& groups) {
    std::string text;
    for (const auto& [name, group] : groups) {
      text += "  " + name + ": " + std::to_string(group.count) + " word(s)\n";
      for (const std::string& example : group.examples) text += "    " + example + "\n";
    }
    return text;
  }

  std::map<std::string, group_t> _undecodable;
  std::map<std::string, group_t> _mismatched;
};

}  // namespace sm90_kit
