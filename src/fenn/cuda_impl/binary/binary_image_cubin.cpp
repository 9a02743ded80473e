/*
 * Holds one cubin in memory and gives out its kernels as definitions, decoding a kernel's text
 * when it is needed. fill() stores bytes and forgets the former parse, parse() finds the kernels
 * and where their texts lie, and __decode_kernel() later builds and decodes one of them. Two maps
 * under the same kernel names carry the state: one of definitions, where null means not built, and
 * one of text spans, whose keys view the first map's keys. The ledger records which definitions
 * callers hold, and filling, parsing and the kernel lookups take its hold first.
 */
#include "fenn/cuda_impl/binary/binary_image_cubin.h"

#include <atomic>
#include <memory>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/kernel/kernel_def.h"
#include "common/util/util_filesystem.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

// A number no fill of any image of the process had before.
uint64_t new_fill() {
  // fetch_add returns the old count, so the first number is 1. Relaxed order is enough, as the
  // numbers need to be distinct and order no other memory.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

PVBinaryImageExt_CUDACubin::~PVBinaryImageExt_CUDACubin() = default;

PVBinaryImageExt_CUDACubin* PVBinaryImageExt_CUDACubin::create() { return new PVBinaryImage_CUDACubin(); }

PVBinaryImageExt_CUDACubin* PVBinaryImageExt_CUDACubin::get_ext_ptr(PVBinaryImage* image) {
  return dynamic_cast<PVBinaryImage_CUDACubin*>(image);
}

PVBinaryImage* PVBinaryImageExt_CUDACubin::get_base_ptr() { return static_cast<PVBinaryImage_CUDACubin*>(this); }

PVBinaryImage_CUDACubin::PVBinaryImage_CUDACubin() : _fill(new_fill()), _first_fill(_fill) {}

PVBinaryImage_CUDACubin::~PVBinaryImage_CUDACubin() {
  const auto held = _ledger.hold();
  __reset_parse_state();
}

// Returns to the state before a parse. PV_FAILED_NOT_READY is what parse() takes as not tried yet,
// so without it a remembered failure would outlive the bytes that caused it. The new _fill sets
// definitions claimed from now on apart from those of the former contents.
void PVBinaryImage_CUDACubin::__reset_parse_state() {
  // The spans view the map's keys: they go first.
  _map_text_span.clear();
  _ledger.let_go_of<PVKernelDef_CUDA_SASS>(_map_kernel_def_sass);
  _params.list_kernel_names.clear();
  _is_parsed = false;
  _parse_result = PV_FAILED_NOT_READY;
  _export_image_id.clear();
  _fill = new_fill();
}

void PVBinaryImage_CUDACubin::__claim(PVKernelDef_CUDA_SASS& def) {
  def.params()->cubin_image = this;
  def.set_image_fill(_fill);
}

// A text is either a range of _binary or, when own_text has bytes, a copy kept in the span. The
// pointer ends with the span or the next fill.
const uint8_t* PVBinaryImage_CUDACubin::__text_of(const __text_span_t& span) const {
  return span.own_text.empty() ? _binary.data() + span.offset : span.own_text.data();
}

// The key stays with a null definition, so the next request for this kernel makes
// __decode_kernel() build it again from its span.
void PVBinaryImage_CUDACubin::forget_kernel_def(const std::string& key) {
  if (auto kept = _map_kernel_def_sass.find(key); kept != _map_kernel_def_sass.end()) kept->second = nullptr;
}

// Decodes the kernel if needed and enters it in the ledger as held by a caller, which stops
// __undecode_kernel() from taking its instructions away. Null when the name is unknown or its text
// does not decode.
PVKernelDef* PVBinaryImage_CUDACubin::__hand_out(const std::string& name) {
  if (!__decode_kernel(name)) return nullptr;
  auto* def = static_cast<PVKernelDef_CUDA_SASS*>(_map_kernel_def_sass.at(name));
  _ledger.hand_out(def->ledger_entry(), name);
  return def;
}

pv_retval_t PVBinaryImage_CUDACubin::fill(const void* data, size_t size) {
  return pv_guarded_call(this, "copying a cubin into the image", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = PVBinaryImage::fill(data, size);
    if (retval == PV_SUCCESS) __reset_parse_state();
    return retval;
  });
}

