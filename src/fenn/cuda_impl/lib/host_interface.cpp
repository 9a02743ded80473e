/*
 * Adapts the library's internals to the plain function pointers that a host reaches through one
 * exported C symbol. The wrappers in the unnamed namespace exist where an internal call has
 * another shape than its table entry: they narrow a result, convert an interface pointer to its
 * implementation, or drop an output the entry has no room for. The exported function gathers them,
 * together with direct addresses of library functions and small lambdas, in one constant table. A
 * host asks for that table first and then calls through its entries, passing back the objects that
 * the create entries gave it.
 */
#include "fenn/cuda_impl/lib/host_interface.h"

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/base/report_capture.h"
#include "common/base/terminal_text.h"
#include "common/binary/binary_image.h"
#include "common/util/json_writer.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/binary/fatbin_sections.h"
#include "fenn/cuda_impl/driver/cuda_api.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/instrumentation_sass/taken_registers.h"
#include "fenn/cuda_impl/kernel/kernel_cuda_ext.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"

namespace {

pv_retval_t find_fatbin_sections(const uint8_t* file, size_t size, std::vector<pv_binary_image_fatbin_span>& sections) {
  return pv_guarded_call("finding the fat-binary sections",
                         [&]() -> pv_retval_t { return pv_find_fatbin_sections(file, size, sections); });
}

// Narrows the full search to its first hit, in section header order. front() relies on success
// meaning at least one section, since a file without any gives an error code; on failure section
// keeps what the caller had in it.
pv_retval_t find_fatbin_section(const uint8_t* file, size_t size, pv_binary_image_fatbin_span& section) {
  std::vector<pv_binary_image_fatbin_span> sections;
  const pv_retval_t retval = find_fatbin_sections(file, size, sections);
  if (retval == PV_SUCCESS) section = sections.front();
  return retval;
}

// The definition numbers lines within the kernel's body; the image knows where each body line
// lies in the module. The kernel's lines are looked up once for all its statements.
void ptx_statement_lines(PVBinaryImageExt_CUDAPTX* image, const std::string& kernel, PVKernelDef* def,
                         std::vector<uint64_t>& lines) {
  // Sized and zeroed before any early return, so a caller's old contents never survive: an unknown
  // kernel or a definition that is not PTX yields zeros, and a null definition an empty list.
  lines.assign(def != nullptr ? def->list_instructions.size() : 0, 0);
  PVKernelDef_CUDA_PTX* ptx = PVKernelDefExt_CUDA_PTX::get_base_ptr(PVKernelDefExt_CUDA_PTX::get_ext_ptr(def));
  if (image == nullptr || ptx == nullptr) return;
  const auto& module_lines = static_cast<PVBinaryImage_CUDAPTX*>(image)->map_kernel_lines;
  auto body = module_lines.find(kernel);
  if (body == module_lines.end()) return;
  for (const auto& [pc, local_lines] : ptx->map_pc_to_lines) {
    // The pc serves as index into lines, so one past the instruction list is skipped rather than
    // written out of bounds.
    if (pc >= lines.size() || local_lines.empty()) continue;
    // A statement may span several lines; the first one recorded stands for it.
    const uint64_t local = local_lines.front();
    if (local != 0 && local <= body->second.size()) lines[pc] = body->second[local - 1].first;
  }
}

void json_text(const nlohmann::json& value, unsigned indent_step, unsigned indent, std::string& out) {
  pv_json_text_writer_t writer(out, indent_step, indent);
  writer.value_tree(value);
}

void instruction_json_text(PVInstruction* instruction, uint64_t pc, unsigned indent_step, unsigned indent,
                           std::string& out) {
  // Where the pc's digits begin is discarded here, because this entry's type has no place for it;
  // the later entry instruction_json_text_at hands it out.
  size_t pc_at = 0;
  pv_instruction_json_text(instruction, pc, indent_step, indent, out, pc_at);
}

bool instruction_json_pack(PVInstruction* instruction, unsigned indent_step, unsigned indent, std::string& out) {
  PVInstructionExt_SASS* sass = PVInstructionExt_SASS::get_ext_ptr(instruction);
  // False leaves out untouched, which tells the host to fall back on instruction_json_text.
  if (sass == nullptr) return false;
  const PVInstruction_SASS& base = *sass->get_base_ptr();
  const PVInstructionDef_SASS* def = base.get_def_sass();
  return def != nullptr && def->json_forms.pack(base, indent, indent_step, out);
}

pv_retval_t cfg_json_text(PVKernelDef* def, bool with_dominators, unsigned indent_step, unsigned indent,
                          std::string& out, const std::function<void(std::string&)>& sink) {
  PVKernelDefExt_CUDA_SASS* sass = PVKernelDefExt_CUDA_SASS::get_ext_ptr(def);
  // Must precede the cast below, which checks nothing at run time: only a SASS definition gets
  // past this point.
  if (sass == nullptr) return PV_FAILED_NOT_IMPLEMENTED;
  return static_cast<const PVKernelDef_CUDA_SASS*>(sass)->cfg_json_text(with_dominators, indent_step, indent, out, sink);
}

pv_retval_t walk_kernel_words(PVBinaryImageExt_CUDACubin* image, const std::string& kernel,
                              const pv_sass_word_walk_t& walk) {
  // A dynamic_cast of null gives null, so this one test covers both a null image and one of
  // another implementation.
  auto* cubin = dynamic_cast<PVBinaryImage_CUDACubin*>(image);
  if (cubin == nullptr) return PV_FAILED_INVALID_INPUT;
  return cubin->walk_kernel_words(kernel, walk);
}

std::string replace_invalid_utf8(const std::string& text) { return PVUtilString::replace_invalid_utf8(text); }

}  // namespace

