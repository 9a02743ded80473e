#pragma once

// One cubin: an ELF file of SASS code for one SM architecture. Parsing (on the first query)
// reads the architecture and checks every kernel, keeping its name in the map and what its
// PVKernelDef_CUDA_SASS is built from (parameter layout, register count; a kernel with line
// tables is built at once). A kernel's definition is built and its text decoded when it is first
// handed out or worked on, so that a query about one kernel of a large cubin pays for that
// kernel alone. The image owns its bytes and its map.
// A definition it has handed out (get_kerneldef_by_name, get_map_kernel_def) belongs to the
// receiver from then on, who may delete it at any time: the definition then leaves the map, and
// the kernel is built anew when it is wanted again (kernel_def_ledger.h). The ones it never
// handed out it deletes when it drops its map (new bytes, a rewrite, its own end), so that none
// is lost. Every definition records which bytes of which image it was built from (the image's
// fill): a definition of the bytes the image holds now is instrumented against them, and one of
// earlier bytes only while the image's kernel is still the one it describes. An image is used by
// one thread at a time, while the definitions it handed out may be deleted on any.
// What a kernel's definition is built from is read from the file once per fill and kept by
// kernel, so that building a deleted kernel again costs that kernel alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/cubin_line_table.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_ledger.h"

class pv_cubin_elf_t;
class PVKernelDef_CUDA_SASS;

class PVBinaryImage_CUDACubin : public PVBinaryImage, public PVBinaryImageExt_CUDACubin, private pv_kernel_def_keeper {
 public:
  PVBinaryImage_CUDACubin();
  ~PVBinaryImage_CUDACubin() override;

  // New bytes end what was parsed from the old ones: the map is emptied (its handed-out
  // definitions stay with their holders) and the next query parses again.
  pv_retval_t fill(const void* data, size_t size) override;
  pv_retval_t fill(const std::string& path) override;
  // Once: verifies the ELF, reads the architecture (8 when no SASS set is registered for it)
  // and extracts every kernel, its text not yet decoded. A failed parse keeps no definitions and
  // is not retried by every query: the same bytes give the same code until they are refilled.
  pv_retval_t parse() override;

