// JSON exports of a SASS kernel definition and its register-operation traces.

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/kernel/block_json.h"
#include "common/kernel/cfg.h"
#include "common/model/instruction.h"
#include "common/util/json_writer.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

// Fills a JSON tree through the same body as the text form; the callback does nothing because the
// tree is handed over whole, with nothing to pass on between items.
pv_retval_t PVKernelDef_CUDA_SASS::serialize_instrutions(nlohmann::json& out) const {
  return pv_guarded_call(this, "exporting the kernel's instructions", [&]() -> pv_retval_t {
    pv_json_tree_writer_t writer(out);
    return __write_instructions_json(writer, [] {});
  });
}

// The lambda is generic because pv_json_text_in_pieces supplies both the writer and the callback
// that __write_instructions_json runs after each complete instruction.
pv_retval_t PVKernelDef_CUDA_SASS::instructions_json_text(unsigned indent_step, std::string& out,
                                                          const std::function<void(std::string&)>& sink) const {
  return pv_guarded_call(this, "writing the kernel's instructions", [&]() -> pv_retval_t {
    return pv_json_text_in_pieces(indent_step, 0, out, sink, [&](auto& writer, auto after_item) {
      return __write_instructions_json(writer, after_item);
    });
  });
}

// Shared by the tree and text exports, so both keep the same keys and order. The readiness check
// comes before the first write, so a kernel without instructions or without an instruction set
// fails with no object begun.
template <class Writer, class AfterItem>
pv_retval_t PVKernelDef_CUDA_SASS::__write_instructions_json(Writer& writer, AfterItem after_item) const {
  const PVInstructionSet_SASS* set = instruction_set();
  if (list_instructions.empty() || set == nullptr) {
    PV_WARN_M("failed to export instructions, instructions not parsed");
    return PV_FAILED_NOT_READY;
  }
  writer.begin_object();
  writer.key("instructions");
  writer.begin_array();
  std::string item;
  for (size_t i = 0; i < list_instructions.size(); ++i) {
    // The pc is derived from the list position, not read from the instruction, so it holds only
    // while entry i is the kernel's i-th word. With an instruction size of 16, entry 3 gets pc 48.
    const uint64_t pc = static_cast<uint64_t>(i) * set->instruction_size;
    // Decided at compile time: the branch not taken is not instantiated, so each writer type needs
    // only the operations its own branch calls.
    if constexpr (std::is_same_v<Writer, pv_json_text_writer_t>) {
      // Written as a value of its own, from its class's fixed text where one fits it.
      writer.begin_verbatim_item();
      // Replaces the previous instruction's text but keeps the string's storage. The line break
      // and indent go in by hand because the item is passed on verbatim.
      item.assign(1, '\n');
      item.append(writer.item_indent(), ' ');
      size_t pc_at = 0;
      pv_instruction_json_text(list_instructions[i], pc, writer.indent_step(), writer.item_indent(), item, pc_at);
      writer.verbatim(item);
    } else {
      nlohmann::json instruction = list_instructions[i]->serialize();
      // Added after serialize(), so this value replaces any "pc" the instruction's own tree
      // already carries.
      instruction["pc"] = pc;
      writer.value_tree(instruction);
    }
    // Runs while the array is still open but the item is complete, so a piece of text can end
    // between two instructions and not inside one.
    after_item();
  }
  writer.end_array();
  writer.key("mangled_prototype");
  writer.value(mangled_prototype);
  writer.end_object();
  return PV_SUCCESS;
}

// Exports without dominators: the false here leaves the entry block null in __write_cfg_json.
pv_retval_t PVKernelDef_CUDA_SASS::serialize_cfg(nlohmann::json& out) const {
  return pv_guarded_call(this, "exporting the control-flow graph", [&]() -> pv_retval_t {
    pv_json_tree_writer_t writer(out);
    return __write_cfg_json(writer, false, [] {});
  });
}

