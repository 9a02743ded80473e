// A fill that fails leaves a parsed image of every kind as it was: its bytes, its kernels and
// the answers of its queries.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binary/fatbin_kit.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "ptx_kernel/ptx_kernel_env.h"
#include "sass90/sm90_kit.h"

namespace {

using pv_fatbin_test::nvcc_fatbin;
using pv_fatbin_test::nvcc_output;
using pv_fatbin_test::ParsedFatbin;

const char* k_add = "_Z3addPfPKfi";

// What a host sees of an image besides its bytes; the parse and the queries are made here.
using state_t = std::function<std::string(PVBinaryImage&)>;

// A semicolon follows each name, so an empty list gives empty text and two lists of different
// names do not run together.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += name + ";";
  return out;
}

// The failed fill must not change this text. The return value of the lookup is part of it, and a
// definition that is not found counts as 0 words.
std::string cubin_state(PVBinaryImage& image) {
  auto& cubin = dynamic_cast<PVBinaryImage_CUDACubin&>(image);
  PVKernelDef* def = nullptr;
  const pv_retval_t found = cubin.get_kerneldef_by_name(k_add, def);
  const size_t words = def != nullptr ? def->list_instructions.size() : 0;
  return "arch " + cubin.params()->arch_version + ", kernels " + join(cubin.params()->list_kernel_names) + " add " +
         std::to_string(found) + "/" + std::to_string(words);
}

std::string fatbin_state(PVBinaryImage& image) {
  auto& fatbin = dynamic_cast<PVBinaryImage_CUDAFatbin&>(image);
  // The parse is repeated on each call, so a refill that spoilt the image would show as "unparsed"
  // or as other children.
  if (fatbin.parse() != PV_SUCCESS) return "unparsed";
  std::string out;
  for (PVBinaryImage* child : fatbin.params()->list_cubin_images) {
    // Children are described by size and kernel names and not by pointer, so the text depends on
    // their content alone.
    out += "cubin of " + std::to_string(pv_test::image_text(*child).size()) + " bytes, ";
  }
  for (PVBinaryImage* child : fatbin.params()->list_ptx_images) {
    std::vector<std::string> listed;
    dynamic_cast<PVBinaryImage_CUDAPTX&>(*child).get_list_kernel_prototypes(listed);
    out += "PTX of " + join(listed) + ", ";
  }
  return out;
}

std::string ptx_state(PVBinaryImage& image) {
  auto& ptx = dynamic_cast<PVBinaryImage_CUDAPTX&>(image);
  std::vector<std::string> listed;
  ptx.get_list_kernel_prototypes(listed);
  PVKernelDef* def = nullptr;
  const pv_retval_t found = ptx.get_kerneldef_by_name(k_add, def);
  const size_t statements = def != nullptr ? def->list_instructions.size() : 0;
  // Puts the fresh query results beside the sizes of the image's own maps, so a failed fill that
  // cleared only one of them would still change the text.
  return "listed " + join(listed) + " prototypes " + join(ptx.params().list_kernel_prototypes) + " line lists " +
         std::to_string(ptx.map_kernel_lines.size()) + " add " + std::to_string(found) + "/" +
         std::to_string(statements) + " parsed " + std::to_string(ptx.get_map_kernel_def().size());
}

// One kind of image with valid bytes for it, the function that describes its state and the one
// that frees what it handed out.
struct kind_t {
  const char* name;
  std::function<PVBinaryImage*()> create;
  std::vector<uint8_t> bytes;
  state_t state;
  // The host owns the definitions and child images an image hands out.
  std::function<void(PVBinaryImage&)> release;
};

void release_cubin(PVBinaryImage& image) {
  // Deletes the definitions but leaves the map's pointers in place, so the image must not be
  // queried afterwards.
  for (auto& [name, def] : dynamic_cast<PVBinaryImage_CUDACubin&>(image).get_map_kernel_def()) delete def;
}

void release_ptx(PVBinaryImage& image) {
  pv_test::PtxImage::delete_handed_out(dynamic_cast<PVBinaryImage_CUDAPTX&>(image));
}

void release_fatbin(PVBinaryImage& image) { ParsedFatbin::release(dynamic_cast<PVBinaryImage_CUDAFatbin&>(image)); }

TEST(ImageRefill, AFailedFillKeepsAParsedImageWhole) {
  ASSERT_NE(sm90_kit::sm90_set(), nullptr);
  pv_test::register_shipped_ptx_set();
  const kind_t kinds[] = {
      {"cubin", [] { return new PVBinaryImage_CUDACubin(); }, nvcc_output({"-cubin", "-arch=sm_90"}, ".cubin"),
       cubin_state, release_cubin},
      {"fat binary", [] { return new PVBinaryImage_CUDAFatbin(); }, nvcc_fatbin({"-arch=sm_90"}), fatbin_state,
       release_fatbin},
      {"PTX", [] { return new PVBinaryImage_CUDAPTX(); }, nvcc_output({"-ptx", "-arch=sm_90"}, ".ptx"), ptx_state,
       release_ptx},
  };
  // The lambdas below hold dir by reference, so it has to outlive them. The path "missing" is
  // never created.
  pv_test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  const std::pair<const char*, std::function<pv_retval_t(PVBinaryImage&)>> failures[] = {
      {"a missing file", [&](PVBinaryImage& image) { return image.fill((dir / "missing").string()); }},
      {"a folder", [&](PVBinaryImage& image) { return image.fill((dir / "folder").string()); }},
      {"bytes at a null address", [](PVBinaryImage& image) { return image.fill(nullptr, 64); }},
  };
  // Three kinds and three failures make nine runs, each on a new image, so one failed fill cannot
  // hide the effect of another.
  for (const kind_t& kind : kinds) {
    for (const auto& [failure, refill] : failures) {
      SCOPED_TRACE(std::string(kind.name) + ", refilled from " + failure);
      std::unique_ptr<PVBinaryImage> image(kind.create());
      ASSERT_EQ(image->fill(kind.bytes.data(), kind.bytes.size()), PV_SUCCESS);
      ASSERT_EQ(image->parse(), PV_SUCCESS);
      const std::string before = kind.state(*image);
      // Shows that the state really names a kernel. Without this, an image that had parsed nothing
      // could compare equal before and after.
      ASSERT_NE(before.find(k_add), std::string::npos) << before;

      testing::internal::CaptureStderr();
      const pv_retval_t retval = refill(*image);
      testing::internal::GetCapturedStderr();
      EXPECT_NE(retval, PV_SUCCESS);
      // The stored bytes are compared apart from the state, because the state functions do not
      // report them.
      EXPECT_EQ(pv_test::image_text(*image), std::string(kind.bytes.begin(), kind.bytes.end()));
      EXPECT_EQ(kind.state(*image), before);
      // Has to come before the unique_ptr deletes the image, because the objects to free are found
      // through the image's own lists.
      kind.release(*image);
    }
  }
}

}  // namespace
