#pragma once

// One PTX module held as text. It reads the module header, records the numbered body lines
// of every .entry kernel and builds one PVKernelDef_CUDA_PTX per kernel with its parameter
// list and decoded body. Everything is found with expressions and character scans over the
// text; the module is never tokenised as a whole. The image owns its text and tables, and the
// kernel definitions it has not handed out, which it deletes at its end. A definition it hands
// out (get_kerneldef_by_name, get_map_kernel_def) belongs to the receiver, who may delete it at
// any time: it then leaves the map, and the kernel is built anew from the current text when it
// is wanted again (kernel_def_ledger.h).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_ptx_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_ledger.h"

class PVKernelDef_CUDA_PTX;

class PVBinaryImage_CUDAPTX : public PVBinaryImage, public PVBinaryImageExt_CUDAPTX, private pv_kernel_def_keeper {
 public:
  PVBinaryImage_CUDAPTX();
  ~PVBinaryImage_CUDAPTX() override;
  // The line map views the image's own text: a copy would view the source's.
  PVBinaryImage_CUDAPTX(const PVBinaryImage_CUDAPTX&) = delete;
  PVBinaryImage_CUDAPTX& operator=(const PVBinaryImage_CUDAPTX&) = delete;

  // Header, line map and every kernel, once. 9 for a header without version, target or
  // address size; the code of the first kernel body that does not parse; 1 after an error
  // report when memory runs out (both parses: the memory a module takes grows with it).
  pv_retval_t parse() override;
  // A new text: the definitions of the old one are let go (kernel_def_ledger.h), its parse
  // failures forgotten, and the module is read again on the next query. A fill that fails
  // leaves the image as it was.
  pv_retval_t fill(const void* data, size_t size) override;
  pv_retval_t fill(const std::string& path) override;
  // One kernel on demand: 5 for a name not in the text, 9 for a kernel without a body. The
  // definition stays the image's.
  pv_retval_t parse(std::string kernel_name, PVKernelDef*& kernel_def);
  // Rebuilds list_kernel_prototypes and map_kernel_lines from the current text.
  pv_retval_t __build_kernel_line_map();

  pv_binary_image_ptx_params& params() override { return _params; }
  const pv_binary_image_ptx_params& params() const override { return _params; }
  pv_retval_t get_kerneldef_by_name(std::string kernel_name, PVKernelDef*& kernel_def) override;
  pv_retval_t get_list_kernel_prototypes(std::vector<std::string>& out) const override;
  std::map<std::string, PVKernelDef*> get_map_kernel_def() override;
  PVBinaryImageExt_CUDAPTX* clone() const override;
  pv_retval_t get_parse_failure(std::string kernel_name, uint64_t& line, std::string& statement) const override;
  pv_retval_t get_parse_failure(std::string kernel_name, uint64_t& line, std::string& statement,
                                std::string& reason) const override;

  pv_retval_t insert_instruction(std::string kernel_name, uint64_t pc, const std::string& ptx_code,
                                 bool before) override;
  pv_retval_t delete_instruction(std::string kernel_name, uint64_t pc) override;
  pv_retval_t allocate_register(std::string kernel_name, std::string reg_name, std::string type, std::string vec,
                                uint64_t num, int64_t scope_start, int64_t scope_end) override;
  pv_retval_t add_argument(std::string kernel_name, std::string arg_type, std::string arg_name, bool is_ptr,
                           std::string address_space, uint64_t align, uint64_t array_size) override;
  pv_retval_t set_kernel_directive(std::string kernel_name, std::string directive,
                                   std::vector<uint32_t> values) override;

  pv_retval_t jit(std::string arch, PVBinaryImageExt_CUDACubin*& binary_cuda_cubin) override;

  // Assembles the current text with ptxas for arch ("90", "90a", "-arch=sm_90", or empty for
  // the module's .target) and returns the bytes it wrote. The text and the result pass
  // through unique files of the library's private folder, removed on every path; a module
  // ptxas refuses is kept there under a unique name and reported. 9 for an architecture text
  // that names no known architecture; without an architecture or a .target, the current
  // context's (its code when there is none).
  pv_retval_t __assemble(std::string arch, std::vector<uint8_t>& cubin) const;

  // Kernel name to its body pieces: (module line, text), numbered from the line of the
  // opening brace. The texts view the text the map was built from, which the image keeps
  // until the next build: a module has a million lines, and a string each made the map
  // cost more than decoding.
  using kernel_lines_t = std::vector<std::pair<uint64_t, std::string_view>>;
  std::map<std::string, kernel_lines_t> map_kernel_lines;
  // The definitions made so far and still held, by kernel name (the host's once handed out).
  std::map<std::string, PVKernelDef_CUDA_PTX*> _map_kernel_def_ptx;