// Unlike the other text exports, which start at indent 0, this one takes the starting indent from
// the caller.
pv_retval_t PVKernelDef_CUDA_SASS::cfg_json_text(bool with_dominators, unsigned indent_step, unsigned indent,
                                                 std::string& out, const std::function<void(std::string&)>& sink) const {
  return pv_guarded_call(this, "writing the control-flow graph", [&]() -> pv_retval_t {
    return pv_json_text_in_pieces(indent_step, indent, out, sink, [&](auto& writer, auto after_block) {
      return __write_cfg_json(writer, with_dominators, after_block);
    });
  });
}

template <class Writer, class AfterBlock>
pv_retval_t PVKernelDef_CUDA_SASS::__write_cfg_json(Writer& writer, bool with_dominators,
                                                    AfterBlock after_block) const {
  if (cfg == nullptr || cfg->list_basic_blocks.empty()) {
    PV_WARN_M("failed to export CFG, CFG not parsed");
    return PV_FAILED_NOT_READY;
  }
  // front() is valid because an empty list was refused above. The list may hold null blocks, and a
  // null first one gives the same null entry as with_dominators being false.
  const PVBasicBlock* entry = with_dominators ? cfg->list_basic_blocks.front() : nullptr;
  writer.begin_object();
  writer.key("blocks");
  writer.begin_array();
  for (const PVBasicBlock* block : cfg->list_basic_blocks) {
    // A null block yields neither an array element nor a callback, so a list of nothing but nulls
    // still succeeds with an empty "blocks" array.
    if (block == nullptr) continue;
    pv_write_block_json(writer, *block, entry);
    after_block();
  }
  writer.end_array();
  writer.key("mangled_prototype");
  writer.value(mangled_prototype);
  writer.end_object();
  return PV_SUCCESS;
}

namespace {

// Calls list(operand) for each operand of the instruction's class set, in an order that does
// not change from run to run (the set's own is by address): the operands by name, each followed
// by the members of a composite operand (a memory address, a constant-bank index, a descriptor
// and the registers its range covers) in list order; then any operand of the set that neither
// holds, by register id. visited is scratch room that the caller keeps from one instruction to
// the next.
template <class List>
void visit_class_operands(const PVInstruction& instruction, const PVInstruction::register_operands_t& set,
                          std::vector<const PVOperand*>& visited, List&& list) {
  visited.clear();
  // Decoding files each operand object once, in the instruction's operands or in one list.
  auto visit = [&](PVOperand* operand) {
    // Filters by the requested register class: an instruction's operands and composite members may
    // belong to other classes, and those must not be listed.
    if (operand == nullptr || set.count(operand) == 0) return;
    visited.push_back(operand);
    list(*operand);
  };
  for (const auto& [name, operand] : instruction.map_operands) {
    if (operand == nullptr) continue;
    // The composite is offered before its members, and its members are examined even when it is
    // not in the set itself.
    visit(operand);
    const PVOperandDef* def = operand->get_def();
    if (def == nullptr) continue;
    const pv_sass_type_info_t info = pv_sass_type_info(def->type);
    if (info.type_class != pv_sass_type_class_t::compound) continue;
    const auto* composite = dynamic_cast<const PVOperand_SASS*>(operand);
    if (composite == nullptr) continue;
    for (uint8_t l = 0; l < info.nb_lists; ++l) {
      for (PVOperand_SASS* member : composite->*pv_sass_sublists[info.lists[l]].operand_list) visit(member);
    }
  }
  // Equal sizes mean the whole set was reached, which spares the sort and search below. This
  // relies on each operand object being visited once; a repeat would inflate the count and could
  // hide an operand not yet listed.
  if (visited.size() == set.size()) return;
  // Sorting by address serves only the binary search; these operands have already been listed, so
  // their reported order is unaffected.
  std::sort(visited.begin(), visited.end());
  std::vector<const PVOperand*> rest;
  for (PVOperand* operand : set) {
    if (operand != nullptr && !std::binary_search(visited.begin(), visited.end(), operand)) rest.push_back(operand);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const PVOperand* a, const PVOperand* b) { return a->value.u64 < b->value.u64; });
  for (const PVOperand* operand : rest) list(*operand);
}

}  // namespace

