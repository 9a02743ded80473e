// The cubin image over nvcc-made cubins: kernel sets, decoded texts and attributes against
// oracles that share no code with the image, its lifecycle, and the parse-result exports.

#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "binary/cubin_corpus.h"
#include "common/kernel/live_registers.h"
#include "common/util/json_writer.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/host_interface.h"
#include "sass90/sm90_kit.h"

namespace {

namespace fs = std::filesystem;

// The generated sm_90 description, registered under "90" and "90a" as the shipped entry does.
void register_sm90() {
  // gtest's ASSERT macros return from the enclosing function, so here they need a void helper. A
  // failure ends this helper, not the test that called it.
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
}

// The host owns the definitions an image hands out.
struct owned_defs_t {
  // Slots may stay null, as deleting null does nothing. Tests therefore pass defs["name"] straight
  // to a lookup as its output. Declared after its image, the holder is destroyed first, so the
  // definitions go while the image still exists.
  std::map<std::string, PVKernelDef*> defs;
  ~owned_defs_t() {
    for (auto& [name, def] : defs) delete def;
  }
};

// Several callers pass a temporary vector and keep using the image afterwards, so they rely on the
// image not needing the caller's bytes once fill has returned.
std::unique_ptr<PVBinaryImage_CUDACubin> image_of(const std::vector<uint8_t>& bytes) {
  auto image = std::make_unique<PVBinaryImage_CUDACubin>();
  image->fill(bytes.data(), bytes.size());
  return image;
}

// Returns a reference into the static variant list, which stays valid for the whole run. An
// unknown name throws, so a typing error cannot quietly test another form.
const cubin_corpus::variant_t& variant(const std::string& name) {
  for (const auto& v : cubin_corpus::variants()) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no variant " + name);
}

// Matches the start of the class name, so every class whose name begins with "exit" counts. An
// instruction without a definition counts as no exit.
bool is_exit(PVInstruction* instruction) {
  return instruction->get_def() != nullptr && instruction->get_def()->name.rfind("exit", 0) == 0;
}

TEST(CubinImage, EveryCorpusKernelParsesAndMatchesTheOracles) {
  register_sm90();
  for (const cubin_corpus::variant_t& v : cubin_corpus::variants()) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> bytes = cubin_corpus::cubin(v);
    auto image = image_of(bytes);
    ASSERT_EQ(image->parse(), PV_SUCCESS);
    EXPECT_EQ(image->params()->arch_version, v.name == std::string("sm_90a") ? "90a" : "90");
    owned_defs_t owned{image->get_map_kernel_def()};
    std::set<std::string> names;
    pv_cubin_elf_t file;
    // A second reading of the same bytes, through the record reader instead of the image. Its text
    // sizes, exit offsets and register counts are what the decoded kernels are checked against
    // below.
    ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
    std::vector<pv_cubin_kernel_record> records;
    ASSERT_EQ(pv_read_cubin_kernels(file, "", records), PV_SUCCESS);
    for (const auto& [name, def] : owned.defs) {
      SCOPED_TRACE(name);
      names.insert(name);
      auto* sass = static_cast<PVKernelDef_CUDA_SASS*>(def);
      EXPECT_EQ(sass->params()->cubin_image, image.get());
      EXPECT_EQ(sass->params()->arch_version, image->params()->arch_version);
      auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
      ASSERT_NE(record, records.end());
      // An instruction word takes 16 bytes, so a text of 0x180 bytes must give 24 instructions. A
      // decode that stopped early would show up here.
      EXPECT_EQ(def->list_instructions.size(), record->text_size / 16);
      std::vector<uint64_t> exits;
      // The exits found by decoding are compared with the exit offsets the cubin's own attributes
      // list. The attribute list is sorted first, because the decoded side is collected in the
      // order of the pc map.
      for (const auto& [pc, instruction] : def->map_pc_instruction) {
        if (is_exit(instruction)) exits.push_back(pc);
      }
      std::vector<uint64_t> listed(record->attributes.list_exit_offsets.begin(),
                                   record->attributes.list_exit_offsets.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(exits, listed);
      EXPECT_EQ(sass->nb_reg_per_thread, record->nb_reg_per_thread);
      // Line rows are expected just for the two forms compiled with line information; the other
      // forms are not checked for their absence here.
      if (v.name == std::string("lineinfo") || v.name == std::string("debug")) {
        EXPECT_FALSE(def->map_address_to_line.empty());
        EXPECT_FALSE(def->map_address_to_ptx_line.empty());
      }
    }
    // Set equality works both ways: a kernel the image missed fails as well as one it made up.
    EXPECT_EQ(names, cubin_corpus::entry_kernels(bytes));
    EXPECT_TRUE(image->params()->list_dropped_kernels.empty());
    auto* with_struct = static_cast<PVKernelDef_CUDA_SASS*>(owned.defs.at("_Z11with_structPf6triplei"));
    // Listed from last to first: the int at 20, the 12-byte struct at 8, the pointer at 0. The
    // end, 20 + 4 = 24, is the parameter size checked below.
    EXPECT_EQ(with_struct->list_param_offsets_reversed, (std::vector<uint64_t>{20, 8, 0}));
    EXPECT_EQ(with_struct->list_param_sizes_reversed, (std::vector<uint64_t>{4, 12, 8}));
    EXPECT_EQ(with_struct->param_cbank_offset, 0x210);
    EXPECT_EQ(with_struct->cbank_param_size, 24u);
  }
}

TEST(CubinImage, LookupsAndLifecycle) {
  register_sm90();
  std::vector<uint8_t> bytes = cubin_corpus::cubin(variant("plain"));
  auto image = image_of(bytes);
  EXPECT_EQ(image->get_scheduling_model(), nullptr);
  PVKernelDef* def = nullptr;
  // The demangled prototype and the mangled name must lead to the same object, not to two equal
  // ones.
  ASSERT_EQ(image->get_kerneldef_by_name("with_struct(float*, triple, int)", def), PV_SUCCESS);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->mangled_prototype, "_Z11with_structPf6triplei");
  PVKernelDef* same = nullptr;
  ASSERT_EQ(image->get_kerneldef_by_name("_Z11with_structPf6triplei", same), PV_SUCCESS);
  EXPECT_EQ(same, def);
  // Starts out non-null to show that a failed lookup clears the output and does not leave the old
  // pointer in it.
  PVKernelDef* none = def;
  testing::internal::CaptureStderr();
  EXPECT_EQ(image->get_kerneldef_by_name("missing", none), PV_FAILED_NOT_EXIST);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, nullptr);
  // No file is written by a parse.
  EXPECT_FALSE(fs::exists("/tmp/" + std::to_string(reinterpret_cast<uintptr_t>(image.get())) + ".cubin"));

  // Extraction builds new definitions each time, outside the image's map.
  PVKernelDef* first = nullptr;
  PVKernelDef* second = nullptr;
  ASSERT_EQ(image->extract_kerneldef_from_byte_sequence("_Z9fp64_loopPdi", first), PV_SUCCESS);
  ASSERT_EQ(image->extract_kerneldef_from_byte_sequence("_Z9fp64_loopPdi", second), PV_SUCCESS);
  // Both extracted definitions belong to the caller, so they go into a holder under made-up keys;
  // the same name twice would lose one of them.
  owned_defs_t extracted{{{"a", first}, {"b", second}}};
  EXPECT_NE(first, second);
  owned_defs_t owned{image->get_map_kernel_def()};
  EXPECT_NE(owned.defs.at("_Z9fp64_loopPdi"), first);
  testing::internal::CaptureStderr();
  PVKernelDef* missing = nullptr;
  // Extraction wants the mangled name. The demangled prototype, which get_kerneldef_by_name
  // accepts, is refused here.
  EXPECT_EQ(image->extract_kerneldef_from_byte_sequence("fp64_loop(double*, int)", missing), PV_FAILED_NOT_EXIST);
  testing::internal::GetCapturedStderr();

  // Clones: an unparsed copy stays unparsed; a parsed one has its own definitions.
  std::unique_ptr<PVBinaryImageExt_CUDACubin> parsed_clone(image->clone());
  ASSERT_NE(parsed_clone, nullptr);
  owned_defs_t cloned{parsed_clone->get_map_kernel_def()};
  EXPECT_EQ(cloned.defs.size(), owned.defs.size());
  // Same kernels, different objects: each image's definitions are deleted by their own holder, so
  // sharing one would delete it twice.
  EXPECT_NE(cloned.defs.at("_Z9fp64_loopPdi"), owned.defs.at("_Z9fp64_loopPdi"));
  auto fresh = image_of(bytes);
  std::unique_ptr<PVBinaryImageExt_CUDACubin> unparsed_clone(fresh->clone());
  std::string arch;
  // The architecture is read from the bytes without starting a parse, as the parameter checked two
  // lines below shows.
  EXPECT_EQ(unparsed_clone->get_arch_version_from_byte_sequence(arch), PV_SUCCESS);
  EXPECT_EQ(arch, "90");
  EXPECT_EQ(unparsed_clone->params()->arch_version, "");

  // Null goes in and null comes out, so a caller may convert before checking.
  EXPECT_EQ(PVBinaryImageExt_CUDACubin::get_ext_ptr(nullptr), nullptr);
  EXPECT_EQ(PVBinaryImageExt_CUDACubin::get_ext_ptr(image.get()), image.get());
  EXPECT_EQ(image->get_base_ptr(), static_cast<PVBinaryImage*>(image.get()));

  // Refilling ends the old parse: the new bytes are parsed on the next query.
  std::vector<uint8_t> other = cubin_corpus::cubin(variant("sm_90a"));
  // The definitions handed out before the refill are still alive in their holder here and are
  // deleted at the end of the test, so a refill must not delete them itself.
  image->fill(other.data(), other.size());
  owned_defs_t refilled{image->get_map_kernel_def()};
  EXPECT_EQ(image->params()->arch_version, "90a");
  EXPECT_EQ(refilled.defs.size(), 4u);
}