  pv_retval_t get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) override;
  // Walks the words of a kernel's text (by mangled, else demangled name) without decoding the
  // kernel's definition: see PVKernelDef_CUDA_SASS::walk_words, with the image's architecture
  // and keep_undecodable_words. The parse's code; 5 when no kernel of the image has that name
  // (dropped ones included); a walk that stops at a word that does not decode drops a kernel
  // that was not decoded yet, as decoding it would.
  pv_retval_t walk_kernel_words(const std::string& kernel_name, const pv_sass_word_walk_t& walk);
  pv_retval_t extract_kerneldef_from_byte_sequence(std::string mangled_prototype, PVKernelDef*& kernel_def) override;
  pv_retval_t get_arch_version_from_byte_sequence(std::string& arch_version) override;
  pv_retval_t export_parse_result(std::vector<std::string> kernel_names,
                                  std::vector<pv_cuda_cubin_parse_content_t> contents,
                                  std::string directory) override;
  std::map<std::string, PVKernelDef*> get_map_kernel_def() override;
  pv_binary_image_cubin_params* params() override { return &_params; }
  const pv_binary_image_cubin_params* params() const override { return &_params; }
  PVBinaryImageExt_CUDACubin* clone() const override;
  PVSchedulingModel_SASS* get_scheduling_model() override;
  pv_retval_t add_argument(std::string mangled_prototype, uint32_t size) override;
  pv_retval_t dynamic_instrument(PVInstrumentCxt* cxt) override;

  // The constant-bank address of each parameter of a list in ordinal order: param_base (the
  // kernel's recorded parameter offset in the bank, param_cbank_offset) plus the parameter's
  // offset, the first at start or after, each at the natural alignment of its size. Appended to
  // the output; 9 for an empty list or a size of 0.
  static pv_retval_t get_param_constant_memory_addr(std::vector<uint64_t> list_param_sizes, uint64_t start,
                                                    std::vector<uint64_t>& list_param_constant_memory_addrs,
                                                    uint64_t param_base);

  // The kernels of a cubin's bytes (only the one named mangled_prototype when it is not
  // empty) into map_kernel_def, which then owns them; an existing name is not replaced. A
  // kernel that does not decode is reported and left out. Codes of the whole file: the ELF
  // check's (9), 3 for an unreadable header, 8 for an architecture without a registered SASS
  // set, the symbol table's, 5 without ".nv.info", 9 for damaged attribute or line sections.
  static pv_retval_t __extract_kerneldef_from_byte_sequence(const uint8_t* bytes, size_t size,
                                                            std::map<std::string, PVKernelDef*>& map_kernel_def,
                                                            std::string mangled_prototype);
  // The architecture text of ELF header flags (see pv_arch_version_from_elf_flags); 0.
  static pv_retval_t __extract_arch_version_from_elf_hdr_flag(uint32_t flags, std::string& arch_version);
  static pv_retval_t __refine_kernel_mangled_name(std::string mangled_prototype, std::string& kernel_subname);
  static pv_retval_t __get_kernel_nv_info_section_name(std::string mangled_prototype, std::string& section_name);
  static pv_retval_t __get_kernel_text_section_name(std::string mangled_prototype, std::string& section_name);

 private:
  void __reset_parse_state();
  // The parse that every query begins with; after the parse's own report, a failure is
  // reported again as "failed to parse cubin", as every query reports it.
  pv_retval_t __parse_for_query();
  // prefix + the kernel's section subname (".text.", ".nv.info.").
  static pv_retval_t __kernel_section_name(const char* prefix, const std::string& mangled_prototype,
                                           std::string& section_name);
  // What a kernel's definition is built from besides its name, architecture and text.
  struct __kernel_source_t {
    uint32_t nb_reg_per_thread = 0;
    uint32_t param_cbank_section_index = 0;
    uint32_t param_cbank_space_id = 0;
    bool keep_undecodable_words = false;
    pv_cubin_kernel_attributes attributes;
    std::vector<uint8_t> list_jump_table_bank;
  };
  // Where a kernel's text lies in the image's bytes, whether it is still to be decoded, and all
  // else its definition is built from: while the map holds null for the kernel (not built yet,
  // or its holder deleted it), a query about one kernel of thousands builds one definition from
  // this alone, never from the whole file again.
  struct __text_span_t {
    size_t offset = 0;
    size_t size = 0;
    bool pending = true;
    __kernel_source_t source;
    // The EXIT offsets the kernel's attributes list, compared with the code once it is decoded.
    std::vector<uint32_t> list_exit_offsets;
    // The kernel's rows of the file's SASS and PTX line tables; a kernel with rows is built by
    // the parse, so that what they report is reported by it.
    std::optional<pv_cubin_line_rows> sass_rows;
    std::optional<pv_cubin_line_rows> ptx_rows;
    // The text, for a kernel whose text libelf handed out as a converted copy instead of in
    // place (offset and size then say nothing of the image's bytes); empty otherwise.
    std::vector<uint8_t> own_text;
  };
  // Keyed by views of the names that the map of definitions holds: an entry leaves this map
  // before its kernel leaves that one.
  using pending_texts_t = std::map<std::string_view, __text_span_t>;

  // Warns, naming the kernel and the offset, of each EXIT the attributes list where the decoded
  // code holds another instruction: the graph follows the code, so a damaged word or attribute
  // would otherwise change it without a word.
  static void __check_exit_offsets(const PVKernelDef_CUDA_SASS& def, const std::vector<uint32_t>& list_exit_offsets);
  // A new definition of the kernel, its text not decoded.
  static std::unique_ptr<PVKernelDef_CUDA_SASS> __new_definition(const std::string& name, const std::string& arch,
                                                                 const __kernel_source_t& source);
  // A new definition of the kernel kept under span, its line rows set, its text not decoded,
  // recorded as this image's of the current fill.
  std::unique_ptr<PVKernelDef_CUDA_SASS> __new_definition(const std::string& name, const __text_span_t& span);
  // Records def as built by this image from the bytes of its current fill.
  void __claim(PVKernelDef_CUDA_SASS& def);
  // The kernel's text: in the image's bytes, or the span's own copy.
  const uint8_t* __text_of(const __text_span_t& span) const;
  // The extraction, with the names of the kernels it left out added to dropped. With pending,
  // every kernel's span is recorded there, with what its definition is built from, and a kernel
  // whose text lies within bytes is not decoded; one that the file gives no line rows is not
  // built either (null in the map). Without read_line_tables no kernel gets line rows.
  static pv_retval_t __extract_kernels(const uint8_t* bytes, size_t size, std::map<std::string, PVKernelDef*>& map_kernel_def,
                                       const std::string& mangled_prototype, std::vector<std::string>& dropped,
                                       bool keep_undecodable_words = false, pending_texts_t* pending = nullptr,
                                       bool read_line_tables = true);
  // The same over the bytes already opened as file.
  static pv_retval_t __extract_kernels(const pv_cubin_elf_t& file, const uint8_t* bytes, size_t size,
                                       std::map<std::string, PVKernelDef*>& map_kernel_def,
                                       const std::string& mangled_prototype, std::vector<std::string>& dropped,
                                       bool keep_undecodable_words, pending_texts_t* pending, bool read_line_tables);
  // The key in the map of the kernel named kernel_name (mangled, else demangled); empty for none.
  std::string __find_kernel_key(const std::string& kernel_name) const;
  // Reports, deletes and leaves out of the map (naming it in list_dropped_kernels) a kernel whose
  // text does not decode.
  void __drop_kernel(std::map<std::string, PVKernelDef*>::iterator kernel);
  // Builds the definition of the kernel of the map named name if it is not built yet (or no
  // longer: its holder deleted it), from its span, and decodes its text if it is not decoded.
  // A kernel that does not decode is reported, deleted, left out of the map and named in the
  // dropped kernels of params(), and the result is false.
  bool __decode_kernel(const std::string& name);
  // The decoded definition of the kernel of the map named name, now the host's; null when it
  // does not decode.
  PVKernelDef* __hand_out(const std::string& name);
  // What get_kerneldef_by_name does, its reports and codes included, but the definition found
  // (under key) stays the image's: for the image's own operations.
  pv_retval_t __decoded_kernel(const std::string& kernel_name, std::string& key, PVKernelDef*& kernel_def);
  // A handed-out definition is being deleted by its holder: it leaves the map (the kernel stays,
  // to be built again).
  void forget_kernel_def(const std::string& key) override;
  // Whether asking for the kernel decodes it: its text was never decoded, was let go, or its
  // holder deleted its definition.
  bool __is_undecoded(const std::string& name) const;
  // Makes a kernel that the image decoded for a use of its own (never handed out) pending again,
  // its instructions and analyses let go: a definition without line rows is deleted, one with
  // them (which the parse builds) forgets its decode. A later query decodes it anew.
  void __undecode_kernel(const std::string& name);
  // Why def, a definition of this image's kernel built from earlier bytes, no longer describes
  // the kernel the image holds: its code (its instructions encoded word by word against the
  // current text), its parameter layout, or another fact that instrumenting a kernel reads from
  // its definition differs from what a fresh image of the current bytes builds; or def is
  // another image's. Empty when it describes it, so that instrumenting def writes what the
  // image's own definition would.
  std::string __current_kernel_difference(const PVKernelDef_CUDA_SASS& def) const;
  // What tells this image's export files apart from another's: its architecture and the hash of
  // its bytes, made once for the bytes.
  const std::string& __export_image_id();

  pv_binary_image_cubin_params _params;
  // The fill whose bytes the image holds: unique in the process and new with every new bytes,
  // so that an image made where a deleted one lay never takes the deleted one's definitions for
  // its own.
  uint64_t _fill = 0;
  // The fill the image was made with: fills only grow, so a definition with an older one was
  // built by another image, even a deleted one that lay at this address.
  uint64_t _first_fill = 0;
  // Links the image and the definitions it handed out, which may be deleted on other threads;
  // every operation on the map holds it (kernel_def_ledger.h).
  pv_kernel_def_ledger _ledger{this};
  // Null for a kernel whose definition is not built yet, or no longer held.
  std::map<std::string, PVKernelDef*> _map_kernel_def_sass;
  // Where the text of every kernel whose text lies within the image's bytes is, decoded (no
  // longer pending) or not: one entry a kernel, which a cubin of thousands of kernels holds once.
  pending_texts_t _map_text_span;
  // The code of the last parse of the current bytes; 4 while they were never parsed.
  pv_retval_t _parse_result = PV_FAILED_NOT_READY;
  // __export_image_id's text; empty until it is made.
  std::string _export_image_id;
};