// Appends to out without clearing it, so a caller wanting one kernel's trace passes an empty map.
// Instructions are walked in list order, so the accesses added under one register have ascending
// pcs.
pv_retval_t PVKernelDef_CUDA_SASS::get_register_op_trace(std::string reg_type, register_op_trace_t& out) const {
  return pv_guarded_call(this, "tracing register operations", [&]() -> pv_retval_t {
    if (pv_sass_register_class(reg_type) == nullptr) {
      PV_WARN_M("failed to export register trace, invalid register type: reg_type(%s)", reg_type.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    const PVInstructionSet_SASS* set = instruction_set();
    if (set == nullptr) return PV_SUCCESS;  // nothing decoded without a set
    std::vector<const PVOperand*> visited;
    for (size_t i = 0; i < list_instructions.size(); ++i) {
      const PVInstruction* instruction = list_instructions[i];
      auto it = instruction->map_register_operands.find(reg_type);
      if (it == instruction->map_register_operands.end()) continue;
      const uint64_t pc = static_cast<uint64_t>(i) * set->instruction_size;
      visit_class_operands(*instruction, it->second, visited, [&](const PVOperand& operand) {
        // The value supplies the map key and the definition supplies the optype, so an operand
        // lacking either cannot be recorded.
        if (!operand.has_value || operand.get_def() == nullptr) return;
        // One entry per operand, not per instruction: if entry 2 of a kernel with 16-byte
        // instructions names register 5 in two operands, key 5 gains two records, both with pc 32.
        out[operand.value.u64].emplace_back(pc, operand.get_def()->optype);
      });
    }
    return PV_SUCCESS;
  });
}

pv_retval_t PVKernelDef_CUDA_SASS::serialize_register_op_trace(std::string reg_type, nlohmann::json& out) const {
  return pv_guarded_call(this, "exporting register operations", [&]() -> pv_retval_t {
    pv_json_tree_writer_t writer(out);
    return __write_register_op_trace_json(reg_type, writer, [] {});
  });
}

pv_retval_t PVKernelDef_CUDA_SASS::register_op_trace_json_text(const std::string& reg_type, unsigned indent_step,
                                                               std::string& out,
                                                               const std::function<void(std::string&)>& sink) const {
  return pv_guarded_call(this, "writing register operations", [&]() -> pv_retval_t {
    return pv_json_text_in_pieces(indent_step, 0, out, sink, [&](auto& writer, auto after_item) {
      return __write_register_op_trace_json(reg_type, writer, after_item);
    });
  });
}

// Collects the whole trace before beginning the object, so an invalid register type returns its
// error with nothing written. An empty trace still gives an object holding just
// "mangled_prototype".
template <class Writer, class AfterItem>
pv_retval_t PVKernelDef_CUDA_SASS::__write_register_op_trace_json(const std::string& reg_type, Writer& writer,
                                                                  AfterItem after_item) const {
  register_op_trace_t reg_trace;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, this->get_register_op_trace(reg_type, reg_trace))) return retval;
  // The registers' ids are the object's keys, which go in the order of their texts ("10" before
  // "9"), all before "mangled_prototype".
  std::vector<std::pair<std::string, const std::vector<std::pair<uint64_t, std::string>>*>> registers;
  registers.reserve(reg_trace.size());
  // Stores pointers into reg_trace instead of copying the access lists; reg_trace must stay
  // unmodified until the loop below has finished.
  for (const auto& [reg, accesses] : reg_trace) registers.emplace_back(std::to_string(reg), &accesses);
  std::sort(registers.begin(), registers.end());
  writer.begin_object();
  for (const auto& [key, accesses] : registers) {
    writer.key(key);
    writer.begin_array();
    for (const auto& [pc, optype] : *accesses) {
      writer.begin_object();
      writer.key("optype");
      writer.value(optype);
      writer.key("pc");
      writer.value(pc);
      writer.end_object();
    }
    writer.end_array();
    // Called once per register, so all the accesses of one register stay in the same piece however
    // many there are.
    after_item();
  }
  writer.key("mangled_prototype");
  writer.value(mangled_prototype);
  writer.end_object();
  return PV_SUCCESS;
}