// A definition its holder deleted is built again from what the parse kept, whole: its text, its
// parameter layout and, in the -lineinfo form (whose kernels the parse builds at once), its SASS
// and PTX line rows; again after the rebuilt one is deleted too. It is the image's definition
// of the bytes it holds, as the first was.
TEST(CubinImage, DeletedDefinitionIsBuiltAgainWhole) {
  register_sm90();
  for (const char* form : {"plain", "lineinfo"}) {
    SCOPED_TRACE(form);
    auto image = image_of(cubin_corpus::cubin(variant(form)));
    using lines_t = std::map<uint64_t, PVKernelDef::line_key_t>;
    using shape_t = std::tuple<size_t, std::vector<uint64_t>, lines_t, lines_t, uint64_t>;
    // Copies everything worth comparing into values, because the definition it reads is deleted
    // right afterwards. The image's fill value is part of the shape, so a rebuilt definition must
    // carry the same one.
    const auto shape_of = [](PVKernelDef* def) {
      return shape_t(def->list_instructions.size(), def->list_param_sizes_reversed, def->map_address_to_line,
                     def->map_address_to_ptx_line, static_cast<PVKernelDef_CUDA_SASS*>(def)->image_fill());
    };
    std::map<std::string, shape_t> before;
    // The range-for keeps the returned map alive while its definitions are deleted. From here on
    // the image has to know that its pointers are gone, or the lookups below would hand out freed
    // memory.
    for (auto& [name, def] : image->get_map_kernel_def()) {
      before[name] = shape_of(def);
      delete def;
    }
    // Without this guard an empty map would let the loops below pass without comparing anything.
    ASSERT_GT(before.size(), 1u);
    // Elements 2 and 3 are the SASS and PTX line maps. They must be filled here, or the later
    // comparison would only match empty with empty.
    if (std::string(form) == "lineinfo") {
      EXPECT_FALSE(std::get<2>(before.begin()->second).empty());
      EXPECT_FALSE(std::get<3>(before.begin()->second).empty());
    }
    for (int round = 0; round < 2; ++round) {
      for (const auto& [name, shape] : before) {
        PVKernelDef* def = nullptr;
        ASSERT_EQ(image->get_kerneldef_by_name(name, def), PV_SUCCESS) << name;
        // Deletes the rebuilt definition at the end of the iteration, so the second round has to
        // build every kernel once more.
        std::unique_ptr<PVKernelDef> owned(def);
        EXPECT_EQ(shape_of(def), shape) << name << ", round " << round;
        EXPECT_EQ(static_cast<PVKernelDef_CUDA_SASS*>(def)->params()->cubin_image, image.get());
      }
    }
  }
}

