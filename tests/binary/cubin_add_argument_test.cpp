// Adding a kernel parameter to nvcc-made cubins, checked by an ELF checker that shares no code
// with the rewrite: segments, symbols, texts and the version field against the input.

#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_params.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"

namespace {

// What the checker compares: per segment the names of the sections whose bytes it holds, the
// section bytes, symbol sizes and the header's version field.
struct elf_view_t {
  std::vector<std::pair<uint32_t, std::set<std::string>>> segments;  // type, covered sections
  // Keyed by name, so sections that share a name keep the bytes of the last one. SHT_NOBITS
  // sections have no entry.
  std::map<std::string, std::vector<uint8_t>> sections;
  // Symbols without a name share the empty key, where the last one read wins.
  std::map<std::string, uint64_t> symbol_sizes;
  uint32_t version = 0;
  // This flag and the next start true and are cleared through &=, so one bad entry is enough to
  // fail them. A file without a PT_PHDR segment leaves this one true.
  bool phdr_matches_table = true;
  bool inside_file = true;
};

// Reads the section headers first and the program headers second, because a segment's coverage is
// worked out from the collected headers. File offsets are not kept in the view: a rewrite may move
// sections, and two views still compare equal as long as the same names lie in the same segments.
elf_view_t view_of(const std::vector<uint8_t>& bytes) {
  elf_view_t view;
  std::memcpy(&view.version, bytes.data() + 20, 4);
  // libelf needs the version handshake before elf_memory will open anything.
  elf_version(EV_CURRENT);
  // libelf works on the caller's buffer in place, so the bytes must stay alive until elf_end. The
  // const_cast is there because elf_memory takes a plain char*.
  Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())), bytes.size());
  GElf_Ehdr ehdr;
  gelf_getehdr(elf, &ehdr);
  size_t names = 0;
  elf_getshdrstrndx(elf, &names);
  std::vector<std::tuple<std::string, GElf_Shdr>> headers;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    std::string name = elf_strptr(elf, names, header.sh_name);
    headers.emplace_back(name, header);
    // A SHT_NOBITS section takes no room in the file, so its offset and size say nothing about
    // file bytes and must not enter the bounds check or the copy.
    if (header.sh_type != SHT_NOBITS) {
      view.inside_file &= header.sh_offset + header.sh_size <= bytes.size();
      view.sections[name].assign(bytes.data() + header.sh_offset, bytes.data() + header.sh_offset + header.sh_size);
    }
    if (header.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      for (size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
        GElf_Sym symbol;
        gelf_getsym(data, static_cast<int>(i), &symbol);
        // For a symbol table, sh_link is the index of the string table that holds its names.
        view.symbol_sizes[elf_strptr(elf, header.sh_link, symbol.st_name)] = symbol.st_size;
      }
    }
  }
  size_t nb_segments = 0;
  elf_getphdrnum(elf, &nb_segments);
  for (size_t i = 0; i < nb_segments; ++i) {
    GElf_Phdr segment;
    gelf_getphdr(elf, static_cast<int>(i), &segment);
    view.inside_file &= segment.p_offset + segment.p_filesz <= bytes.size();
    if (segment.p_type == PT_PHDR) {
      // The PT_PHDR segment describes the program header table itself, so it has to start at
      // e_phoff and span every entry: three 56-byte entries give a file size of 168. A table that
      // moved without this segment following it clears the flag.
      view.phdr_matches_table &= segment.p_offset == ehdr.e_phoff && segment.p_filesz == nb_segments * ehdr.e_phentsize;
    }
    std::set<std::string> covered;
    for (const auto& [name, header] : headers) {
      // A section counts when its whole file range lies within the segment; one that straddles the
      // end does not. Empty sections are left out because one sitting on a boundary would fit both
      // neighbours, and its membership would hang on placement alone.
      if (header.sh_type != SHT_NOBITS && header.sh_size != 0 && header.sh_offset >= segment.p_offset &&
          header.sh_offset + header.sh_size <= segment.p_offset + segment.p_filesz) {
        covered.insert(name);
      }
    }
    view.segments.emplace_back(segment.p_type, covered);
  }
  elf_end(elf);
  return view;
}

// Deletes the definitions that get_map_kernel_def handed over, also when an ASSERT leaves the test
// early. It must not be copied, since both copies would delete the same pointers.
struct owned_defs_t {
  std::map<std::string, PVKernelDef*> defs;
  ~owned_defs_t() {
    for (auto& [name, def] : defs) delete def;
  }
};

