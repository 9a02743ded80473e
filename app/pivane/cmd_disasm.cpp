// pivane disasm [--json] FILE.cubin
//
// Decodes every kernel text section of a cubin through the SASS instruction set that the
// library registered at load time for the cubin's architecture, and prints each instruction
// with its pc, or with --json one JSON array of kernels whose instructions carry their "pc".
// A word that no class takes is reported with its pc and opcode key; that kernel's listing
// stops there, the other kernels are still decoded, and the exit status is 1.

#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "library.h"

namespace pivane {

namespace {

struct elf_deleter_t {
  void operator()(Elf* elf) const { elf_end(elf); }
};

struct text_section_t {
  std::string kernel;
  std::vector<uint8_t> bytes;
};

// The architecture text of a cubin: the SM number of the ELF flags, in bits 8-15 from ABI
// version 8 on (CUDA 12.8 and later), in bits 0-7 before.
std::string arch_of(const GElf_Ehdr& header) {
  unsigned sm = header.e_ident[EI_ABIVERSION] >= 8 ? (header.e_flags >> 8) & 0xff : header.e_flags & 0xff;
  return std::to_string(sm);
}

// Every ".text.<kernel>" section, in section order; false after a message when the file is no
// ELF image the library accepts.
bool read_cubin(const library_t& library, const std::string& path, std::vector<uint8_t>& image,
                std::string& arch, std::vector<text_section_t>& sections) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "pivane: cannot open %s\n", path.c_str());
    return false;
  }
  image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  elf_version(EV_CURRENT);
  std::unique_ptr<Elf, elf_deleter_t> elf(elf_memory(reinterpret_cast<char*>(image.data()), image.size()));
  GElf_Ehdr header;
  size_t names = 0;
  if (elf == nullptr || library.verify_elf(elf.get()) != PV_SUCCESS || gelf_getehdr(elf.get(), &header) == nullptr ||
      elf_getshdrstrndx(elf.get(), &names) != 0) {
    fprintf(stderr, "pivane: %s is not an ELF image\n", path.c_str());
    return false;
  }
  arch = arch_of(header);
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr || section.sh_type != SHT_PROGBITS) continue;
    const char* name = elf_strptr(elf.get(), names, section.sh_name);
    if (name == nullptr || std::string(name).rfind(".text.", 0) != 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    text_section_t text{std::string(name).substr(6), {}};
    if (data != nullptr && data->d_buf != nullptr) {
      const auto* begin = static_cast<const uint8_t*>(data->d_buf);
      text.bytes.assign(begin, begin + data->d_size);
    }
    sections.push_back(std::move(text));
  }
  return true;
}

}  // namespace

int run_disasm(const std::vector<std::string>& args) {
  bool json_output = false;
  std::string path;
  if (!read_file_arguments(args, "disasm", json_output, path)) {
    return 2;
  }
  library_t library;
  if (!load_library(library)) {
    return 1;
  }
  std::vector<uint8_t> image;
  std::string arch;
  std::vector<text_section_t> sections;
  if (!read_cubin(library, path, image, arch, sections)) {
    return 1;
  }
  const auto& registry = library.sass_instruction_set_map();
  auto found = registry.find(arch);
  if (found == registry.end()) {
    fprintf(stderr, "pivane: %s: no SASS instruction set is registered for sm_%s\n", path.c_str(), arch.c_str());
    return 1;
  }
  PVInstructionSet_SASS* set = found->second;
  const size_t size = set->instruction_size;

  int status = 0;
  nlohmann::json exports = nlohmann::json::array();
  for (const text_section_t& section : sections) {
    nlohmann::json instructions = nlohmann::json::array();
    if (!json_output) {
      printf(".text.%s  (sm_%s, %zu instructions)\n", section.kernel.c_str(), arch.c_str(), section.bytes.size() / size);
    }
    if (section.bytes.size() % size != 0) {
      fprintf(stderr, "pivane: %s: kernel %s: text of %zu bytes is no whole number of %zu-byte words\n", path.c_str(),
              section.kernel.c_str(), section.bytes.size(), size);
      status = 1;
    }
    for (size_t pc = 0; pc + size <= section.bytes.size(); pc += size) {
      const uint8_t* word = section.bytes.data() + pc;
      PVInstruction* decoded = nullptr;
      // disassemble is virtual: the call runs the library's code through its vtable.
      if (set->disassemble(word, decoded) != PV_SUCCESS || decoded == nullptr) {
        uint16_t key = 0;
        library.read_opcode_key(word, 16, &key);
        fprintf(stderr, "pivane: %s: kernel %s: pc 0x%zx: no class decodes the word (opcode key 0x%x)\n",
                path.c_str(), section.kernel.c_str(), pc, static_cast<unsigned>(key));
        status = 1;
        break;
      }
      std::unique_ptr<PVInstruction> instruction(decoded);
      if (json_output) {
        nlohmann::json object = instruction->serialize();
        object["pc"] = pc;
        instructions.push_back(std::move(object));
      } else {
        std::string text = instruction->str(true, true);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        printf("  /*%04zx*/  %s\n", pc, text.c_str());
      }
    }
    if (json_output) {
      exports.push_back({{"kernel", section.kernel}, {"arch", arch}, {"instructions", std::move(instructions)}});
    }
  }
  if (json_output) {
    printf("%s\n", json_text(std::move(exports)).c_str());
  }
  return status;
}

}  // namespace pivane