// A caller that reads no source lines gets the same kernels without line maps.
TEST(CubinImage, SkippedLineTablesGiveTheKernelsWithoutLines) {
  register_sm90();
  const std::vector<uint8_t> bytes = cubin_corpus::cubin(variant("lineinfo"));
  PVBinaryImage_CUDACubin image;
  // Has to be set before the first query, since that is what starts the parse; get_map_kernel_def
  // below is the first one here.
  image.params()->skip_line_tables = true;
  image.fill(bytes.data(), bytes.size());
  // A control image of the same bytes with the line tables read. It shows that the empty maps come
  // from the flag and not from a cubin that has no lines.
  auto with_lines = image_of(bytes);
  std::map<std::string, PVKernelDef*> kernels = image.get_map_kernel_def();
  std::map<std::string, PVKernelDef*> lined = with_lines->get_map_kernel_def();
  ASSERT_EQ(kernels.size(), lined.size());
  for (auto& [name, def] : kernels) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(def->map_address_to_line.empty());
    EXPECT_TRUE(def->map_address_to_ptx_line.empty());
    EXPECT_FALSE(lined.at(name)->map_address_to_line.empty());
    EXPECT_EQ(def->list_instructions.size(), lined.at(name)->list_instructions.size());
    // Neither map has a holder in this test, so both definitions of the pair are deleted by hand.
    delete def;
    delete lined.at(name);
  }
}

// The first parse of an image that was never filled fails with a message. The second returns the
// same code without a message, so a failure is reported once however often callers ask.
TEST(CubinImage, FailedParseIsRememberedAndRefused) {
  auto empty = std::make_unique<PVBinaryImage_CUDACubin>();
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty->parse(), PV_FAILED_INVALID_INPUT);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(empty->parse(), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // An architecture without a registered set.
  std::vector<uint8_t> sm100 = pv_test::read_file(pv_test::compile_cuda(cubin_corpus::source(), {"-cubin", "-arch=sm_100"}, ".cubin"));
  auto image = image_of(sm100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(image->parse(), PV_FAILED_NOT_IMPLEMENTED);
  // The message has to name the architecture, so the user can tell which instruction set is
  // absent.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("sm_100"), std::string::npos);
  EXPECT_TRUE(image->get_map_kernel_def().empty());
  // The architecture is known even though the parse failed: it is read before the instruction set
  // is looked up.
  EXPECT_EQ(image->params()->arch_version, "100");
}

// The header offset of the first kernel text section, read with libelf directly.
size_t first_text_header(std::vector<uint8_t>& bytes) {
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  GElf_Ehdr header;
  size_t names = 0;
  size_t at = 0;
  if (elf != nullptr && gelf_getehdr(elf, &header) != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && at == 0; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr section;
      const char* name = gelf_getshdr(scn, &section) != nullptr ? elf_strptr(elf, names, section.sh_name) : nullptr;
      if (name != nullptr && std::string(name).rfind(".text.", 0) == 0) {
        // A section's header lies at the table start plus its index times the entry size: section
        // 3 with 64-byte entries is 192 bytes into the table. Setting this also ends the loop, so
        // the first match is kept.
        at = header.e_shoff + elf_ndxscn(scn) * header.e_shentsize;
      }
    }
  }
  if (elf != nullptr) elf_end(elf);
  return at;
}