TEST(CubinAddArgument, EveryKernelWithParametersGrowsAndTheFileStaysWhole) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  // One of the variants is built for sm_90a, so the set has to be registered under that name
  // before the first parse.
  PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  for (const cubin_corpus::variant_t& v : cubin_corpus::variants()) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> input = cubin_corpus::cubin(v);
    // The old definitions come from an image of their own, so the additions below cannot change
    // what they are compared with.
    auto probe = std::make_unique<PVBinaryImage_CUDACubin>();
    probe->fill(input.data(), input.size());
    owned_defs_t before{probe->get_map_kernel_def()};
    for (const auto& [name, old_def] : before.defs) {
      if (old_def->list_param_sizes_reversed.empty()) continue;
      SCOPED_TRACE(name);
      auto* old_sass = static_cast<PVKernelDef_CUDA_SASS*>(old_def);
      // A new image per kernel starts from the unchanged input, so additions do not pile up from
      // one kernel to the next.
      auto image = std::make_unique<PVBinaryImage_CUDACubin>();
      image->fill(input.data(), input.size());
      ASSERT_EQ(image->add_argument(name, 8), PV_SUCCESS);
      owned_defs_t after{image->get_map_kernel_def()};
      ASSERT_EQ(after.defs.size(), before.defs.size());
      auto* grown = static_cast<PVKernelDef_CUDA_SASS*>(after.defs.at(name));
      uint64_t old_end = 0;
      // Takes the furthest end over all parameters instead of trusting the order of the list. For
      // sizes 4, 12, 8 at offsets 20, 8, 0 the end is 24.
      for (size_t i = 0; i < old_def->list_param_sizes_reversed.size(); ++i) {
        old_end = std::max(old_end, old_def->list_param_offsets_reversed[i] + old_def->list_param_sizes_reversed[i]);
      }
      // Rounds up to the 8-byte alignment of the new parameter: an end of 20 gives 27 / 8 * 8 =
      // 24, and an end of 24 stays 24.
      const uint64_t new_offset = (old_end + 7) / 8 * 8;
      std::vector<uint64_t> sizes = old_def->list_param_sizes_reversed;
      std::vector<uint64_t> offsets = old_def->list_param_offsets_reversed;
      // The lists run from the last parameter to the first, so the new one belongs at the front of
      // both.
      sizes.insert(sizes.begin(), 8);
      offsets.insert(offsets.begin(), new_offset);
      EXPECT_EQ(grown->list_param_sizes_reversed, sizes);
      EXPECT_EQ(grown->list_param_offsets_reversed, offsets);
      // Both sizes count from the parameter offset within the bank, not from the start of the
      // bank: with the new parameter at 24 they become 32.
      EXPECT_EQ(grown->cbank_param_size, new_offset + 8);
      EXPECT_EQ(grown->param_cbank_size, new_offset + 8);
      EXPECT_EQ(grown->param_cbank_offset, old_sass->param_cbank_offset);
      // Adding a parameter leaves the code alone: the same number of instructions and the same
      // text bytes.
      EXPECT_EQ(grown->list_instructions.size(), old_def->list_instructions.size());
      EXPECT_EQ(grown->binary_bytes, old_def->binary_bytes);
      // The held definition describes the new layout too.
      EXPECT_EQ(old_def->list_param_sizes_reversed.size() + 1, grown->list_param_sizes_reversed.size());
    }
  }
}

TEST(CubinAddArgument, ElfCheckerAgreesWithTheInput) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  for (const char* name : {"plain", "debug", "rdc"}) {
    SCOPED_TRACE(name);
    const cubin_corpus::variant_t* v = nullptr;
    // The pointer goes into the static variant list and so outlives the loop. The name has to be
    // in that list, because the pointer is dereferenced right after.
    for (const auto& candidate : cubin_corpus::variants()) {
      if (candidate.name == std::string(name)) v = &candidate;
    }
    const std::vector<uint8_t> input = cubin_corpus::cubin(*v);
    PVBinaryImage_CUDACubin image;
    image.fill(input.data(), input.size());
    ASSERT_EQ(image.add_argument("_Z11with_structPf6triplei", 8), PV_SUCCESS);
    // A second addition parses the new bytes and goes behind the first.
    ASSERT_EQ(image.add_argument("_Z11with_structPf6triplei", 4), PV_SUCCESS);
    std::vector<uint8_t> output;
    {
      // The image's bytes, as the host would dump them.
      pv_test::TempDir dir;
      image.dump((dir / "out.cubin").string());
      output = pv_test::read_file(dir / "out.cubin");
    }
    const elf_view_t before = view_of(input);
    const elf_view_t after = view_of(output);
    EXPECT_EQ(after.version, before.version);
    EXPECT_TRUE(after.inside_file);
    EXPECT_TRUE(after.phdr_matches_table);
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(after.segments.size(), before.segments.size());
    for (size_t i = 0; i < before.segments.size(); ++i) {
      EXPECT_EQ(after.segments[i], before.segments[i]) << "segment " << i;
    }
    // Map equality covers the names too: no named symbol may appear, vanish or change its size.
    EXPECT_EQ(after.symbol_sizes, before.symbol_sizes);
    // The two skipped sections hold the kernel's parameter entries and its constant bank, which
    // have to change. Every other input section must come back byte for byte, and at() throws if
    // one is gone.
    for (const auto& [section, bytes] : before.sections) {
      if (section == ".nv.info._Z11with_structPf6triplei" || section == ".nv.constant0._Z11with_structPf6triplei") {
        continue;
      }
      EXPECT_EQ(after.sections.at(section), bytes) << section;
    }
    // The struct parameter keeps offset 8, the int 20; the 8-byte pointer goes to 24, the
    // 4-byte value to 32; the constant bank grows to the bank offset plus 36.
    owned_defs_t defs{image.get_map_kernel_def()};
    auto* kernel = static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z11with_structPf6triplei"));
    EXPECT_EQ(kernel->list_param_offsets_reversed, (std::vector<uint64_t>{32, 24, 20, 8, 0}));
    EXPECT_EQ(kernel->list_param_sizes_reversed, (std::vector<uint64_t>{4, 8, 4, 12, 8}));
    EXPECT_EQ(after.sections.at(".nv.constant0._Z11with_structPf6triplei").size(), 0x210u + 36u);
  }
}

