#pragma once

// The host's view of a cubin image. The image itself is internal; the host reaches it through
// this interface and the PVBinaryImage base (get_base_ptr) for filling.
//
// A kernel definition the image hands out (get_kerneldef_by_name, get_map_kernel_def) is the
// host's, to delete whenever it likes, before or after the image's end, and on any thread, also
// while the image works on another; asking again for a kernel still held gives the same
// definition, to be deleted once. The image goes on working after such a delete and builds the
// kernel anew when it is asked for it again, and deletes at its end only the definitions it never
// handed out. The image itself is used by one thread at a time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVBinaryImage;
class PVInstrumentCxt;
class PVKernelDef;
class PVSchedulingModel_SASS;

struct pv_binary_image_cubin_params {
  // The SM architecture of the cubin ("75", "90a", "100a"); set by parse().
  std::string arch_version;
  // Every kernel that parse() found, by mangled name in name order. A kernel's text is decoded
  // when the image first hands its definition out (or works on it), not by parse().
  std::vector<std::string> list_kernel_names;
  // Kernels of the cubin that were reported and left out because their text does not decode.
  std::vector<std::string> list_dropped_kernels;
  // Whether dynamic_instrument also writes its cubin to "instrument.cubin" in the library's
  // private directory (replacing the last one); off by default.
  bool dump_instrumented_binary = false;
  // Set before parse() by a caller that only lists the kernels' text: every kernel is kept, and
  // its words that no class decodes are left to the definition's map_pc_undecodable_word.
  bool keep_undecodable_words = false;
  // Set before parse() by a caller that reads no source lines: the line tables are not read, and
  // the kernels get no line maps, which a table of many rows under long paths makes large.
  bool skip_line_tables = false;
};

// What export_parse_result writes per kernel.
enum pv_cuda_cubin_parse_content_t : uint8_t {
  kPvCudaCubinParseContent_RegisterLiveness = 0,  // runs liveness first; writes no file
  kPvCudaCubinParseContent_RegisterOpTrace = 1,
  kPvCudaCubinParseContent_Instructions = 2,
  kPvCudaCubinParseContent_CFG = 3,
  kPvCudaCubinParseContent_DebugInfo = 4,
};

class PV_EXPORT PVBinaryImageExt_CUDACubin {
 public:
  virtual ~PVBinaryImageExt_CUDACubin();
  // A kernel by its mangled name, else by its demangled name, now the host's; 5 when none
  // matches.
  virtual pv_retval_t get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) = 0;
  // A new definition of one kernel, built apart from the image's own map; the caller owns it.
  // 5 when no kernel has that exact mangled name.
  virtual pv_retval_t extract_kerneldef_from_byte_sequence(std::string mangled_prototype, PVKernelDef*& kernel_def) = 0;
  // The architecture of the bytes, without parsing.
  virtual pv_retval_t get_arch_version_from_byte_sequence(std::string& arch_version) = 0;
  // Writes the JSON exports of the named kernels ("*": all) into directory.
  virtual pv_retval_t export_parse_result(std::vector<std::string> kernel_names,
                                          std::vector<pv_cuda_cubin_parse_content_t> contents,
                                          std::string directory) = 0;
  // Runs the context's adopt() and writes the kernel of the context's definition, with the
  // context's instructions, added parameters and register count, into the context's
  // instrumented bytes; the image's bytes stay unchanged. A definition built before a fill or
  // add_argument is taken while the kernel the image holds now is the one it describes (the same
  // code, parameter layout and attributes), and writes what the image's own definition would.
  // 9 for a null context or a launch without a SASS definition, 5 when the definition is not
  // one of this image's kernels or describes a kernel the image no longer holds, adopt's code,
  // or 9 for an output list or a table that the rewrite cannot follow. After adopt()
  // succeeded, a failure frees the context's trace buffer and clears its lists.
  virtual pv_retval_t dynamic_instrument(PVInstrumentCxt* cxt) = 0;
  // Every kernel definition, now the host's; empty or partial when parsing fails.
  virtual std::map<std::string, PVKernelDef*> get_map_kernel_def() = 0;
  // The address of the params record, the same for the object's life.
  virtual pv_binary_image_cubin_params* params() = 0;
  virtual const pv_binary_image_cubin_params* params() const = 0;
  // Appends a parameter of size bytes to the kernel and rewrites the image's bytes. A definition
  // of the kernel the host holds gets the parameter; the next query parses the new bytes into
  // new definitions.
  virtual pv_retval_t add_argument(std::string mangled_prototype, uint32_t size) = 0;
  // A copy of the bytes, parsed when this image was; null when that parse fails.
  virtual PVBinaryImageExt_CUDACubin* clone() const = 0;
  // The latency model of the image's architecture; null before parsing or without one.
  virtual PVSchedulingModel_SASS* get_scheduling_model() = 0;

  // A new empty image; the caller owns it.
  static PVBinaryImageExt_CUDACubin* create();
  // The interface of a cubin image; null for null or any other image.
  static PVBinaryImageExt_CUDACubin* get_ext_ptr(PVBinaryImage* image);
  PVBinaryImage* get_base_ptr();
};