TEST(CubinImage, DamagedFileIsRefusedNotReadAsFewerInstructions) {
  register_sm90();
  const std::vector<uint8_t> bytes = cubin_corpus::cubin(variant("plain"));
  struct damage_t {
    const char* what;
    // The cases below are lambdas without captures, which convert to this plain function pointer.
    void (*apply)(std::vector<uint8_t>& file);
  };
  const damage_t cases[] = {
      {"cut after the text", [](std::vector<uint8_t>& file) { file.resize(file.size() - 100); }},
      {"cut inside the section table", [](std::vector<uint8_t>& file) { file.resize(file.size() - 8); }},
      {"text starts past the end",
       [](std::vector<uint8_t>& file) {
         // The value goes to byte 0x18 of an ELF64 section header, the file offset of the section.
         // At 64 bytes past the end, not one byte of the text is in the file.
         const uint64_t offset = file.size() + 64;
         std::memcpy(file.data() + first_text_header(file) + 0x18, &offset, 8);
       }},
      {"text runs past the end",
       [](std::vector<uint8_t>& file) {
         // Byte 0x20 of the header is the section size. The text starts after the ELF header, so a
         // size equal to the whole file must run past the end even though the start is still
         // valid.
         const uint64_t size = file.size();
         std::memcpy(file.data() + first_text_header(file) + 0x20, &size, 8);
       }},
      {"more sections than the table holds",
       [](std::vector<uint8_t>& file) {
         // Byte 0x3c of the ELF header is the number of sections. With 64-byte entries, 0xfff0 of
         // them would need about 4 MB of table, far more than the file holds.
         const uint16_t count = 0xfff0;
         std::memcpy(file.data() + 0x3c, &count, 2);
       }},
  };
  for (const damage_t& damage : cases) {
    SCOPED_TRACE(damage.what);
    // Each case damages its own copy, so the damages do not add up.
    std::vector<uint8_t> broken = bytes;
    damage.apply(broken);
    auto image = image_of(broken);
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->parse(), PV_FAILED_INVALID_INPUT);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    // A refused file gives no kernels at all, not the ones that happened to be readable.
    EXPECT_TRUE(image->get_map_kernel_def().empty());
  }
}

// A word that no class of the set decodes, written over the word at `at`.
void write_unknown_word(uint8_t* at) {
  // Finds the lowest 13-bit opcode that is not in the set's map and writes it over the word's
  // opcode bits, leaving the other bits alone. Taking it from the map keeps the word unknown even
  // if the set gains classes.
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  uint32_t unknown = 0;
  while (set->map_opcode_instruction_defs.count(static_cast<uint16_t>(unknown)) != 0) ++unknown;
  // The low 12 opcode bits sit in byte 0 and the low half of byte 1; bit 12 sits apart, at bit 91
  // of the word, which is bit 3 of byte 11. An opcode of 0x1005 would give byte 0 = 0x05, a low
  // half of 0 in byte 1, and that bit set.
  at[0] = static_cast<uint8_t>(unknown & 0xff);
  at[1] = static_cast<uint8_t>((at[1] & 0xf0) | ((unknown >> 8) & 0x0f));
  at[11] = static_cast<uint8_t>((at[11] & ~0x08) | (((unknown >> 12) & 1) << 3));
}

TEST(CubinImage, KernelThatDoesNotDecodeIsDroppedWhereverItIs) {
  register_sm90();
  std::vector<uint8_t> bytes = cubin_corpus::cubin(variant("plain"));
  pv_cubin_elf_t file;
  ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
  std::vector<pv_cubin_kernel_record> records;
  ASSERT_EQ(pv_read_cubin_kernels(file, "", records), PV_SUCCESS);
  ASSERT_EQ(records.size(), 4u);
  // Tries the first and the last kernel, so that neither the kernels after a bad one nor those
  // before it are lost with it.
  for (size_t victim : {size_t{0}, records.size() - 1}) {
    SCOPED_TRACE(records[victim].name);
    std::vector<uint8_t> broken = bytes;
    // The record points into the original bytes. Subtracting their start gives a file offset,
    // which is then applied to the damaged copy.
    write_unknown_word(broken.data() + (records[victim].text - bytes.data()));
    auto image = image_of(broken);
    // Parsing decodes no text, nor does handing out another kernel: the kernel is reported
    // when it is first wanted.
    const std::string& other = records[victim == 0 ? 1 : 0].name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->parse(), PV_SUCCESS);
    // All four names are listed after the parse, the damaged kernel included, since nothing has
    // tried to decode it yet.
    EXPECT_EQ(image->params()->list_kernel_names.size(), 4u);
    PVKernelDef* alone = nullptr;
    EXPECT_EQ(image->get_kerneldef_by_name(other, alone), PV_SUCCESS);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(records[victim].name), std::string::npos) << err;
    EXPECT_TRUE(image->params()->list_dropped_kernels.empty());
    testing::internal::CaptureStderr();
    // Asking for the whole map decodes every kernel, which is when the bad one is reported and
    // dropped.
    owned_defs_t owned{image->get_map_kernel_def()};
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(records[victim].name), std::string::npos) << err;
    // The kernel handed out earlier comes back as the same object, so the holder of the map also
    // covers the pointer in alone, which must not be deleted separately.
    EXPECT_EQ(owned.defs.at(other), alone);
    EXPECT_EQ(owned.defs.size(), 3u);
    EXPECT_EQ(owned.defs.count(records[victim].name), 0u);
    EXPECT_EQ(image->params()->list_dropped_kernels, std::vector<std::string>{records[victim].name});
  }
}