pv_retval_t PVBinaryImage_CUDACubin::fill(const std::string& path) {
  return pv_guarded_call(this, "reading a cubin file", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    // A cubin is an ELF image no larger than a fat-binary entry may be: a foreign or huge file
    // (a sparse file of gigabytes) is refused before it is read.
    std::vector<uint8_t> bytes;
    pv_retval_t retval = PV_SUCCESS;
    const uint64_t max_bytes = PVUtilFatbin::k_max_decompressed_size;
    // The literal is split because E is a hex digit: \x7fELF in one piece would read \x7fE as one
    // escape.
    const std::string magic("\x7f" "ELF", 4);
    if (PV_CALL_FAILED(retval, PVUtilFileSystem::read_file_to_buffer(path, bytes, max_bytes, magic))) {
      if (retval == PV_FAILED_INVALID_INPUT) {
        PV_WARN_M("failed to fill binary image from file: no ELF image of at most %lu bytes: path(%s)",
                  static_cast<unsigned long>(max_bytes), path.c_str());
      } else {
        PV_WARN_M("failed to fill binary image from file: path(%s)", path.c_str());
      }
      return retval;
    }
    // The file was read into a local buffer, so a failure above leaves the old bytes and their
    // definitions in place.
    _binary.swap(bytes);
    __reset_parse_state();
    return PV_SUCCESS;
  });
}

// Finds the kernels once per fill and remembers the outcome, good or bad. Kernels may come out of
// it without a definition, or with one whose text is still undecoded; their spans are kept for
// __decode_kernel().
pv_retval_t PVBinaryImage_CUDACubin::parse() {
  return pv_guarded_call(this, "parsing the cubin", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    if (_is_parsed) return PV_SUCCESS;
    // The same bytes fail the same way: report once, answer with the remembered code after.
    if (_parse_result != PV_FAILED_NOT_READY) return _parse_result;
    pv_cubin_elf_t file;
    pv_retval_t retval = PV_SUCCESS;
    if ((retval = file.open(_binary.data(), _binary.size())) != PV_SUCCESS) {
      PV_WARN_M("failed to verify the ELF of cubin");
      return _parse_result = retval;
    }
    _params.arch_version = file.arch_version();
    if (pv_sass_find_instruction_set(_params.arch_version) == nullptr) {
      PV_WARN_M("failed to parse cubin, SM arch not supported: sm_%s", _params.arch_version.c_str());
      return _parse_result = PV_FAILED_NOT_IMPLEMENTED;
    }
    // Filled as locals first, so a failed extraction leaves the members without half a result.
    std::map<std::string, PVKernelDef*> kernels;
    pending_texts_t pending;
    _params.list_dropped_kernels.clear();
    if (PV_CALL_FAILED(retval, PVBinaryImage_CUDACubin::__extract_kernels(file, _binary.data(), _binary.size(), kernels, "",
                                                                         _params.list_dropped_kernels,
                                                                         _params.keep_undecodable_words, &pending,
                                                                         !_params.skip_line_tables))) {
      PV_WARN_M("failed to parse cubin: error(%s)", pv_retval_str(retval));
      for (auto& [name, def] : kernels) delete def;
      return _parse_result = retval;
    }
    _params.list_kernel_names.clear();
    _params.list_kernel_names.reserve(kernels.size());
    for (auto& [name, def] : kernels) {
      if (def != nullptr) __claim(*static_cast<PVKernelDef_CUDA_SASS*>(def));
      _params.list_kernel_names.push_back(name);
    }
    // Moving a std::map keeps its nodes, so the keys viewed by the spans stay at their addresses.
    // Copying it would leave the spans viewing keys of the local map, gone at return.
    _map_kernel_def_sass = std::move(kernels);
    _map_text_span = std::move(pending);
    _is_parsed = true;
    return _parse_result = PV_SUCCESS;
  });
}

pv_retval_t PVBinaryImage_CUDACubin::__parse_for_query() {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->parse())) PV_WARN("failed to parse cubin: error(%s)", pv_retval_str(retval));
  return retval;
}

pv_retval_t PVBinaryImage_CUDACubin::get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) {
  return pv_guarded_call(this, "decoding a kernel of the cubin", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    std::string key;
    pv_retval_t retval = __decoded_kernel(kernel_name, key, kernel_def);
    if (retval == PV_SUCCESS) __hand_out(key);
    return retval;
  });
}