// A kernel without parameters gets the two parameter-space entries, its parameter at offset 0
// of the bank offset its neighbours record.
TEST(CubinAddArgument, KernelWithoutParameters) {
  ASSERT_NE(sm90_kit::sm90_set(), nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(cubin_corpus::variants().front());
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  ASSERT_EQ(image.add_argument("_Z9no_paramsv", 8), PV_SUCCESS);
  owned_defs_t defs{image.get_map_kernel_def()};
  auto* kernel = static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z9no_paramsv"));
  EXPECT_EQ(kernel->list_param_sizes_reversed, std::vector<uint64_t>{8});
  EXPECT_EQ(kernel->list_param_offsets_reversed, std::vector<uint64_t>{0});
  EXPECT_EQ(kernel->param_cbank_offset, 0x210);
  EXPECT_EQ(kernel->cbank_param_size, 8u);
  EXPECT_EQ(kernel->param_cbank_size, 8u);
}

TEST(CubinAddArgument, RefusalsKeepTheImage) {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(cubin_corpus::variants().front());
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  // Captured to keep the messages of the expected refusals out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(image.add_argument("missing", 8), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(image.add_argument("_Z9fp64_loopPdi", 0), PV_FAILED_INVALID_INPUT);
  // One more than the largest value that 16 bits can hold.
  EXPECT_EQ(image.add_argument("_Z9fp64_loopPdi", 0x10000), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
  owned_defs_t defs{image.get_map_kernel_def()};
  // The kernel still has its pointer and its int, so none of the refused calls left a partial
  // change behind.
  EXPECT_EQ(defs.defs.at("_Z9fp64_loopPdi")->list_param_sizes_reversed.size(), 2u);
}

// Each row lays its sizes out from base + start and pads where alignment asks for it. In the row
// {12, 8} the first ends at 0x21c, so the 8-byte one moves up to 0x220; with start 4, the sizes
// {4, 8} give 0x214 and 0x218 without a gap.
TEST(CubinAddArgument, ParameterAddresses) {
  struct row_t {
    std::vector<uint64_t> sizes;
    uint64_t start;
    uint64_t base;
    std::vector<uint64_t> addresses;
  };
  const row_t rows[] = {
      {{8, 4, 8}, 0, 0x210, {0x210, 0x218, 0x220}},
      {{4, 8}, 4, 0x210, {0x214, 0x218}},
      {{12, 8}, 0, 0x210, {0x210, 0x220}},
      {{8}, 0, 0x380, {0x380}},
      {{4, 8}, 0, 0x160, {0x160, 0x168}},
  };
  for (const row_t& row : rows) {
    // Starting with an element in the list shows that addresses are appended and earlier contents
    // kept.
    std::vector<uint64_t> out = {1};
    ASSERT_EQ(PVBinaryImage_CUDACubin::get_param_constant_memory_addr(row.sizes, row.start, out, row.base), PV_SUCCESS);
    std::vector<uint64_t> expected = {1};
    expected.insert(expected.end(), row.addresses.begin(), row.addresses.end());
    EXPECT_EQ(out, expected);
  }
  // An empty size list is refused, and the output keeps what it had.
  std::vector<uint64_t> untouched = {7};
  EXPECT_EQ(PVBinaryImage_CUDACubin::get_param_constant_memory_addr({}, 0, untouched, 0x210), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(untouched, std::vector<uint64_t>{7});
}

}  // namespace