// Everything the host sees of an instruction: its text, its JSON text (operands added by the
// decode included) and its register operands by class.
std::string instruction_view(PVInstruction* instruction) {
  std::string view = instruction->str(true, false);
  pv_host_interface_table()->instruction_json_text(instruction, 0, 1, 0, view);
  for (const auto& [reg_class, operands] : instruction->map_register_operands) {
    view += "\n" + reg_class + ":";
    // Sorted values make the text independent of the order in which operands were collected, while
    // a multiset still shows a register that is listed twice.
    std::multiset<uint64_t> values;
    for (const PVOperand* operand : operands) values.insert(operand->value.u64);
    for (uint64_t value : values) view += " " + std::to_string(value);
  }
  return view;
}

// What a walk handed over, by pc.
struct walked_t {
  // Gets an entry per begin call, so comparing it with a one-element list checks both the word
  // count and that begin ran once.
  std::vector<uint64_t> begun;
  // Filled for unwanted words too, in call order, which lets a test check that the walk goes
  // through the text in ascending pc order.
  std::vector<uint64_t> asked;
  // Keeps the instruction's text and not its pointer, because the walk does not keep the
  // instruction after handing it over.
  std::map<uint64_t, std::string> taken;
  std::map<uint64_t, pv_sass_undecodable_word> undecodable;

  // Wants the words for which want(pc) holds.
  pv_sass_word_walk_t walk(std::function<bool(uint64_t)> want = [](uint64_t) { return true; }) {
    // The callbacks hold a pointer to this object, so it must outlive the walk and stay where it
    // is. The predicate is captured by value, since the parameter is gone by the time the walk
    // runs.
    pv_sass_word_walk_t walk;
    walk.begin = [this](uint64_t nb_words) { begun.push_back(nb_words); };
    walk.wants = [this, want](uint64_t pc, const uint8_t*, size_t size) {
      EXPECT_EQ(size, 16u);
      asked.push_back(pc);
      return want(pc);
    };
    walk.take = [this](uint64_t pc, PVInstruction* instruction) { taken[pc] = instruction_view(instruction); };
    walk.take_undecodable = [this](uint64_t pc, const pv_sass_undecodable_word& word) { undecodable[pc] = word; };
    return walk;
  }
};

