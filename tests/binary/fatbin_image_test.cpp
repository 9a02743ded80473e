/*
 * Runs fat binaries made by nvcc, whole or with one field altered, through the image parse and
 * checks the child cubins, the child PTX images, the skip lines and the reports on stderr. The
 * damage tests list the entries of the untouched bytes first, use those offsets to change a copy,
 * and hand the copy to ParsedFatbin, which fills and parses in its constructor and deletes the
 * children in its destructor. That parse has to run between CaptureStderr and GetCapturedStderr
 * wherever a test reads the reports. The remaining tests call the reader directly to decompress an
 * entry, to copy a binary from a bare address, and to walk containers that lie back to back.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "binary/fatbin_kit.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"
#include "support/cuda_stand_in.h"

using pv_fatbin_test::bytes_of;
using pv_fatbin_test::nvcc_fatbin;
using pv_fatbin_test::nvcc_output;
using pv_fatbin_test::ParsedFatbin;
using pv_fatbin_test::poke;
using pv_fatbin_test::text_of;

namespace {

using bytes_t = std::vector<uint8_t>;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The content is the cubin nvcc writes for the architecture, followed by zero padding at most.
void expect_cubin(const bytes_t& content, const bytes_t& cubin, const std::string& where) {
  // This has to hold before the lines below: std::equal reads cubin.size() bytes of the content,
  // and the unsigned difference at the end would wrap if the content were shorter. A failure
  // returns from this helper only, and the calling test goes on.
  ASSERT_GE(content.size(), cubin.size()) << where;
  EXPECT_TRUE(std::equal(cubin.begin(), cubin.end(), content.begin())) << where;
  EXPECT_TRUE(std::all_of(content.begin() + static_cast<long>(cubin.size()), content.end(), [](uint8_t b) { return b == 0; }))
      << where;
  // Padding fills up to the next multiple of eight, so it is seven bytes at most: a cubin of 1001
  // bytes may come as 1008.
  EXPECT_LT(content.size() - cubin.size(), 8u) << where;
}

void expect_ptx_of_both_kernels(const PVBinaryImage* image, const std::string& where) {
  std::string text = text_of(image);
  EXPECT_TRUE(holds(text, ".version")) << where;
  // Decompressed content is padded with zeros, and none of them may reach the text of the child
  // image.
  EXPECT_EQ(text.find('\0'), std::string::npos) << where;
  auto* ptx = dynamic_cast<const PVBinaryImage_CUDAPTX*>(image);
  // Stops here for an image of another class, since the query below would go through a null
  // pointer.
  ASSERT_NE(ptx, nullptr) << where;
  std::vector<std::string> kernels;
  ASSERT_EQ(ptx->get_list_kernel_prototypes(kernels), PV_SUCCESS) << where;
  // The vectors are compared whole, so order counts too: add comes before scale, as in the source
  // given to nvcc.
  EXPECT_EQ(kernels, (std::vector<std::string>{"_Z3addPfPKfi", "_Z5scalePffi"})) << where;
}

// One way of calling nvcc and the split expected from it. The architectures are bare numbers, so
// sm_90 and sm_90a both stand as 90.
struct nvcc_form_t {
  const char* name;
  std::vector<std::string> options;
  std::vector<int> cubin_archs;  // in entry order
  size_t nb_ptx;
  const char* skipped;  // part of the one skip line, or null for none
};

TEST(FatbinImage, NvccFormsSplitIntoCubinsAndPtx) {
  // The first four rows hold the same two entries and differ only in how each is compressed, so
  // their expected split is the same. The LTO row yields no image at all and still has to parse
  // with success.
  const nvcc_form_t forms[] = {
      {"default: stored ELF, zstd PTX", {"-arch=sm_90"}, {90}, 1, nullptr},
      {"speed: LZ4 PTX", {"-arch=sm_90", "--compress-mode=speed"}, {90}, 1, nullptr},
      {"compress-all: zstd ELF", {"-arch=sm_90", "-Xfatbin=-compress-all"}, {90}, 1, nullptr},
      {"compress-all speed: LZ4 ELF", {"-arch=sm_90", "--compress-mode=speed", "-Xfatbin=-compress-all"}, {90}, 1, nullptr},
      {"several architectures",
       {"-gencode=arch=compute_80,code=[sm_80,compute_80]", "-gencode=arch=compute_90,code=sm_90",
        "-gencode=arch=compute_90a,code=sm_90a", "-gencode=arch=compute_100,code=[sm_100,compute_100]"},
       {80, 90, 90, 100}, 2, nullptr},
      {"LTO", {"-arch=lto_90"}, {}, 0, "entry 0 (LTO IR sm_90): neither a cubin nor PTX"},
  };
  for (const nvcc_form_t& form : forms) {
    SCOPED_TRACE(form.name);
    testing::internal::CaptureStderr();
    ParsedFatbin fatbin(nvcc_fatbin(form.options));
    std::string reports = testing::internal::GetCapturedStderr();
    // A failed ASSERT in the test body ends the whole test, so the forms after this one are not
    // tried.
    ASSERT_EQ(fatbin.retval, PV_SUCCESS) << reports;
    const pv_binary_image_fatbin_params& params = *fatbin.params();
    ASSERT_EQ(params.list_cubin_images.size(), form.cubin_archs.size());
    // The entry list runs parallel to the image list, one entry for each cubin image.
    ASSERT_EQ(params.list_cubin_entries.size(), form.cubin_archs.size());
    for (size_t i = 0; i < form.cubin_archs.size(); ++i) {
      // For {80, 90, 90, 100} the names come out as sm_80, sm_90, sm_90a and sm_100: a number
      // equal to the one before it stands for the "a" variant.
      std::string arch = std::to_string(form.cubin_archs[i]);
      // The sm_90a entry is the one after the sm_90 one.
      if (i > 0 && form.cubin_archs[i] == form.cubin_archs[i - 1]) arch += "a";
      // The reference is a separate nvcc run for that single architecture, so the check does not
      // lean on the fat-binary reader for its expected bytes.
      expect_cubin(bytes_of(params.list_cubin_images[i]), nvcc_output({"-cubin", "-arch=sm_" + arch}, ".cubin"),
                   "sm_" + arch);
    }
    ASSERT_EQ(params.list_ptx_images.size(), form.nb_ptx);
    for (PVBinaryImage* ptx : params.list_ptx_images) expect_ptx_of_both_kernels(ptx, form.name);
    if (form.skipped == nullptr) {
      EXPECT_TRUE(params.list_skipped_entries.empty());
    } else {
      // The size is asserted before the element is read. The list holds the bare line, while the
      // report on stderr puts "skipped fatbin" in front of the entry.
      ASSERT_EQ(params.list_skipped_entries.size(), 1u);
      EXPECT_EQ(params.list_skipped_entries[0], form.skipped);
      EXPECT_TRUE(holds(reports, "skipped fatbin entry 0 (LTO IR sm_90)")) << reports;
    }
  }
}

TEST(FatbinImage, OnlyTheWantedArchitecturesBecomeImages) {
  const std::vector<std::string> options = {"-gencode=arch=compute_80,code=[sm_80,compute_80]",
                                            "-gencode=arch=compute_90,code=sm_90",
                                            "-gencode=arch=compute_90a,code=sm_90a"};
  // The filter compares architecture numbers, so 90 lets both sm_90 and sm_90a through. The sm_80
  // cubin and the compute_80 PTX are left out.
  ParsedFatbin fatbin(nvcc_fatbin(options), {90});
  ASSERT_EQ(fatbin.retval, PV_SUCCESS);
  ASSERT_EQ(fatbin.params()->list_cubin_images.size(), 2u);
  expect_cubin(bytes_of(fatbin.params()->list_cubin_images[0]), nvcc_output({"-cubin", "-arch=sm_90"}, ".cubin"),
               "sm_90");
  expect_cubin(bytes_of(fatbin.params()->list_cubin_images[1]), nvcc_output({"-cubin", "-arch=sm_90a"}, ".cubin"),
               "sm_90a");
  EXPECT_TRUE(fatbin.params()->list_ptx_images.empty());
  // An entry left out because its architecture is not wanted is no damage and leaves no skip line.
  EXPECT_TRUE(fatbin.params()->list_skipped_entries.empty());
}

// The fat binary of the default form: entry 0 a stored sm_90 ELF, entry 1 a zstd PTX text.
struct damage_t {
  const char* name;
  // Changes the bytes in place. The entries are those of the undamaged container, so their offsets
  // hold only until the function itself moves bytes.
  std::function<void(bytes_t&, const std::vector<pv_cuda_fatbin_entry_t>&)> damage;
  pv_retval_t retval;
  size_t nb_cubin;
  size_t nb_ptx;
  // Null where no report is looked for.
  const char* report;  // part of the reports
};

TEST(FatbinImage, DamagedContainersAreRefusedOrTheEntrySkipped) {
  const bytes_t pristine = nvcc_fatbin({"-arch=sm_90"});
  std::vector<pv_cuda_fatbin_entry_t> entries;
  ASSERT_EQ(PVUtilFatbin::list_entries(pristine.data(), pristine.size(), entries), PV_SUCCESS);
  // The cases below address entry 0 as the stored ELF and entry 1 as the zstd PTX, so both facts
  // are checked first.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[1].compression(), PV_CUDA_FATBIN_ZSTD);
  using entries_t = std::vector<pv_cuda_fatbin_entry_t>;
  // Offset 8 from the container's start is the size of the entries. From an entry's own offset, 0
  // is the kind, 4 the header size, 8 the payload size, 16 the compressed size, 28 the
  // architecture, 32 and 36 describe the name, 40 is the flags and 56 the decompressed size. Sizes
  // that contradict the layout refuse the whole container, because the next entry can no longer be
  // found; damage within one entry costs that entry alone.
  const damage_t cases[] = {
      {"entries size past the bytes", [](bytes_t& b, const entries_t&) { poke<uint64_t>(b, 8, b.size()); },
       PV_FAILED_INVALID_INPUT, 0, 0, "reaches past"},
      {"entries size that wraps", [](bytes_t& b, const entries_t&) { poke<uint64_t>(b, 8, ~uint64_t{0} - 7); },
       PV_FAILED_INVALID_INPUT, 0, 0, "reaches past"},
      {"entry header shorter than its fields", [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 4, 32); },
       PV_FAILED_INVALID_INPUT, 0, 0, "reach past the end"},
      {"payload size that wraps",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[0].offset + 8, ~uint64_t{0} - 0x40); },
       PV_FAILED_INVALID_INPUT, 0, 0, "reach past the end"},
      {"compressed size beyond the payload",
       [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[1].offset + 16, static_cast<uint32_t>(e[1].payload_size + 8)); },
       PV_FAILED_INVALID_INPUT, 0, 0, "exceeds its payload"},
      {"name without its NUL", [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 32, 8); },
       PV_FAILED_INVALID_INPUT, 0, 0, "failed to verify fatbin text header"},
      {"name past the entries",
       [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 32, 0xFFFFFFF0u); poke<uint32_t>(b, e[0].offset + 36, 0x20); },
       PV_FAILED_INVALID_INPUT, 0, 0, "failed to verify fatbin text header"},
      {"a fat-binary wrapper in the bytes",
       [](bytes_t& b, const entries_t&) {
         // A wrapper carries its magic at 0 and the address of a container at 8. As image bytes it
         // has to be refused, even though a whole container follows it here.
         bytes_t wrapper(16, 0);
         poke<uint32_t>(wrapper, 0, PV_CUDA_FATBIN_WRAPPER_MAGIC);
         poke<uint64_t>(wrapper, 8, reinterpret_cast<uintptr_t>(b.data()));
         b.insert(b.begin(), wrapper.begin(), wrapper.end());
       },
       PV_FAILED_INVALID_INPUT, 0, 0, "fat-binary wrapper"},
      {"no bytes", [](bytes_t& b, const entries_t&) { b.clear(); }, PV_FAILED_INVALID_INPUT, 0, 0, "no bytes"},
      // The walk goes on after an entry that does not decompress; the sizes say where the next is.
      {"declared size beyond any zstd output",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[1].offset + 56, uint64_t{1} << 40); },
       PV_SUCCESS, 1, 0, "beyond what"},
      {"declared size the zstd frame does not give",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[1].offset + 56, e[1].decompressed_size + 1); },
       PV_SUCCESS, 1, 0, "zstd decompression size mismatch"},
      {"damaged zstd stream",
       [](bytes_t& b, const entries_t& e) {
         // XOR with a nonzero value changes each of the sixteen bytes from 8 to 23. The first
         // eight stay, so the payload still begins as a zstd frame and the failure comes from
         // decompressing it.
         for (uint64_t i = 8; i < 24; ++i) b[e[1].payload_offset + i] ^= 0x5a;
       },
       PV_SUCCESS, 1, 0, "failed to zstd-decompress 1(th) fatbin text section"},
      {"padding after the compressed bytes not zero",
       [](bytes_t& b, const entries_t& e) { b[e[1].payload_offset + e[1].payload_size - 1] = 1; },
       PV_SUCCESS, 1, 0, "zero bytes, got"},
      // An entry whose header contradicts what it holds is damaged, wanted or not.
      {"ELF entry relabelled as LTO IR", [](bytes_t& b, const entries_t& e) { poke<uint16_t>(b, e[0].offset, 8); },
       PV_SUCCESS, 0, 1, "skipped fatbin entry 0 (LTO IR sm_90): damaged, an ELF image in an entry of another kind"},
      {"PTX entry relabelled as ELF", [](bytes_t& b, const entries_t& e) { poke<uint16_t>(b, e[1].offset, 2); },
       PV_SUCCESS, 1, 0, "damaged, an ELF entry holding no ELF image"},
      {"ELF entry for architecture 0", [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 28, 0); },
       PV_SUCCESS, 0, 1, "damaged, an architecture field of 0"},
      {"ELF entry for a huge architecture",
       [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 28, 0xffffffffu); },
       PV_SUCCESS, 0, 1, "damaged, an architecture field of"},
      {"ELF entry relabelled for another architecture",
       [](bytes_t& b, const entries_t& e) { poke<uint32_t>(b, e[0].offset + 28, 80); },
       PV_SUCCESS, 0, 1, "damaged, an ELF image for sm_90 in its payload"},
      // A few kilobytes of zstd may declare a gigabyte: what one fat binary holds at once is bounded.
      {"an entry declaring 1 GiB",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[1].offset + 56, PVUtilFatbin::k_max_decompressed_size); },
       PV_SUCCESS, 1, 0, "bytes one fat binary may hold"},
      {"an entry within the bound alone, not with the one before it",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[1].offset + 56, PVUtilFatbin::k_max_total_content - 8); },
       PV_SUCCESS, 1, 0, "bytes one fat binary may hold"},
      {"both compression flags: zstd",
       [](bytes_t& b, const entries_t& e) { poke<uint64_t>(b, e[1].offset + 40, e[1].flags | PV_CUDA_FATBIN_FLAG_LZ4); },
       PV_SUCCESS, 1, 1, nullptr},
  };
  for (const damage_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not add up and the offsets in entries fit
    // again.
    bytes_t bytes = pristine;
    c.damage(bytes, entries);
    testing::internal::CaptureStderr();
    ParsedFatbin fatbin(bytes);
    std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fatbin.retval, c.retval) << reports;
    // The counts are checked after a refused parse as well: such rows expect 0 and 0, so no child
    // image may be left behind.
    EXPECT_EQ(fatbin.params()->list_cubin_images.size(), c.nb_cubin);
    EXPECT_EQ(fatbin.params()->list_ptx_images.size(), c.nb_ptx);
    if (c.report != nullptr) {
      EXPECT_TRUE(holds(reports, c.report)) << reports;
    }
    // The container has two entries, so a successful parse with fewer than two children skipped
    // exactly one. With 1 cubin and 0 PTX one line is expected, with 1 and 1 none. A refused parse
    // also expects none, although its counts add up to 0.
    bool skipped = c.retval == PV_SUCCESS && c.nb_cubin + c.nb_ptx < 2;
    EXPECT_EQ(fatbin.params()->list_skipped_entries.size(), skipped ? 1u : 0u);
  }
}

// An LZ4 block must give exactly the declared size, all of its input decoded.
TEST(FatbinImage, LzFourEntryOfAnotherSizeThanDeclaredIsSkipped) {
  const bytes_t pristine = nvcc_fatbin({"-arch=sm_90", "--compress-mode=speed"});
  std::vector<pv_cuda_fatbin_entry_t> entries;
  ASSERT_EQ(PVUtilFatbin::list_entries(pristine.data(), pristine.size(), entries), PV_SUCCESS);
  // Without this check a change in nvcc's choice of compression would have the test exercise
  // another decoder.
  ASSERT_EQ(entries[1].compression(), PV_CUDA_FATBIN_LZ4);
  struct row_t {
    const char* what;
    // Signed, yet added to an unsigned 64-bit size: -8 wraps around and still gives the size less
    // 8. A declared size of 1000 becomes 1005 or 992.
    int64_t change;  // of the declared size
  };
  const row_t rows[] = {{"a stream shorter than declared", 5}, {"a stream longer than declared", -8}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    bytes_t bytes = pristine;
    poke<uint64_t>(bytes, entries[1].offset + 56, entries[1].decompressed_size + row.change);
    testing::internal::CaptureStderr();
    ParsedFatbin fatbin(bytes);
    std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fatbin.retval, PV_SUCCESS);
    EXPECT_TRUE(holds(reports, "decompression failed: ")) << reports;
    EXPECT_TRUE(holds(reports, "failed to lz4-decompress 1(th) fatbin text section")) << reports;
    EXPECT_EQ(fatbin.params()->list_cubin_images.size(), 1u);
    // The whole list is compared, so entry 1 is the only one skipped, and the cubin of entry 0
    // survives as counted above.
    EXPECT_EQ(fatbin.params()->list_skipped_entries,
              std::vector<std::string>{"entry 1 (PTX sm_90): does not decompress"});
  }
}

TEST(FatbinImage, DecompressedContentIsPaddedWithZerosToEightBytes) {
  // With compress-all the ELF entry is compressed as well as the PTX, so the loop checks the
  // padding of both.
  bytes_t bytes = nvcc_fatbin({"-arch=sm_90", "--compress-mode=speed", "-Xfatbin=-compress-all"});
  std::vector<pv_cuda_fatbin_entry_t> entries;
  ASSERT_EQ(PVUtilFatbin::list_entries(bytes.data(), bytes.size(), entries), PV_SUCCESS);
  for (const pv_cuda_fatbin_entry_t& entry : entries) {
    bytes_t content;
    ASSERT_EQ(PVUtilFatbin::read_content(bytes.data(), bytes.size(), entry, content), PV_SUCCESS);
    // Rounds up to a multiple of eight: 1001 gives 1008 / 8 * 8 = 1008, while 1000 gives 1007 / 8
    // * 8 = 1000 and gets no padding.
    EXPECT_EQ(content.size(), (entry.decompressed_size + 7) / 8 * 8);
    EXPECT_TRUE(std::all_of(content.begin() + static_cast<long>(entry.decompressed_size), content.end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(FatbinImage, BytesThatAreNoFatBinaryBecomeOneCubin) {
  const bytes_t cubin = nvcc_output({"-cubin", "-arch=sm_90"}, ".cubin");
  ParsedFatbin fatbin(cubin);
  ASSERT_EQ(fatbin.retval, PV_SUCCESS);
  ASSERT_EQ(fatbin.params()->list_cubin_images.size(), 1u);
  // Exact equality, with no allowance for padding: the bytes are taken over as they are.
  EXPECT_EQ(bytes_of(fatbin.params()->list_cubin_images[0]), cubin);
  EXPECT_TRUE(fatbin.params()->list_ptx_images.empty());
}

// Opening a fat binary needs no CUDA context: the host may parse before it has one, and on a
// machine without a driver.
TEST(FatbinImage, ParsesWithoutAContextAndWithoutCallingTheDriver) {
  pv_test::CudaStandIn cuda;
  // Has to be set before ParsedFatbin is made, since its constructor already parses.
  cuda.set_no_context(true);
  ParsedFatbin fatbin(nvcc_fatbin({"-arch=sm_90"}));
  EXPECT_EQ(fatbin.retval, PV_SUCCESS);
  EXPECT_EQ(fatbin.params()->list_cubin_images.size(), 1u);
  EXPECT_EQ(fatbin.params()->list_ptx_images.size(), 1u);
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::ctx_get_device), 0u);
}

TEST(FatbinImage, ParseOnceCloneAndInterface) {
  ParsedFatbin fatbin(nvcc_fatbin({"-arch=sm_90"}));
  ASSERT_EQ(fatbin.retval, PV_SUCCESS);
  // The constructor has parsed once, so this is a second parse. It has to succeed without adding
  // the children again: the count stays 1 and does not become 2.
  EXPECT_EQ(fatbin.image->parse(), PV_SUCCESS);
  EXPECT_EQ(fatbin.params()->list_cubin_images.size(), 1u);

  PVBinaryImage* base = fatbin.image.get();
  PVBinaryImageExt_CUDAFatbin* ext = PVBinaryImageExt_CUDAFatbin::get_ext_ptr(base);
  // The extension pointer is a second view of the same object, and get_base_ptr leads back to the
  // first. A null pointer or an image of another kind gives null.
  ASSERT_EQ(ext, fatbin.image.get());
  EXPECT_EQ(ext->get_base_ptr(), base);
  EXPECT_EQ(PVBinaryImageExt_CUDAFatbin::get_ext_ptr(nullptr), nullptr);
  PVBinaryImage_CUDAPTX ptx;
  EXPECT_EQ(PVBinaryImageExt_CUDAFatbin::get_ext_ptr(&ptx), nullptr);

  std::unique_ptr<PVBinaryImageExt_CUDAFatbin> cloned(ext->clone());
  ASSERT_NE(cloned, nullptr);
  auto* cloned_image = dynamic_cast<PVBinaryImage_CUDAFatbin*>(cloned.get());
  ASSERT_EQ(cloned->params()->list_cubin_images.size(), 1u);
  // The clone has child images of its own: other pointers, equal bytes. Shared children would be
  // deleted twice, once by the release below and once by the destructor of fatbin.
  EXPECT_NE(cloned->params()->list_cubin_images[0], fatbin.params()->list_cubin_images[0]);
  EXPECT_EQ(bytes_of(cloned->params()->list_cubin_images[0]), bytes_of(fatbin.params()->list_cubin_images[0]));
  // No ParsedFatbin holds the clone, so its children are released by hand while the clone, which
  // lists them, still exists.
  ParsedFatbin::release(*cloned_image);
}

TEST(FatbinExtract, CopiesWhatLiesAtTheAddress) {
  // PTX text after blanks and a line comment, with its NUL.
  const std::string ptx = "  // made by hand\n\t.version 9.0\n.target sm_90\n";
  bytes_t out;
  ASSERT_EQ(PVBinaryImageExt_CUDAFatbin::extract_from_byte_sequence(ptx.c_str(), out), PV_SUCCESS);
  // One byte more than ptx.size(), because the closing NUL is copied too. The function is given an
  // address and no length, so it has to find the end from the content.
  EXPECT_EQ(out, bytes_t(ptx.c_str(), ptx.c_str() + ptx.size() + 1));

  // A fat binary behind its wrapper, followed by other bytes that are not copied.
  bytes_t memory = nvcc_fatbin({"-arch=sm_90"});
  const size_t fatbin_size = memory.size();
  // The filler is not zero, so bytes copied past the end would show. The resize comes before the
  // address is stored in the wrapper, because it may move the vector's memory.
  memory.resize(fatbin_size + 64, 0xee);
  bytes_t wrapper(16, 0);
  poke<uint32_t>(wrapper, 0, PV_CUDA_FATBIN_WRAPPER_MAGIC);
  poke<uint64_t>(wrapper, 8, reinterpret_cast<uintptr_t>(memory.data()));
  ASSERT_EQ(PVBinaryImageExt_CUDAFatbin::extract_from_byte_sequence(wrapper.data(), out), PV_SUCCESS);
  EXPECT_EQ(out, bytes_t(memory.begin(), memory.begin() + static_cast<long>(fatbin_size)));

  // A cubin of the size its ELF headers give.
  bytes_t cubin = nvcc_output({"-cubin", "-arch=sm_90"}, ".cubin");
  const size_t cubin_size = cubin.size();
  cubin.resize(cubin_size + 64, 0xee);
  ASSERT_EQ(PVBinaryImageExt_CUDAFatbin::extract_from_byte_sequence(cubin.data(), out), PV_SUCCESS);
  // Here too the 64 filler bytes have to be left out.
  EXPECT_EQ(out.size(), cubin_size);

  // Anything else.
  const char garbage[] = "\x01\x02\x03\x04 not a binary";
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVBinaryImageExt_CUDAFatbin::extract_from_byte_sequence(garbage, out), PV_FAILED_INVALID_INPUT);
  std::string reports = testing::internal::GetCapturedStderr();
  // The first four bytes, 01 02 03 04, read as a little-endian 32-bit number, give 0x04030201.
  EXPECT_TRUE(holds(reports, "failed to estimate cubin size: error(invalid input), magic(0x04030201)")) << reports;
}

TEST(FatbinReader, ContainersBackToBackWithZeroPadding) {
  const bytes_t one = nvcc_fatbin({"-arch=sm_90"});
  const bytes_t two = nvcc_fatbin({"-arch=sm_80"});
  bytes_t section = one;
  section.insert(section.end(), two.begin(), two.end());
  // Eight zeros at the end count as padding: they make no third span and no failure.
  section.resize(section.size() + 8, 0);
  std::vector<pv_binary_image_fatbin_span> spans;
  ASSERT_EQ(PVBinaryImageExt_CUDAFatbin::list_fatbins(section.data(), section.size(), spans), PV_SUCCESS);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].offset, 0u);
  EXPECT_EQ(spans[0].size, one.size());
  EXPECT_EQ(spans[1].offset, one.size());
  EXPECT_EQ(spans[1].size, two.size());

  // After the padding comes a byte that is neither zero nor the start of a container, and the walk
  // has to fail there.
  section.push_back(0x42);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVBinaryImageExt_CUDAFatbin::list_fatbins(section.data(), section.size(), spans), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
  // Two spans and not four: the failed call does not append its finds to those of the call before.
  EXPECT_EQ(spans.size(), 2u);
}

// Zeros after a container are padding up to a bound, and are not read past it: here a page that
// cannot be read lies beyond the bound, as the gigabytes of zeros of a file might.
TEST(FatbinReader, ZerosPastAnyPaddingEndTheWalkUnread) {
  const bytes_t one = nvcc_fatbin({"-arch=sm_90"});
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to whole pages and adds one, so the result is a page multiple, as mprotect needs,
  // and lies above the sum. With pages of 4096 a sum of 10000 gives 2 * 4096 + 4096 = 12288.
  const size_t readable = (one.size() + PVUtilFatbin::k_max_zero_padding) / page * page + page;
  const size_t size = readable + page;
  // An anonymous mapping starts out as zeros, so all that follows the copied container is the
  // padding under test.
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mapped);
  memcpy(bytes, one.data(), one.size());
  ASSERT_EQ(mprotect(bytes + readable, page, PROT_NONE), 0);
  std::vector<pv_binary_image_fatbin_span> spans;
  testing::internal::CaptureStderr();
  // The size passed includes the unreadable page. A walk that went on through the zeros would
  // crash the test instead of returning.
  EXPECT_EQ(PVBinaryImageExt_CUDAFatbin::list_fatbins(bytes, size, spans), PV_FAILED_INVALID_INPUT);
  std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(holds(reports, "more than any padding")) << reports;
  // The container found before the failure stays listed.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].size, one.size());
  munmap(mapped, size);
}

}  // namespace