// Gives the map key as well as the definition, since the caller may have asked by demangled name.
// A failed parse leaves kernel_def untouched; an unknown or undecodable kernel sets it to null.
pv_retval_t PVBinaryImage_CUDACubin::__decoded_kernel(const std::string& kernel_name, std::string& key,
                                                      PVKernelDef*& kernel_def) {
  if (pv_retval_t retval = __parse_for_query(); retval != PV_SUCCESS) return retval;
  kernel_def = nullptr;
  key = __find_kernel_key(kernel_name);
  // A kernel whose text does not decode is left out, as if the cubin did not hold it.
  if (key.empty() || !__decode_kernel(key)) {
    PV_WARN("failed to find kernel definition: kernel_name(%s)", kernel_name.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  kernel_def = _map_kernel_def_sass.at(key);
  return PV_SUCCESS;
}

// The name is tried first as a direct lookup; then the keys are demangled one after another, so
// foo() can find _Z3foov. If several demangle alike, the first in key order wins. Empty when
// nothing fits.
std::string PVBinaryImage_CUDACubin::__find_kernel_key(const std::string& kernel_name) const {
  if (_map_kernel_def_sass.count(kernel_name) != 0) return kernel_name;
  for (const auto& [name, def] : _map_kernel_def_sass) {
    if (demangle(name.c_str()) == kernel_name) return name;
  }
  return "";
}

// The span goes before the map entry because it views that entry's key, and the name is copied
// before both. The iterator is invalid afterwards. The name stays in list_kernel_names, where
// later queries find no entry for it and skip it.
void PVBinaryImage_CUDACubin::__drop_kernel(std::map<std::string, PVKernelDef*>::iterator kernel) {
  PV_WARN("failed to parse instructions of kernel: kernel_str(%s)", kernel->first.c_str());
  _params.list_dropped_kernels.push_back(kernel->first);
  _map_text_span.erase(kernel->first);
  delete kernel->second;
  _map_kernel_def_sass.erase(kernel);
}

// Makes sure the kernel has a decoded definition. Without a span the parse's definition is final.
// With one there are three cases: built and not pending is ready; built and pending, as with line
// rows, is decoded in place; null is built first, then decoded. A kernel that fails is dropped
// until the next fill, so kept and found must not be used after that.
bool PVBinaryImage_CUDACubin::__decode_kernel(const std::string& name) {
  auto found = _map_kernel_def_sass.find(name);
  if (found == _map_kernel_def_sass.end()) return false;
  auto span = _map_text_span.find(name);
  if (span == _map_text_span.end()) return found->second != nullptr;
  __text_span_t& kept = span->second;
  if (found->second != nullptr && !kept.pending) return true;
  // Not built yet, or built again after its holder deleted it: from what the parse kept alone.
  if (found->second == nullptr) found->second = __new_definition(name, kept).release();
  kept.pending = false;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, found->second->parse_instructions(__text_of(kept), kept.size))) {
    __drop_kernel(found);
    return false;
  }
  __check_exit_offsets(*static_cast<PVKernelDef_CUDA_SASS*>(found->second), kept.list_exit_offsets);
  // Checked once: the same bytes decode the same way when the kernel is built again.
  kept.list_exit_offsets = {};
  return true;
}

// Builds an undecoded definition and attaches the line rows the parse kept. Rows that cannot be
// set cost a warning, not the kernel.
std::unique_ptr<PVKernelDef_CUDA_SASS> PVBinaryImage_CUDACubin::__new_definition(const std::string& name,
                                                                                 const __text_span_t& span) {
  std::unique_ptr<PVKernelDef_CUDA_SASS> def = __new_definition(name, _params.arch_version, span.source);
  pv_retval_t retval = PV_SUCCESS;
  if (span.sass_rows.has_value() &&
      PV_CALL_FAILED(retval, def->set_debug_info(span.sass_rows->map_address_to_line(),
                                                 span.sass_rows->map_line_is_stmt()))) {
    PV_WARN("failed to set debug info for kernel %s: retval(%d)", name.c_str(), retval);
  }
  if (span.ptx_rows.has_value() &&
      PV_CALL_FAILED(retval, def->set_ptx_debug_info(span.ptx_rows->map_address_to_line(),
                                                     span.ptx_rows->map_line_is_stmt()))) {
    PV_WARN("failed to set PTX debug info for kernel %s: retval(%d)", name.c_str(), retval);
  }
  __claim(*def);
  return def;
}