// The walk hands over each wanted word as the kernel's decode makes it, keeps nothing, and leaves
// the kernels undecoded; it reports as the decode does.
TEST(CubinImage, WordWalkHandsOverWhatTheDecodeMakes) {
  register_sm90();
  const pv_host_interface_t& host = *pv_host_interface_table();
  const std::vector<uint8_t> bytes = cubin_corpus::cubin(variant("plain"));
  auto image = image_of(bytes);
  // One image is walked and the other decoded, so the reference views do not come from the image
  // under test.
  auto decoded = image_of(bytes);
  owned_defs_t defs{decoded->get_map_kernel_def()};
  ASSERT_EQ(defs.defs.size(), 4u);
  for (const auto& [name, def] : defs.defs) {
    SCOPED_TRACE(name);
    walked_t walked;
    ASSERT_EQ(host.walk_kernel_words(image.get(), name, walked.walk()), PV_SUCCESS);
    const uint64_t nb_words = def->binary_bytes.size() / 16;
    EXPECT_EQ(walked.begun, std::vector<uint64_t>{nb_words});
    ASSERT_EQ(walked.taken.size(), nb_words);
    for (const auto& [pc, instruction] : def->map_pc_instruction) {
      EXPECT_EQ(walked.taken[pc], instruction_view(instruction)) << pc;
    }
    // Only the wanted words are decoded; every word is asked about, in pc order.
    walked_t some;
    // Picks words 1, 4, 7 and so on, at pc 16, 64, 112: every third word, but not the first, so a
    // walk that ignored the answer would be noticed.
    ASSERT_EQ(host.walk_kernel_words(image.get(), name, some.walk([](uint64_t pc) { return pc % 48 == 16; })),
              PV_SUCCESS);
    EXPECT_EQ(some.asked.size(), nb_words);
    EXPECT_TRUE(std::is_sorted(some.asked.begin(), some.asked.end()));
    for (const auto& [pc, view] : some.taken) EXPECT_EQ(pc % 48, 16u);
    // Words 1, 4, 7, ... among n words number (n + 1) / 3: for n = 8 that is 3 (words 1, 4 and 7),
    // for n = 6 it is 2.
    EXPECT_EQ(some.taken.size(), (nb_words + 1) / 3);
  }
  // By demangled name, and after the kernel was handed out.
  PVKernelDef* handed = nullptr;
  // Handing out a kernel must not change what a later walk of it sees. The pointer is deleted
  // through the holder of the whole map below.
  ASSERT_EQ(image->get_kerneldef_by_name("_Z9fp64_loopPdi", handed), PV_SUCCESS);
  walked_t by_name;
  EXPECT_EQ(host.walk_kernel_words(image.get(), "fp64_loop(double*, int)", by_name.walk()), PV_SUCCESS);
  EXPECT_EQ(by_name.taken.size(), handed->map_pc_instruction.size());
  owned_defs_t all{image->get_map_kernel_def()};
  EXPECT_EQ(all.defs.size(), 4u) << "nothing dropped";

  // A kernel the image does not hold, and no image.
  walked_t none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.walk_kernel_words(image.get(), "missing", none.walk()), PV_FAILED_NOT_EXIST);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing"), std::string::npos);
  EXPECT_EQ(host.walk_kernel_words(nullptr, "fp64_loop", none.walk()), PV_FAILED_INVALID_INPUT);
  // Both refused walks ended before begin, so a caller that allocates in begin is left with
  // nothing to undo.
  EXPECT_TRUE(none.begun.empty());

  // A word that no class decodes: handed over raw when the image keeps such words; otherwise it
  // ends the walk, and the kernel is dropped as its decode would drop it.
  pv_cubin_elf_t file;
  ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
  std::vector<pv_cubin_kernel_record> records;
  ASSERT_EQ(pv_read_cubin_kernels(file, "", records), PV_SUCCESS);
  const pv_cubin_kernel_record& victim = records.front();
  // At least three words, so the damaged second one has a good word on either side. That is what
  // tells a walk that goes on from one that stops.
  ASSERT_GE(victim.text_size, 48u);
  std::vector<uint8_t> broken = bytes;
  // The extra 16 bytes skip the first word, which should still be handed over before the walk
  // meets the damage.
  write_unknown_word(broken.data() + (victim.text - bytes.data()) + 16);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    auto image_broken = image_of(broken);
    // Set before the walk, which is the first use of this image and so the first to act on the
    // flag.
    image_broken->params()->keep_undecodable_words = keep;
    walked_t walked;
    testing::internal::CaptureStderr();
    const pv_retval_t retval = host.walk_kernel_words(image_broken.get(), victim.name, walked.walk());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(walked.begun, std::vector<uint64_t>{victim.text_size / 16});
    EXPECT_EQ(walked.taken.count(0), 1u);
    if (keep) {
      EXPECT_EQ(retval, PV_SUCCESS) << err;
      ASSERT_EQ(walked.undecodable.count(16), 1u);
      EXPECT_EQ(walked.undecodable[16].bytes, std::vector<uint8_t>(broken.begin() + (victim.text - bytes.data()) + 16,
                                                                   broken.begin() + (victim.text - bytes.data()) + 32));
      // Every word but the damaged one, so the walk carried on behind it.
      EXPECT_EQ(walked.taken.size(), victim.text_size / 16 - 1);
      EXPECT_TRUE(image_broken->params()->list_dropped_kernels.empty());
      continue;
    }
    EXPECT_NE(retval, PV_SUCCESS);
    EXPECT_NE(err.find(victim.name), std::string::npos) << err;
    EXPECT_EQ(walked.taken.size(), 1u) << "the walk ends at the word";
    EXPECT_TRUE(walked.undecodable.empty());
    EXPECT_EQ(image_broken->params()->list_dropped_kernels, std::vector<std::string>{victim.name});
    PVKernelDef* gone = nullptr;
    testing::internal::CaptureStderr();
    // Once dropped, the kernel is gone for lookups and walks alike: both answer as for a name the
    // cubin never had, not with a decode error.
    EXPECT_EQ(image_broken->get_kerneldef_by_name(victim.name, gone), PV_FAILED_NOT_EXIST);
    EXPECT_EQ(host.walk_kernel_words(image_broken.get(), victim.name, walked.walk()), PV_FAILED_NOT_EXIST);
    testing::internal::GetCapturedStderr();
  }
}

