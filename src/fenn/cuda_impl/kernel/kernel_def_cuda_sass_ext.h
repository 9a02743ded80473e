#pragma once

// The host's view of a SASS kernel definition. The definition itself is internal; the host
// reaches it through this interface, the virtual operations of PVKernelDef, and get_base_ptr.
// Only the cubin image creates definitions, so the interface has no create.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/kernel/kernel_def.h"

class PVBinaryImage_CUDACubin;
class PVInstruction;

// A word of a kernel's text that no class of the instruction set decodes.
struct pv_sass_undecodable_word {
  std::vector<uint8_t> bytes;
  uint16_t opcode_key = 0;
};

// What a caller that lists a kernel's text hands a walk over its words, which decodes a word
// only when the caller wants it and keeps none: a listing holds no kernel whole, and skips the
// decode of a word whose text it has already. Every member is called on the walk's thread.
struct pv_sass_word_walk_t {
  // Once, before the first word: the kernel's number of words.
  std::function<void(uint64_t nb_words)> begin;
  // For every word in pc order (size bytes, the instruction size): whether to decode it.
  std::function<bool(uint64_t pc, const uint8_t* word, size_t size)> wants;
  // A wanted word, decoded and completed as a kernel's decode completes it (register classes,
  // covered registers). The walk frees it when take returns.
  std::function<void(uint64_t pc, PVInstruction* instruction)> take;
  // A wanted word that no class decodes, when the kernel keeps such words.
  std::function<void(uint64_t pc, const pv_sass_undecodable_word& word)> take_undecodable;
};

struct pv_kernel_def_sass_params {
  // The cubin image that created the definition; not owned.
  PVBinaryImage_CUDACubin* cubin_image = nullptr;
  // SM architecture text ("90", "90a", ...): the key of the kernel's SASS instruction set.
  std::string arch_version;
  // Set before decoding for a definition that only lists its text (a disassembly): a word that
  // no class decodes is kept in map_pc_undecodable_word and decoding goes on, so that one unknown
  // word does not hide the rest of the kernel. The instruction list then has gaps: such a
  // definition is listed, not analysed.
  bool keep_undecodable_words = false;
  // The words that did not decode, by pc; filled only with keep_undecodable_words.
  std::map<uint64_t, pv_sass_undecodable_word> map_pc_undecodable_word;
};

class PV_EXPORT PVKernelDefExt_CUDA_SASS {
 public:
  using line_key_t = PVKernelDef::line_key_t;
  using line_metadata_t = PVKernelDef::pv_dwarf_line_metadata;

  virtual ~PVKernelDefExt_CUDA_SASS();
  // The address of the params record, the same for the object's life.
  virtual pv_kernel_def_sass_params* params() = 0;
  virtual const pv_kernel_def_sass_params* params() const = 0;

  // SASS source lines.
  virtual const std::set<std::string>& set_filepaths() const = 0;
  virtual const std::map<uint64_t, line_key_t>& map_address_to_line() const = 0;
  virtual const std::map<line_key_t, std::vector<uint64_t>>& map_line_to_addresses() const = 0;
  // A copy of every line record present; lines without a record are left out.
  virtual std::map<line_key_t, line_metadata_t> map_line_metadata() const = 0;
  // PTX source lines, the same four.
  virtual const std::set<std::string>& set_ptx_filepaths() const = 0;
  virtual const std::map<uint64_t, line_key_t>& map_address_to_ptx_line() const = 0;
  virtual const std::map<line_key_t, std::vector<uint64_t>>& map_ptx_line_to_addresses() const = 0;
  virtual std::map<line_key_t, line_metadata_t> map_ptx_line_metadata() const = 0;

  // The interface of a SASS kernel definition; null for null or any other definition.
  static PVKernelDefExt_CUDA_SASS* get_ext_ptr(PVKernelDef* def);
  // The definition behind the interface; null for null.
  static PVKernelDef* get_base_ptr(PVKernelDefExt_CUDA_SASS* ext);
};
