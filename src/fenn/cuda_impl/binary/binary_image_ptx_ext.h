#pragma once

// The host's view of a PTX text image. The image itself is internal; the host reaches it
// through this interface and the PVBinaryImage base (get_base_ptr) for filling. The kernel
// definitions it hands out are the host's as a cubin image's are (binary_image_cubin_ext.h): a
// deleted one is built anew, from the current text, when it is asked for again. New text
// (a fill through the base) ends the old text's definitions for the image: those the host holds
// stay the host's, and every later query answers for the new text alone.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVBinaryImage;
class PVBinaryImageExt_CUDACubin;
class PVKernelDef;

struct pv_binary_image_ptx_params {
  std::string version;  // "9.0"
  std::string target;   // the SM number without its suffix: "90" for sm_90a
  uint32_t address_size = 0;
  // The name of every kernel .entry in text order, duplicates included; an .entry that
  // declares a kernel without its body (";" where the body would begin) names none.
  std::vector<std::string> list_kernel_prototypes;
};

class PV_EXPORT PVBinaryImageExt_CUDAPTX {
 public:
  virtual ~PVBinaryImageExt_CUDAPTX();
  virtual pv_binary_image_ptx_params& params() = 0;
  virtual const pv_binary_image_ptx_params& params() const = 0;
  // One kernel definition, parsed on first use, now the host's.
  virtual pv_retval_t get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) = 0;
  // The kernel names of the current text, without parsing.
  virtual pv_retval_t get_list_kernel_prototypes(std::vector<std::string>& out) const = 0;
  // Every kernel definition after a full parse, now the host's; empty when parsing fails.
  virtual std::map<std::string, PVKernelDef*> get_map_kernel_def() = 0;
  // A copy of the text, parsed when this image was; null when that parse fails.
  virtual PVBinaryImageExt_CUDAPTX* clone() const = 0;

  // Body edits of one kernel; the kernel's definition, held by the host or not, is kept in step
  // with the text.
  // Inserts PTX code before the instruction at pc (ahead of any label of it, so branches to
  // the label run the new code) or after it.
  virtual pv_retval_t insert_instruction(std::string kernel_name, uint64_t pc, const std::string& ptx_code,
                                         bool before) = 0;
  // Removes the statement of the instruction at pc from the text and the definition.
  virtual pv_retval_t delete_instruction(std::string kernel_name, uint64_t pc) = 0;
  // Declares num more registers reg_name (with '%') of type and vector (".v2" or empty) at
  // kernel level (both scope bounds negative) or in the block between the two local lines.
  virtual pv_retval_t allocate_register(std::string kernel_name, std::string reg_name, std::string type,
                                        std::string vec, uint64_t num, int64_t scope_start, int64_t scope_end) = 0;

  // Header edits of one kernel. Appends a parameter; arg_name must be a PTX identifier and
  // align and array_size must fit 32 bits.
  virtual pv_retval_t add_argument(std::string kernel_name, std::string arg_type, std::string arg_name,
                                   bool is_ptr, std::string address_space, uint64_t align,
                                   uint64_t array_size) = 0;
  // Sets .maxnreg or .minnctapersm (one value), .maxntid or .reqntid (one to three values).
  virtual pv_retval_t set_kernel_directive(std::string kernel_name, std::string directive,
                                           std::vector<uint32_t> values) = 0;
  // Assembles the image's current text (edits included) with ptxas for arch ("90", "90a",
  // "-arch=sm_90", or empty for the module's .target, else the current context's device)
  // into a new cubin image, not parsed, that the caller owns; null on failure.
  virtual pv_retval_t jit(std::string arch, PVBinaryImageExt_CUDACubin*& binary_cuda_cubin) = 0;
  // Where the last parse of a kernel stopped: the module line of the statement that did not
  // decode (or of the text past a bound of the parse) and its text (the first bytes of a long
  // one). 5 when no parse of the kernel failed on a statement.
  virtual pv_retval_t get_parse_failure(std::string kernel_name, uint64_t& line, std::string& statement) const = 0;
  // The same, with why the parse stopped ("statement does not decode", "block nested deeper
  // than 4096 levels", ...). Declared after the older form so that the older form keeps its
  // place in the table of virtual functions for programs built before the reason was added.
  virtual pv_retval_t get_parse_failure(std::string kernel_name, uint64_t& line, std::string& statement,
                                        std::string& reason) const = 0;

  // A new empty image; the caller owns it.
  static PVBinaryImageExt_CUDAPTX* create();
  // The interface of a PTX image; null for null or any other image.
  static PVBinaryImageExt_CUDAPTX* get_ext_ptr(PVBinaryImage* image);
  PVBinaryImage* get_base_ptr();
};