extern "C" const pv_host_interface_t* pv_host_interface_table() {
  // The initialisers are positional and must follow the struct's field order exactly. The compiler
  // catches a swap only when the types differ: __pv_instruction_set_load_failure and
  // replace_invalid_utf8 have the same signature and would trade places silently. The lambdas
  // capture nothing, which is what lets them convert to function pointers.
  static const pv_host_interface_t table = {
      sizeof(pv_host_interface_t),
      &PVBinaryImageExt_CUDACubin::create,
      [](PVBinaryImageExt_CUDACubin* image) { return image->get_base_ptr(); },
      &PVBinaryImageExt_CUDACubin::get_ext_ptr,
      &PVBinaryImageExt_CUDAFatbin::create,
      [](PVBinaryImageExt_CUDAFatbin* image) { return image->get_base_ptr(); },
      &PVBinaryImageExt_CUDAFatbin::list_fatbins,
      &find_fatbin_section,
      &PVBinaryImageExt_CUDAPTX::create,
      [](PVBinaryImageExt_CUDAPTX* image) { return image->get_base_ptr(); },
      &PVKernelDefExt_CUDA_PTX::get_ext_ptr,
      &PVKernelDefExt_CUDA_PTX::get_base_ptr,
      &ptx_statement_lines,
      &PVKernelDef_CUDA_SASS::get_instruction_set_map,
      &pv_report_set_max_level,
      &PVKernelDefExt_CUDA_SASS::get_ext_ptr,
      &PVKernelExt_CUDA::create,
      [](PVKernelExt_CUDA* kernel) { return kernel->get_base_ptr(); },
      &PVInstrumentCxtFactory::instance,
      &PVCudaApi::install,
      &__pv_instruction_set_load_failure,
      [](PVBinaryImage* image, const std::string& path) { return image->__dump_checked(path); },
      &json_text,
      &instruction_json_text,
      &instruction_json_pack,
      &pv_sass_instruction_json_forms_t::unpacked_room,
      &pv_sass_instruction_json_forms_t::unpack,
      &cfg_json_text,
      &walk_kernel_words,
      &replace_invalid_utf8,
      &demangle,
      &pv_instruction_json_text,
      [](std::string_view text) { return pv_terminal_text(text); },
      [](const PVInstrumentCxt* cxt, const std::string& reg_class, std::set<uint64_t>& out) {
        // Cleared before the null test, so a null context yields an empty set instead of the
        // registers of an earlier call.
        out.clear();
        if (cxt != nullptr) pv_instrument_taken_registers(*cxt, reg_class, out);
      },
      &find_fatbin_sections,
      &pv_report_capture_first,
  };
  // The table is a function-local static, built on the first call, so the host may keep the
  // pointer as long as the library stays loaded and must not free it.
  return &table;
}
