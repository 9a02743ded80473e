#pragma once

// Shared setup of the PTX kernel and image tests: the shipped PTX instruction table registered
// as the process's "9.0" set, and small helpers to parse bodies and modules.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "support/test_env.h"

namespace pv_test {

// The form table the build ships beside the library.
inline std::filesystem::path shipped_ptx_table() {
  return std::filesystem::path(PV_LIBRARY_FILE).parent_path() / "assets" / "cuda" / "ptx_isa_9_0.json";
}

// Registers the shipped form table under "9.0" once per process.
inline void register_shipped_ptx_set() {
  auto& sets = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  if (sets.count("9.0") != 0) {
    return;
  }
  auto* set = new PVInstructionSet_PTX("9.0", 0);
  ASSERT_EQ(set->load_metadata_from_json_file(shipped_ptx_table().string()), PV_SUCCESS);
  sets["9.0"] = set;
}

// A definition of version 9.0 parsed from body; the code goes to retval.
inline std::unique_ptr<PVKernelDef_CUDA_PTX> parse_body(const std::string& body, pv_retval_t* retval = nullptr) {
  register_shipped_ptx_set();
  auto def = std::make_unique<PVKernelDef_CUDA_PTX>();
  def->params().version = "9.0";
  def->mangled_prototype = "k";
  pv_retval_t code = def->parse_instructions(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (retval != nullptr) {
    *retval = code;
  }
  return def;
}

// An image holding text, with the host's part: the kernel definitions it handed out and that
// are still alive are deleted with it (the image deletes the rest).
class PtxImage {
 public:
  explicit PtxImage(const std::string& text) : _image(new PVBinaryImage_CUDAPTX()) {
    register_shipped_ptx_set();
    _image->fill(text.data(), text.size());
  }
  ~PtxImage() { delete_handed_out(*_image); }
  // Deleting a handed-out definition takes it out of the map: the loop walks a copy.
  static void delete_handed_out(PVBinaryImage_CUDAPTX& image) {
    const auto kept = image._map_kernel_def_ptx;
    for (const auto& [name, def] : kept) {
      if (def->ledger_entry().is_handed_out()) delete def;
    }
  }
  PVBinaryImage_CUDAPTX* operator->() { return _image.get(); }
  PVBinaryImage_CUDAPTX& operator*() { return *_image; }

 private:
  std::unique_ptr<PVBinaryImage_CUDAPTX> _image;
};

// The image's current text, as dump writes it.
inline std::string image_text(PVBinaryImage& image) {
  TempDir dir;
  image.dump((dir / "image.ptx").string());
  std::vector<uint8_t> bytes = read_file(dir / "image.ptx");
  return std::string(bytes.begin(), bytes.end());
}

inline const char* k_module_header = ".version 9.0\n.target sm_90\n.address_size 64\n\n";

// text count times over: the large bodies of the tests of the parse's bounds.
inline std::string repeated(const std::string& text, size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

}  // namespace pv_test
