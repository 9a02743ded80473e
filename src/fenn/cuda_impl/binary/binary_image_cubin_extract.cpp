/*
 * Turns the bytes of a cubin into kernel definitions, keyed by mangled name in the caller's map.
 * The ELF is opened, its architecture checked, and its kernel records and line tables read; then
 * each kernel is decoded at once or, when the caller passes a pending list, left for later. A
 * deferred kernel gets a null map entry, or an undecoded definition if it has line rows, and its
 * span in the pending list keeps what a later build needs. A failure of the whole file is
 * returned, while a kernel whose text does not decode is only reported and dropped.
 */
#include <cstdint>
#include <memory>

#include "common/base/report.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set_registry.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

// Fills in what a definition takes from the kernel's attributes and sections, leaving the text
// undecoded. It copies from source and does not consume it, so the same span can serve again:
// __current_kernel_difference builds a second definition this way to compare with a held one.
std::unique_ptr<PVKernelDef_CUDA_SASS> PVBinaryImage_CUDACubin::__new_definition(const std::string& name,
                                                                                 const std::string& arch,
                                                                                 const __kernel_source_t& source) {
  auto def = std::make_unique<PVKernelDef_CUDA_SASS>();
  def->params()->arch_version = arch;
  def->params()->keep_undecodable_words = source.keep_undecodable_words;
  def->mangled_prototype = name;
  def->nb_reg_per_thread = source.nb_reg_per_thread;
  const pv_cubin_kernel_attributes& attributes = source.attributes;
  def->list_param_sizes_reversed = attributes.list_param_sizes_reversed;
  def->list_param_offsets_reversed = attributes.list_param_offsets_reversed;
  def->cbank_param_size = attributes.cbank_param_size;
  def->param_cbank_offset = attributes.param_cbank_offset;
  def->param_cbank_size = attributes.param_cbank_size;
  def->param_cbank_section_index = source.param_cbank_section_index;
  def->param_cbank_space_id = source.param_cbank_space_id;
  def->param_cbank = attributes.param_cbank;
  def->param_space_index = attributes.param_space_index;
  def->list_jump_table_bank = source.list_jump_table_bank;
  for (const pv_cubin_indirect_branch& branch : attributes.list_indirect_branches) {
    // A BRX listed twice may go wherever either record says.
    std::vector<uint64_t>& targets = def->map_indirect_branch_targets[branch.pc];
    // Targets are appended without removing duplicates: records {0x80} and {0x80, 0xc0} for one pc
    // give {0x80, 0x80, 0xc0}.
    targets.insert(targets.end(), branch.list_targets.begin(), branch.list_targets.end());
  }
  return def;
}

// Needs a definition whose text has been decoded, since it looks the offsets up in
// map_pc_instruction. A mismatch only warns; neither the definition nor the result of the parse
// changes.
void PVBinaryImage_CUDACubin::__check_exit_offsets(const PVKernelDef_CUDA_SASS& def,
                                                   const std::vector<uint32_t>& list_exit_offsets) {
  for (uint32_t offset : list_exit_offsets) {
    auto found = def.map_pc_instruction.find(offset);
    const PVInstruction* instruction = found != def.map_pc_instruction.end() ? found->second : nullptr;
    if (instruction != nullptr && pv_sass_transfer_of(instruction) == pv_sass_transfer_t::exit) continue;
    const std::string held =
        instruction == nullptr ? std::string("no instruction that decodes") : instruction->get_def()->name;
    PV_WARN("kernel %s: its attributes list an EXIT at %#x, where the code holds %s; the graph follows the code",
            def.mangled_prototype.c_str(), offset, held.c_str());
  }
}

// The names of dropped kernels end with this call, so a kernel that does not decode shows only as
// a warning and a missing map entry, with PV_SUCCESS returned.
pv_retval_t PVBinaryImage_CUDACubin::__extract_kerneldef_from_byte_sequence(
    const uint8_t* bytes, size_t size, std::map<std::string, PVKernelDef*>& map_kernel_def,
    std::string mangled_prototype) {
  std::vector<std::string> dropped;
  return __extract_kernels(bytes, size, map_kernel_def, mangled_prototype, dropped);
}

pv_retval_t PVBinaryImage_CUDACubin::__extract_kernels(const uint8_t* bytes, size_t size,
                                                       std::map<std::string, PVKernelDef*>& map_kernel_def,
                                                       const std::string& mangled_prototype,
                                                       std::vector<std::string>& dropped,
                                                       bool keep_undecodable_words, pending_texts_t* pending,
                                                       bool read_line_tables) {
  pv_cubin_elf_t file;
  pv_retval_t retval = PV_SUCCESS;
  if ((retval = file.open(bytes, size)) != PV_SUCCESS) {
    PV_WARN("failed to verify the ELF of cubin");
    return retval;
  }
  return __extract_kernels(file, bytes, size, map_kernel_def, mangled_prototype, dropped, keep_undecodable_words,
                           pending, read_line_tables);
}