TEST(CubinImage, ExportsWriteEveryKindWithImageSpecificNames) {
  register_sm90();
  auto image = image_of(cubin_corpus::cubin(variant("lineinfo")));
  owned_defs_t owned{image->get_map_kernel_def()};
  // The export writes the control-flow graph that the definition already has and does not build
  // one. Without this step the CFG files would hold null and the export would return
  // PV_FAILED_NOT_READY.
  for (auto& [name, def] : owned.defs) ASSERT_EQ(def->parse_cfg(), PV_SUCCESS) << name;
  pv_test::TempDir dir;
  ASSERT_EQ(image->export_parse_result({"*"},
                                       {kPvCudaCubinParseContent_DebugInfo, kPvCudaCubinParseContent_CFG,
                                        kPvCudaCubinParseContent_RegisterLiveness,
                                        kPvCudaCubinParseContent_Instructions, kPvCudaCubinParseContent_RegisterOpTrace},
                                       dir.path().string()),
            PV_SUCCESS);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
  // Four kernels with eight files each. The number is larger than the five kinds asked for because
  // some kinds write several files, such as the SASS and PTX debug information or one register
  // trace per class.
  EXPECT_EQ(files.size(), 4u * 8u);
  for (const std::string& file : files) EXPECT_NE(file.find("_sm90_"), std::string::npos) << file;
  nlohmann::json cfg = nlohmann::json::parse(std::ifstream(dir.path() / *std::find_if(files.begin(), files.end(), [](const std::string& f) {
    return f.rfind("cfg__", 0) == 0;
  })));
  EXPECT_TRUE(cfg.contains("mangled_prototype"));
  // Each instruction carries the registers live before and after it.
  size_t nb_live = 0;
  for (const std::string& file : files) {
    if (file.rfind("instructions__", 0) != 0) continue;
    nlohmann::json listed = nlohmann::json::parse(std::ifstream(dir.path() / file));
    const PVKernelDef* def = owned.defs.at(listed.at("mangled_prototype").get<std::string>());
    // Must stop the test on a mismatch, as the loop below reads both lists by the same index.
    ASSERT_EQ(listed.at("instructions").size(), def->list_instructions.size()) << file;
    for (size_t i = 0; i < def->list_instructions.size(); ++i) {
      const nlohmann::json& instruction = listed["instructions"][i];
      for (const char* reg_class : {"general", "uniform_general"}) {
        std::vector<uint64_t> in, out;
        // The flag picks the side of the instruction: false gives the registers live before it
        // (IN), true those live after it (OUT).
        ASSERT_TRUE(pv_instruction_live_registers(def->list_instructions[i], reg_class, false, in));
        ASSERT_TRUE(pv_instruction_live_registers(def->list_instructions[i], reg_class, true, out));
        EXPECT_EQ(instruction.at("map_register_set_IN").at(reg_class), nlohmann::json(in)) << file << " " << i;
        EXPECT_EQ(instruction.at("map_register_set_OUT").at(reg_class), nlohmann::json(out)) << file << " " << i;
        nb_live += in.size();
      }
    }
  }
  // Guards against a liveness result that is empty everywhere, which would match the files just as
  // well.
  EXPECT_GT(nb_live, 0u);
  // Each file is written a piece at a time, and reads as the text of its serialiser's tree.
  using serialiser_t = std::function<pv_retval_t(const PVKernelDef&, nlohmann::json&)>;
  // Prefixes are matched at the start of the file name, so "debug_info__" does not also pick up
  // the "ptx_debug_info__" files.
  const std::pair<const char*, serialiser_t> kinds[] = {
      {"instructions__", [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_instrutions(out); }},
      {"cfg__", [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_cfg(out); }},
      {"debug_info__", [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_debug_info(out); }},
      {"ptx_debug_info__",
       [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_ptx_debug_info(out); }},
      {"reg_op_trace_general_",
       [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_register_op_trace("general", out); }},
      {"reg_op_trace_predicate_",
       [](const PVKernelDef& def, nlohmann::json& out) { return def.serialize_register_op_trace("predicate", out); }},
  };
  size_t nb_compared = 0;
  size_t nb_lines = 0;
  for (const std::string& file : files) {
    const std::string text = pv_test::read_text(dir.path() / file);
    const std::string name = nlohmann::json::parse(text).at("mangled_prototype").get<std::string>();
    for (const auto& [prefix, serialise] : kinds) {
      if (file.rfind(prefix, 0) != 0) continue;
      nlohmann::json tree;
      ASSERT_EQ(serialise(*owned.defs.at(name), tree), PV_SUCCESS) << file;
      // The expected text has an indent of 4 and one closing newline; a difference in spacing
      // alone fails, not just one in content.
      EXPECT_EQ(text, pv_json_text(tree, 4) + "\n") << file;
      nb_lines += tree.contains("map_line_metadata") ? tree["map_line_metadata"].size() : 0;
      ++nb_compared;
    }
  }
  // Four kernels times the six kinds in the table. A prefix that matched no file would otherwise
  // go unnoticed.
  EXPECT_EQ(nb_compared, 4u * 6u);
  EXPECT_GT(nb_lines, 0u) << "the line maps were compared filled";

  // The same kernels of another image (sm_90a) land in other files.
  auto other = image_of(cubin_corpus::cubin(variant("sm_90a")));
  owned_defs_t other_owned{other->get_map_kernel_def()};
  // One kernel and one kind must add exactly one file. If the two images shared a file name, the
  // old file would be overwritten and the count would not move.
  ASSERT_EQ(other->export_parse_result({"_Z9no_paramsv"}, {kPvCudaCubinParseContent_Instructions}, dir.path().string()),
            PV_SUCCESS);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            files.size() + 1);

  // A folder that cannot be written fails the export.
  testing::internal::CaptureStderr();
  EXPECT_EQ(image->export_parse_result({"*"}, {kPvCudaCubinParseContent_Instructions},
                                       (dir.path() / "missing").string()),
            PV_FAILED_NOT_EXIST);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open file"), std::string::npos);
  // An unknown kernel writes nothing, even after a known one.
  pv_test::TempDir empty;
  testing::internal::CaptureStderr();
  // The known name comes first on purpose: had names been resolved while writing, its file would
  // already be there when the second one failed.
  EXPECT_EQ(image->export_parse_result({"_Z9no_paramsv", "nope"}, {kPvCudaCubinParseContent_Instructions},
                                       empty.path().string()),
            PV_FAILED_NOT_EXIST);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// A folder named relative to the current one, or left empty, is inside the current folder: an
// empty one used to put every file into the root folder.
TEST(CubinImage, ExportsIntoAnEmptyOrRelativeFolderStayInTheCurrentFolder) {
  register_sm90();
  auto image = image_of(cubin_corpus::cubin(variant("lineinfo")));
  owned_defs_t owned{image->get_map_kernel_def()};
  // The current folder belongs to the whole process. It is put back straight after the export and
  // before any assertion, so a failed check cannot leave later tests inside a temporary folder
  // that is about to be removed.
  const fs::path before = fs::current_path();
  for (const std::string folder : {"", ".", "sub", "sub/"}) {
    SCOPED_TRACE("'" + folder + "'");
    pv_test::TempDir dir;
    // Made for every case, so the export finds the folder where one is named; it is not expected
    // to create it.
    fs::create_directory(dir / "sub");
    fs::current_path(dir.path());
    const pv_retval_t retval =
        image->export_parse_result({"_Z9no_paramsv"}, {kPvCudaCubinParseContent_Instructions}, folder);
    fs::current_path(before);
    ASSERT_EQ(retval, PV_SUCCESS);
    const fs::path expected = folder.rfind("sub", 0) == 0 ? dir / "sub" : dir.path();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(expected)) {
      // When the files land in the temporary folder itself, "sub" is listed next to them and must
      // not be counted.
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("instructions__", 0), 0u) << files[0];
    EXPECT_FALSE(fs::exists("/" + files[0]));
  }
}