// Null counts as undecoded too, since a definition deleted by its holder has pending false.
bool PVBinaryImage_CUDACubin::__is_undecoded(const std::string& name) const {
  auto span = _map_text_span.find(name);
  auto found = _map_kernel_def_sass.find(name);
  return span != _map_text_span.end() && found != _map_kernel_def_sass.end() &&
         (span->second.pending || found->second == nullptr);
}

// Takes back the decoded state of a kernel that can be decoded again. A kernel in a caller's hands
// is left alone, as its instructions may be in use; so is one without a span, which could not be
// restored.
void PVBinaryImage_CUDACubin::__undecode_kernel(const std::string& name) {
  auto span = _map_text_span.find(name);
  auto found = _map_kernel_def_sass.find(name);
  if (span == _map_text_span.end() || found == _map_kernel_def_sass.end() || found->second == nullptr ||
      static_cast<PVKernelDef_CUDA_SASS*>(found->second)->ledger_entry().is_handed_out()) {
    return;
  }
  if (!span->second.sass_rows.has_value() && !span->second.ptx_rows.has_value()) {
    // Built again when it is next needed.
    delete found->second;
    found->second = nullptr;
  } else {
    // Kept built, its line maps made once, as the parse keeps a kernel with rows.
    static_cast<PVKernelDef_CUDA_SASS*>(found->second)->forget_decoded();
  }
  span->second.pending = true;
}

// Made once from the architecture and a hash over all bytes, and emptied by a reset. The
// architecture is set by parse(), so the id belongs after a parse. The underscore keeps a finished
// id from being empty, the mark for not made yet.
const std::string& PVBinaryImage_CUDACubin::__export_image_id() {
  if (_export_image_id.empty()) {
    _export_image_id =
        _params.arch_version + "_" +
        PVUtilString::hash<16>(std::string(reinterpret_cast<const char*>(_binary.data()), _binary.size()));
  }
  return _export_image_id;
}

// Goes over the words straight from the stored text, without building a definition, and works the
// same whether the kernel is decoded or not.
pv_retval_t PVBinaryImage_CUDACubin::walk_kernel_words(const std::string& kernel_name,
                                                       const pv_sass_word_walk_t& walk) {
  return pv_guarded_call(this, "decoding a kernel's words", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = __parse_for_query();
    if (retval != PV_SUCCESS) return retval;
    const std::string key = __find_kernel_key(kernel_name);
    auto found = _map_kernel_def_sass.find(key);
    const uint8_t* text = nullptr;
    uint64_t size = 0;
    if (auto span = _map_text_span.find(key); span != _map_text_span.end() && found != _map_kernel_def_sass.end()) {
      text = __text_of(span->second);
      size = span->second.size;
    } else {
      PV_WARN("failed to find kernel definition: kernel_name(%s)", kernel_name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    if (PV_CALL_FAILED(retval, PVKernelDef_CUDA_SASS::walk_words(_params.arch_version, text, size,
                                                                  _params.keep_undecodable_words, walk))) {
      // Text still waiting to be decoded drops the kernel when it fails, as __decode_kernel()
      // would. Once decoded, the kernel stays and just the error is returned.
      if (auto span = _map_text_span.find(key); span != _map_text_span.end() && span->second.pending) {
        __drop_kernel(found);
      }
      return retval;
    }
    return PV_SUCCESS;
  });
}

// Works on the bytes directly, without parse() or its maps. The definition is entered neither in
// the map nor in the ledger, so the caller has to delete it; yet it points to this image through
// __claim().
pv_retval_t PVBinaryImage_CUDACubin::extract_kerneldef_from_byte_sequence(std::string mangled_prototype,
                                                                          PVKernelDef*& kernel_def) {
  return pv_guarded_call(this, "extracting a kernel from the cubin", [&]() -> pv_retval_t {
    std::map<std::string, PVKernelDef*> kernels;
    pv_retval_t retval = PV_SUCCESS;
    if (mangled_prototype.empty()) {
      PV_WARN("failed to extract kerneldef from cubin: error(%s), mangled_prototype: %s",
              pv_retval_str(PV_FAILED_INVALID_INPUT), "");
      return PV_FAILED_INVALID_INPUT;
    }
    if (PV_CALL_FAILED(retval, PVBinaryImage_CUDACubin::__extract_kerneldef_from_byte_sequence(
                                   _binary.data(), _binary.size(), kernels, mangled_prototype))) {
      PV_WARN("failed to extract kerneldef from cubin: error(%s), mangled_prototype: %s", pv_retval_str(retval),
              mangled_prototype.c_str());
      return retval;
    }
    auto found = kernels.find(mangled_prototype);
    if (found == kernels.end()) {
      PV_WARN("failed to extract kerneldef from cubin: error(%s), mangled_prototype: %s",
              pv_retval_str(PV_FAILED_NOT_EXIST), mangled_prototype.c_str());
      for (auto& [name, def] : kernels) delete def;
      return PV_FAILED_NOT_EXIST;
    }
    __claim(*static_cast<PVKernelDef_CUDA_SASS*>(found->second));
    kernel_def = found->second;
    return PV_SUCCESS;
  });
}

pv_retval_t PVBinaryImage_CUDACubin::get_arch_version_from_byte_sequence(std::string& arch_version) {
  pv_cubin_elf_t file;
  if (pv_retval_t retval = file.open(_binary.data(), _binary.size()); retval != PV_SUCCESS) {
    PV_WARN("failed to verify the ELF of cubin");
    return retval;
  }
  arch_version = file.arch_version();
  return PV_SUCCESS;
}

std::map<std::string, PVKernelDef*> PVBinaryImage_CUDACubin::get_map_kernel_def() {
  return pv_guarded_call(this, "decoding the kernels of the cubin", [&]() -> std::map<std::string, PVKernelDef*> {
    const auto held = _ledger.hold();
    __parse_for_query();
    std::map<std::string, PVKernelDef*> handed_out;
    for (const std::string& name : _params.list_kernel_names) {
      // The names were listed in map order, so an insertion belongs at the end and the hint spares
      // the search. Kernels that do not decode are absent from the result.
      if (PVKernelDef* def = __hand_out(name); def != nullptr) handed_out.emplace_hint(handed_out.end(), name, def);
    }
    return handed_out;
  });
}

// Copies the bytes and, if this image was parsed, parses them again, so the two images share no
// definitions. An unparsed image gives an unparsed clone. Null when that parse fails.
PVBinaryImageExt_CUDACubin* PVBinaryImage_CUDACubin::clone() const {
  return pv_guarded_call(this, "copying the cubin image", [&]() -> PVBinaryImageExt_CUDACubin* {
    auto cloned = std::make_unique<PVBinaryImage_CUDACubin>();
    cloned->PVBinaryImage::fill(_binary.data(), _binary.size());
    if (!_is_parsed) return cloned.release();
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, cloned->parse())) {
      PV_WARN_M("failed to clone CUBIN binary image: failed to parse");
      return nullptr;
    }
    return cloned.release();
  });
}