// The bytes must be the ones the file was opened on, because text offsets are computed against
// them. Definitions put into the map are raw pointers that the map's holder has to delete.
pv_retval_t PVBinaryImage_CUDACubin::__extract_kernels(const pv_cubin_elf_t& file, const uint8_t* bytes, size_t size,
                                                       std::map<std::string, PVKernelDef*>& map_kernel_def,
                                                       const std::string& mangled_prototype,
                                                       std::vector<std::string>& dropped,
                                                       bool keep_undecodable_words, pending_texts_t* pending,
                                                       bool read_line_tables) {
  pv_retval_t retval = PV_SUCCESS;
  const std::string& arch = file.arch_version();
  // Checked before any kernel is read, so an unsupported architecture leaves the map and the
  // pending list untouched.
  if (pv_sass_find_instruction_set(arch) == nullptr) {
    PV_WARN("failed to parse cubin, SM arch not supported: sm_%s", arch.c_str());
    return PV_FAILED_NOT_IMPLEMENTED;
  }
  std::vector<pv_cubin_kernel_record> kernels;
  if ((retval = pv_read_cubin_kernels(file, mangled_prototype, kernels, &dropped)) != PV_SUCCESS) return retval;
  std::map<std::string, pv_cubin_line_rows> sass_rows;
  std::map<std::string, pv_cubin_line_rows> ptx_rows;
  // Only the rows of the kernels extracted, within their texts: a row past its kernel's code
  // describes nothing of it, and a table may hold far more of them than the file has code.
  pv_line_table_texts texts;
  for (const pv_cubin_kernel_record& kernel : kernels) texts.emplace(kernel.name, kernel.text_size);
  // Without line tables both row maps stay empty, the lookups below miss, and no kernel is built
  // early on their account.
  if (read_line_tables && (retval = pv_read_cubin_line_tables(file, sass_rows, ptx_rows, &texts)) != PV_SUCCESS) {
    return retval;
  }

  for (pv_cubin_kernel_record& kernel : kernels) {
    // A name already in the map keeps its entry, even a null one, and its span in the pending list
    // is not replaced.
    if (map_kernel_def.count(kernel.name) != 0) continue;
    // The text stays where it is until the kernel is wanted; libelf hands out the bytes of a
    // section in place, and a copy made on conversion would not outlive the ELF handle.
    const auto first = reinterpret_cast<uintptr_t>(bytes);
    const auto text = reinterpret_cast<uintptr_t>(kernel.text);
    // Compared as integers, since the text may lie in another buffer, and by subtraction, so that
    // no sum can overflow. With bytes at 0x1000 and size 0x400, a text at 0x1300 of 0x100 bytes is
    // in place (0x100 <= 0x400 - 0x300); one of 0x110 bytes is not.
    const bool in_place = kernel.text_size == 0 || (text >= first && text - first <= size &&
                                                    kernel.text_size <= size - (text - first));
    const bool defer = pending != nullptr && in_place;
    __text_span_t span;
    span.offset = kernel.text_size == 0 || !in_place ? 0 : text - first;
    span.size = kernel.text_size;
    // No definition is built from the EXIT offsets: they wait beside the text, to be compared
    // with the code when it is decoded.
    span.list_exit_offsets = std::move(kernel.attributes.list_exit_offsets);
    // A moved-from vector has no guaranteed content, so it is emptied before the attributes move
    // into span.source.
    kernel.attributes.list_exit_offsets = {};
    // From here on the record's attributes and jump table bank are gone; a definition has to be
    // built from span.source.
    span.source = {kernel.nb_reg_per_thread, kernel.param_cbank_section_index, kernel.param_cbank_space_id,
                   keep_undecodable_words, std::move(kernel.attributes), std::move(kernel.list_jump_table_bank)};
    auto sass = sass_rows.find(kernel.name);
    auto ptx = ptx_rows.find(kernel.name);
    // A kernel with line rows is built now, so that what its rows report is reported by the
    // parse; the rest wait until they are wanted.
    std::unique_ptr<PVKernelDef_CUDA_SASS> def;
    // Three cases: a kernel that cannot wait is built and decoded, one that can wait but has line
    // rows is built without decoding, and any other leaves def null.
    if (!defer || sass != sass_rows.end() || ptx != ptx_rows.end()) {
      def = __new_definition(kernel.name, arch, span.source);
      if (!defer) {
        if (PV_CALL_FAILED(retval, def->parse_instructions(kernel.text, kernel.text_size))) {
          PV_WARN("failed to parse instructions of kernel: kernel_str(%s)", kernel.name.c_str());
          dropped.push_back(kernel.name);
          // The definition is freed with its unique_ptr, and neither the map nor the pending list
          // gets an entry. The remaining kernels are still extracted.
          continue;
        }
        __check_exit_offsets(*def, span.list_exit_offsets);
        // Already compared, so the span carries no offsets that a later decode would report a
        // second time.
        span.list_exit_offsets = {};
      }
      // Failing to attach rows costs the kernel its line information only; it is still kept.
      if (sass != sass_rows.end() &&
          PV_CALL_FAILED(retval,
                         def->set_debug_info(sass->second.map_address_to_line(), sass->second.map_line_is_stmt()))) {
        PV_WARN("failed to set debug info for kernel %s: retval(%d)", kernel.name.c_str(), retval);
      }
      if (ptx != ptx_rows.end() &&
          PV_CALL_FAILED(retval, def->set_ptx_debug_info(ptx->second.map_address_to_line(),
                                                         ptx->second.map_line_is_stmt()))) {
        PV_WARN("failed to set PTX debug info for kernel %s: retval(%d)", kernel.name.c_str(), retval);
      }
    }
    // The count check above ensures that this inserts, so the map takes over the released pointer.
    // The name is moved into the key, which is why the code below uses kept->first.
    const auto kept = map_kernel_def.emplace(std::move(kernel.name), def.release()).first;
    if (pending == nullptr) continue;
    // Everything the definition is built from again, read from the file this once.
    span.pending = defer;
    if (!in_place) span.own_text.assign(kernel.text, kernel.text + kernel.text_size);
    // Moved only now, because set_debug_info above reads the same rows.
    if (sass != sass_rows.end()) span.sass_rows = std::move(sass->second);
    if (ptx != ptx_rows.end()) span.ptx_rows = std::move(ptx->second);
    (*pending)[kept->first] = std::move(span);
  }
  return PV_SUCCESS;
}
