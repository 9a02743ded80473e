/*
 * Manages the lifetime of a SASS kernel definition's decoded state and gives read access to its
 * line tables. Decoded instructions are freed in one place, which both the destructor and the
 * return to the undecoded state go through. Each definition's decoded flag feeds two process-wide
 * counters, the current number and its peak, so the flag must change only through its setter. The
 * line accessors at the end pass on the base class's tables, by reference where the values are
 * plain and as copies where the base holds pointers.
 */
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

#include <atomic>

#include "common/model/instruction.h"
#include "common/util/prefetch.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"

PVKernelDefExt_CUDA_SASS::~PVKernelDefExt_CUDA_SASS() = default;

// The checked cast goes to the concrete class first, and the interface pointer follows from it.
// The two bases are separate subobjects, so their addresses can differ and a plain
// reinterpretation would not do. Null or another kind of definition gives null.
PVKernelDefExt_CUDA_SASS* PVKernelDefExt_CUDA_SASS::get_ext_ptr(PVKernelDef* def) {
  return dynamic_cast<PVKernelDef_CUDA_SASS*>(def);
}

PVKernelDef* PVKernelDefExt_CUDA_SASS::get_base_ptr(PVKernelDefExt_CUDA_SASS* ext) {
  return dynamic_cast<PVKernelDef_CUDA_SASS*>(ext);
}

namespace {

// Shared by all definitions in the process, hence atomic.
std::atomic<size_t> nb_decoded_defs{0};
std::atomic<size_t> peak_decoded_defs{0};

}  // namespace

PVKernelDef_CUDA_SASS::PVKernelDef_CUDA_SASS() = default;

PVKernelDef_CUDA_SASS::~PVKernelDef_CUDA_SASS() {
  // Out of the image's map first: until then the image may be reading it on another thread.
  _ledger_entry.leave();
  __release_instructions();
  __set_decoded(false);
}

void PVKernelDef_CUDA_SASS::__set_decoded(bool decoded) {
  // Repeating the current state is a no-op, so a definition counts at most once and the destructor
  // may clear a flag that was never set.
  if (decoded == _is_decoded) return;
  _is_decoded = decoded;
  if (!decoded) {
    --nb_decoded_defs;
    return;
  }
  const size_t count = ++nb_decoded_defs;
  size_t peak = peak_decoded_defs.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this count is stored or another thread
  // has recorded one at least as high: with count 5 and peak 3, a rival's 6 ends it.
  while (count > peak && !peak_decoded_defs.compare_exchange_weak(peak, count, std::memory_order_relaxed)) {
  }
}

size_t PVKernelDef_CUDA_SASS::nb_decoded() { return nb_decoded_defs.load(); }

size_t PVKernelDef_CUDA_SASS::peak_decoded() { return peak_decoded_defs.load(); }

// Restarts from the current count, not from 0, because definitions still decoded belong to the
// next peak as well.
void PVKernelDef_CUDA_SASS::reset_peak_decoded() { peak_decoded_defs.store(nb_decoded_defs.load()); }

void PVKernelDef_CUDA_SASS::forget_decoded() {
  __release_instructions();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(binary_bytes);
  delete cfg;
  // Nulled so that nothing later uses or deletes the freed graph.
  cfg = nullptr;
  is_register_liveness_parsed = false;
  set_general_reg_idx.clear();
  set_predicate_reg_idx.clear();
  set_uniform_general_reg_idx.clear();
  set_uniform_predicate_reg_idx.clear();
  map_trace_hints.clear();
  _params.map_pc_undecodable_word.clear();
  _decode_retval = PV_SUCCESS;
  __set_decoded(false);
}

namespace {

// How far ahead of the instruction being deleted its successors' memory is asked for: the
// object itself first, then, once it has arrived, the storage of its operand maps.
constexpr size_t kObjectsAhead = 4;
// Must stay below kObjectsAhead: finding an operand map's storage reads the object, which should
// have arrived by then. Object 6 is requested at step 2 and its maps at step 4.
constexpr size_t kMapsAhead = 2;

template <typename Map>
void prefetch_entries(const Map& map) {
  // An empty map has no first entry to take the address of.
  if (!map.empty()) pv_prefetch(&*map.begin(), map.size() * sizeof(*map.begin()));
}

}  // namespace

void PVKernelDef_CUDA_SASS::__release_instructions() {
  // A kernel's instructions are released long after they were made, from cold memory: loads
  // asked for ahead overlap with the work on the ones before.
  const size_t count = list_instructions.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + kObjectsAhead < count) pv_prefetch(list_instructions[i + kObjectsAhead], sizeof(PVInstruction_SASS));
    // This step reads through the pointer, so null is checked here; deleting a null entry needs no
    // such check.
    if (i + kMapsAhead < count && list_instructions[i + kMapsAhead] != nullptr) {
      prefetch_entries(list_instructions[i + kMapsAhead]->map_operands);
      prefetch_entries(list_instructions[i + kMapsAhead]->map_modifiers);
    }
    delete list_instructions[i];
  }
  // Emptying the list makes a second release harmless, as when the destructor runs after
  // forget_decoded().
  list_instructions.clear();
  map_pc_instruction.clear();
}

PVInstructionSet_SASS* PVKernelDef_CUDA_SASS::instruction_set() const {
  return find_instruction_set(_params.arch_version);
}

namespace {

std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> copy_line_metadata(
    const std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata*>& records) {
  std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> copy;
  for (const auto& [key, record] : records) {
    // Null records are left out, so the copy can have fewer keys than the base's table.
    if (record != nullptr) copy.emplace(key, *record);
  }
  return copy;
}

}  // namespace

// The qualified name reaches the base's data member, which this method of the same name hides. The
// reference is valid only while the definition lives.
const std::set<std::string>& PVKernelDef_CUDA_SASS::set_filepaths() const { return PVKernelDef::set_filepaths; }

const std::map<uint64_t, PVKernelDef::line_key_t>& PVKernelDef_CUDA_SASS::map_address_to_line() const {
  return PVKernelDef::map_address_to_line;
}

const std::map<PVKernelDef::line_key_t, std::vector<uint64_t>>& PVKernelDef_CUDA_SASS::map_line_to_addresses() const {
  return PVKernelDef::map_line_to_addresses;
}

// Each call builds a new map, so a caller with many lookups should keep the result; later changes
// to the base's records do not show in it.
std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> PVKernelDef_CUDA_SASS::map_line_metadata()
    const {
  return copy_line_metadata(PVKernelDef::map_line_metadata);
}

const std::set<std::string>& PVKernelDef_CUDA_SASS::set_ptx_filepaths() const {
  return PVKernelDef::set_ptx_filepaths;
}

const std::map<uint64_t, PVKernelDef::line_key_t>& PVKernelDef_CUDA_SASS::map_address_to_ptx_line() const {
  return PVKernelDef::map_address_to_ptx_line;
}

const std::map<PVKernelDef::line_key_t, std::vector<uint64_t>>& PVKernelDef_CUDA_SASS::map_ptx_line_to_addresses()
    const {
  return PVKernelDef::map_ptx_line_to_addresses;
}

// Copied by value like the source-line metadata, so the result may outlive the definition.
std::map<PVKernelDef::line_key_t, PVKernelDef::pv_dwarf_line_metadata> PVKernelDef_CUDA_SASS::map_ptx_line_metadata()
    const {
  return copy_line_metadata(PVKernelDef::map_ptx_line_metadata);
}