// Looked up by the architecture the last parse stored; null when no instruction set exists for it.
PVSchedulingModel_SASS* PVBinaryImage_CUDACubin::get_scheduling_model() {
  PVInstructionSet_SASS* set = pv_sass_find_instruction_set(_params.arch_version);
  return set != nullptr ? set->scheduling_model : nullptr;
}

pv_retval_t PVBinaryImage_CUDACubin::__extract_arch_version_from_elf_hdr_flag(uint32_t flags,
                                                                               std::string& arch_version) {
  pv_arch_version_from_elf_flags(flags, arch_version);
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDACubin::__refine_kernel_mangled_name(std::string mangled_prototype,
                                                                   std::string& kernel_subname) {
  return pv_cubin_kernel_subname(mangled_prototype, kernel_subname);
}

pv_retval_t PVBinaryImage_CUDACubin::__get_kernel_nv_info_section_name(std::string mangled_prototype,
                                                                        std::string& section_name) {
  return __kernel_section_name(".nv.info.", mangled_prototype, section_name);
}

pv_retval_t PVBinaryImage_CUDACubin::__get_kernel_text_section_name(std::string mangled_prototype,
                                                                     std::string& section_name) {
  return __kernel_section_name(".text.", mangled_prototype, section_name);
}

// The kernel's subname is put after the prefix: .text. and _Z3foov give .text._Z3foov. On failure
// section_name is left as it was.
pv_retval_t PVBinaryImage_CUDACubin::__kernel_section_name(const char* prefix, const std::string& mangled_prototype,
                                                           std::string& section_name) {
  std::string subname;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVBinaryImage_CUDACubin::__refine_kernel_mangled_name(mangled_prototype, subname))) {
    PV_WARN("failed to refine kernel mangled name: mangled_prototype(%s)", mangled_prototype.c_str());
    return retval;
  }
  section_name = prefix + subname;
  return PV_SUCCESS;
}