// An export of every kernel decodes, writes and lets go of one kernel at a time: it holds the
// largest kernel, not the image's kernels, whether the parse built a kernel's definition (line
// rows) or left it to the decode, and whether or not a holder deleted its definition. A kernel
// let go is decoded again when it is asked for.
TEST(CubinImage, ExportOfEveryKernelHoldsOneKernelAtATime) {
  register_sm90();
  std::string source;
  for (int k = 0; k < 24; ++k) {
    // extern "C" keeps the names as k0 to k23, so they can be looked up without mangling. Each
    // kernel stores its own number.
    source += "extern \"C\" __global__ void k" + std::to_string(k) + "(int* p) { p[threadIdx.x] = " +
              std::to_string(k) + "; }\n";
  }
  // The define changes nothing in this source. It fills the option's place in the run without line
  // rows.
  for (const char* line_rows : {"-lineinfo", "-DNO_LINES"}) {
    SCOPED_TRACE(line_rows);
    auto image = image_of(
        pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90", line_rows}, ".cubin")));
    ASSERT_EQ(image->parse(), PV_SUCCESS);
    owned_defs_t owned;
    // The lookup writes straight into the holder's slot, so k3 stays decoded and owned by the test
    // during the whole export.
    ASSERT_EQ(image->get_kerneldef_by_name("k3", owned.defs["k3"]), PV_SUCCESS);
    // Those the host took and deleted are built again for the export, and let go again.
    for (int k = 0; k < 24; k += 2) {
      PVKernelDef* taken = nullptr;
      ASSERT_EQ(image->get_kerneldef_by_name("k" + std::to_string(k), taken), PV_SUCCESS);
      delete taken;
    }
    // The baseline is taken after the deletions and counts what is still decoded, k3 among it. The
    // peak is reset at the same point, so decodes made before the export do not count towards it.
    const size_t decoded = PVKernelDef_CUDA_SASS::nb_decoded();
    PVKernelDef_CUDA_SASS::reset_peak_decoded();
    pv_test::TempDir dir;
    // No graph was built: each CFG file holds null, and the export says so.
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->export_parse_result({"*"},
                                         {kPvCudaCubinParseContent_Instructions, kPvCudaCubinParseContent_CFG,
                                          kPvCudaCubinParseContent_RegisterOpTrace, kPvCudaCubinParseContent_DebugInfo},
                                         dir.path().string()),
              PV_FAILED_NOT_READY);
    testing::internal::GetCapturedStderr();
    // At most one definition more than before existed at any moment, although 23 kernels had to be
    // decoded for the export.
    EXPECT_EQ(PVKernelDef_CUDA_SASS::peak_decoded(), decoded + 1);
    // Back at the baseline: everything the export decoded was let go, and k3 was not.
    EXPECT_EQ(PVKernelDef_CUDA_SASS::nb_decoded(), decoded);
    size_t nb_null = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      // Adds 1 for every file whose whole text is null. The total of 24 below means one per
      // kernel, its CFG file.
      nb_null += pv_test::read_text(entry.path()) == "null\n";
    }
    EXPECT_EQ(nb_null, 24u);
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
              24u * 8u);
    // The kernel handed out before is exported and stays its holder's; one let go is decoded anew,
    // as it was exported, line maps included.
    EXPECT_FALSE(owned.defs["k3"]->list_instructions.empty());
    ASSERT_EQ(image->get_kerneldef_by_name("k7", owned.defs["k7"]), PV_SUCCESS);
    EXPECT_EQ(PVKernelDef_CUDA_SASS::nb_decoded(), decoded + 1);
    nlohmann::json instructions;
    nlohmann::json lines;
    ASSERT_EQ(owned.defs["k7"]->serialize_instrutions(instructions), PV_SUCCESS);
    ASSERT_EQ(owned.defs["k7"]->serialize_debug_info(lines), PV_SUCCESS);
    // Line rows are expected exactly in the -lineinfo run: a kernel decoded anew must neither lose
    // them nor gain any.
    EXPECT_EQ(lines["map_address_to_line"].empty(), std::string(line_rows) != "-lineinfo");
    size_t nb_found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string file = entry.path().filename().string();
      const std::string text = pv_test::read_text(entry.path());
      // The quotes keep the search to the exact name; without them a longer text containing k7
      // would match. The null CFG files carry no name and are passed over.
      if (text.find("\"k7\"") == std::string::npos) continue;
      if (file.rfind("instructions__", 0) == 0) {
        EXPECT_EQ(text, pv_json_text(instructions, 4) + "\n");
        ++nb_found;
      } else if (file.rfind("debug_info__", 0) == 0) {
        EXPECT_EQ(text, pv_json_text(lines, 4) + "\n");
        ++nb_found;
      }
    }
    // One instruction file and one debug information file, so both comparisons above really ran.
    EXPECT_EQ(nb_found, 2u);
  }
}

}  // namespace