 private:
  // Where one kernel stands in the text. Every place is found in the text with its comments
  // and string literals blanked, so none lies in a comment or a .file path.
  struct __kernel_span_t {
    std::string name;
    size_t entry_pos = 0;
    size_t open_paren = 0;   // the parameter list's '(' and ')': npos when there is none
    size_t close_paren = 0;
    size_t open_brace = 0;   // npos when there is none
    size_t close_brace = 0;  // npos when the braces do not match
    uint64_t brace_line = 0;  // module line of the opening brace, set with the line map
  };
  struct __parse_failure_t {
    uint64_t line = 0;
    std::string statement;
    std::string reason;
  };

  // get_kerneldef_by_name, its reports and codes included, for the image's own operations:
  // the definition stays the image's.
  pv_retval_t __kerneldef_by_name(const std::string& kernel_name, PVKernelDef*& kernel_def);
  // Records kernel_def, kept under key, as the host's; kernel_def.
  PVKernelDef* __hand_out(const std::string& key, PVKernelDef_CUDA_PTX* kernel_def);
  // A handed-out definition is being deleted by its holder: it leaves the map, and the next map
  // request builds its kernel again.
  void forget_kernel_def(const std::string& key) override;

  pv_retval_t __parse_all();
  pv_retval_t __parse_one(const std::string& kernel_name, PVKernelDef*& kernel_def);
  pv_retval_t __read_header();
  // Warns of every kernel name that an earlier .entry of the scan already took: ptxas refuses
  // such a module, and the parse reads the first definition only.
  void __report_repeated_kernels() const;
  // Runs fill, the base's fill into an emptied _binary, and keeps the old text when it fails.
  template <typename Fill>
  pv_retval_t __refill(Fill fill);
  // The first .entry of the current text named kernel_name, with its body's opening brace;
  // a refusal, reported for the edit that action names, when there is none.
  pv_retval_t __find_kernel(const std::string& kernel_name, const char* action, __kernel_span_t& out) const;
  // Stores text and rebuilds the line map. When the rebuild fails, the old text and its map
  // come back, so text and tables never disagree; the caller reports the failure.
  pv_retval_t __commit_text(std::string text);
  // What every body edit begins with: the parse, the kernel's definition and its body lines.
  // operation names the edit in the parse failure's report.
  pv_retval_t __body_edit_start(const std::string& kernel_name, const char* operation,
                                PVKernelDef_CUDA_PTX*& kernel_def,
                                const kernel_lines_t*& entries);
  // Every kernel of the text, comments and string literals not read, with its parameter list
  // and braces: each .entry but those that declare a kernel without a body (";" where the
  // body would begin). False after a report when the entry pattern could not be searched.
  bool __scan_kernels(std::vector<__kernel_span_t>& out) const;
  void __read_params(const __kernel_span_t& span, PVKernelDef_CUDA_PTX& def) const;
  // What both parse paths begin with: the header, the line map and the kernels' spans
  // (_list_spans), read once until the text is filled again or the line map rebuilt.
  pv_retval_t __read_module();
  // Builds and parses the definition of one kernel; null after reports on failure, with the
  // code in retval (0 for a kernel skipped for its braces).
  PVKernelDef_CUDA_PTX* __make_kernel_def(const __kernel_span_t& span, const char* call_text, pv_retval_t& retval);
  std::string_view __text() const {
    return std::string_view(reinterpret_cast<const char*>(_binary.data()), _binary.size());
  }

  pv_binary_image_ptx_params _params;
  std::map<std::string, __parse_failure_t> _map_parse_failures;
  std::vector<__kernel_span_t> _list_spans;
  // Kernel name to the place in _list_spans of its first definition, built with it.
  std::unordered_map<std::string, size_t> _map_span_index;
  bool _module_read = false;
  // Kernels of a full parse whose definitions their holders deleted.
  std::set<std::string> _set_forgotten_kernels;
  // The text map_kernel_lines views after a fill replaced _binary; empty while it views
  // _binary.
  std::vector<uint8_t> _line_map_text;
  // Links the image and the definitions it handed out, which may be deleted on other threads;
  // every operation on the map holds it (kernel_def_ledger.h).
  pv_kernel_def_ledger _ledger{this};
};
