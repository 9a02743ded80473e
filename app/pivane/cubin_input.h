#pragma once

// A cubin opened through the library's cubin image, for the commands that read cubins.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "input_file.h"
#include "library.h"

class PVKernelDef;

namespace pivane {

struct cubin_input_t {
  struct image_deleter_t {
    void operator()(PVBinaryImageExt_CUDACubin* image) const { delete image; }
  };
  std::unique_ptr<PVBinaryImageExt_CUDACubin, image_deleter_t> image;
  // The library that parsed the image.
  const library_t* library = nullptr;
  // What messages call the cubin (its file, or its place in a fat binary).
  std::string label;
  // Every kernel of the cubin by mangled name, in name order: the parsed image's own list, which
  // no copy doubles on a cubin of thousands of kernels. Parsing decodes none of them: a command
  // decodes the kernels it works on, and one that lists them decodes and releases one at a time,
  // so that it never holds more than one kernel's instructions.
  const std::vector<std::string>& kernel_names() const { return image->params()->list_kernel_names; }
  // The decoded kernels by mangled name; the command owns them, as the host does.
  std::map<std::string, PVKernelDef*> kernels;
  // 1 when a kernel of the file could not be decoded (it is named on standard error).
  int status = 0;
  // Set before parsing for a listing: every kernel is kept, and its words that no class decodes
  // are left to the definition's map_pc_undecodable_word.
  bool keep_undecodable_words = false;
  // Set before parsing by a command that prints no source lines: no line maps are built.
  bool skip_line_tables = false;

  cubin_input_t() = default;
  cubin_input_t(const cubin_input_t&) = delete;
  cubin_input_t& operator=(const cubin_input_t&) = delete;
  ~cubin_input_t();

  // The kernel of that mangled (or demangled) name, decoded and held in kernels; null when the
  // cubin has no such kernel, or after a message (and status 1) when its text does not decode.
  PVKernelDef* decode(const std::string& name);
  // decode for the kernel a command was asked for by name: when the cubin has none, null after
  // "no kernel NAME" on standard error.
  PVKernelDef* decode_asked(const std::string& name);
  // Walks the words of the kernel of that name without decoding the kernel (the library's
  // walk_kernel_words); false after a message (and status 1) when the kernel cannot be read.
  bool walk(const std::string& name, const pv_sass_word_walk_t& walk);
  // Decodes every kernel into kernels; those that do not decode are named on standard error.
  void decode_all();
  // Deletes a decoded kernel that the command is done with.
  void release(PVKernelDef* def);
  // Leaks a decoded kernel that the command is done with, on purpose: it is never deleted, and
  // its memory goes back with the process's at exit. It stays reachable from a list of such
  // kernels, so that a leak check finds nothing.
  void leak_until_exit(PVKernelDef* def);
  // Done with a decoded kernel: released, unless it is the last one, which is leaked to the end
  // of the process. The process gives its memory back at once, where releasing a large kernel
  // object by object took a fifth of its listing.
  void finish(PVKernelDef* def, bool last);
  // Names on standard error, and sets status 1 for, the dropped kernels from that index on.
  void report_dropped(size_t from);
};

// Reads the input through its descriptor and parses it; false after a message on standard error
// when it cannot be read or is no cubin the library parses. A file that does not begin as an ELF
// file, or is larger than a fat-binary entry may be (a sparse file of gigabytes), is refused
// before any of it is read.
bool open_cubin(const library_t& library, const input_file_t& input, cubin_input_t& cubin);

// Parses the filled image that cubin holds and lists its kernels; messages name the cubin by
// label. False after a message when it does not parse.
bool parse_cubin(const library_t& library, const std::string& label, cubin_input_t& cubin);

}  // namespace pivane
