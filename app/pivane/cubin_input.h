#pragma once

// A cubin opened through the library's cubin image, for the commands that read cubins.

#include <map>
#include <memory>
#include <string>

#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "library.h"

class PVKernelDef;

namespace pivane {

struct cubin_input_t {
  struct image_deleter_t {
    void operator()(PVBinaryImageExt_CUDACubin* image) const { delete image; }
  };
  std::unique_ptr<PVBinaryImageExt_CUDACubin, image_deleter_t> image;
  // The parsed kernels by mangled name; the command owns them, as the host does.
  std::map<std::string, PVKernelDef*> kernels;
  // 1 when a kernel of the file could not be decoded (it is named on standard error).
  int status = 0;
  // Set before parsing for a listing: every kernel is kept, and its words that no class decodes
  // are left to the definition's map_pc_undecodable_word.
  bool keep_undecodable_words = false;

  cubin_input_t() = default;
  cubin_input_t(const cubin_input_t&) = delete;
  cubin_input_t& operator=(const cubin_input_t&) = delete;
  ~cubin_input_t();
};

// Reads and parses the file; false after a message on standard error when it cannot be read
// or is no cubin the library parses.
bool open_cubin(const library_t& library, const std::string& path, cubin_input_t& cubin);

// Parses the filled image that cubin holds and takes its kernels; messages name the cubin by
// label. False after a message when it does not parse.
bool parse_cubin(const library_t& library, const std::string& label, cubin_input_t& cubin);

}  // namespace pivane
