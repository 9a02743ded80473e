// Decoding a kernel's text: words to instructions, register operands to classes (with every
// register a wide operand covers), matrix accumulator ranges, and trace-hint markers.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/memory/pointer_memo.h"
#include "fenn/cuda_impl/arch/sass_registers.h"
#include "fenn/cuda_impl/arch/sass_unsettled_register.h"
#include "fenn/cuda_impl/assemble/sass/sass_decode_plan.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/register_span.h"

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The index of an operand definition's register class (sass_registers.h); -1 for none.
int register_class_of_def(const PVOperandDef* def) {
  return def == nullptr ? -1 : pv_sass_register_class_index_of_type(def->type);
}

using sub_list_t = PVOperand_SASS::list_operands_t PVOperand_SASS::*;

struct composite_kind_t {
  std::string_view type;
  std::vector<sub_list_t> lists;
};

// Composite operands are not registers themselves: their members of these lists (one level) are.
const std::vector<composite_kind_t>& composite_kinds() {
  static const std::vector<composite_kind_t> kinds = {
      {"C", {&PVOperand_SASS::c_first_operands, &PVOperand_SASS::c_second_operands}},
      {"CX", {&PVOperand_SASS::cx_first_operands, &PVOperand_SASS::cx_second_operands}},
      {"A", {&PVOperand_SASS::a_src_attr_operands}},
      {"TMA", {&PVOperand_SASS::tma_desc_operands}},
      {"RF", {&PVOperand_SASS::rf_operands}},
      {"DESC", {&PVOperand_SASS::desc_first_operands, &PVOperand_SASS::desc_second_operands}},
      {"GMMA", {&PVOperand_SASS::gmma_operands}},
      {"TTU", {&PVOperand_SASS::ttu_addr_operands}},
      {"TMEM", {&PVOperand_SASS::tmem_operands}},
      {"UMMA", {&PVOperand_SASS::umma_operands}},
      {"mem", {&PVOperand_SASS::mem_operands}},
      {"PR", {}},
  };
  return kinds;
}

const composite_kind_t* composite_kind_of_def(const PVOperandDef* def) {
  if (def == nullptr) return nullptr;
  for (const composite_kind_t& kind : composite_kinds()) {
    if (def->type == kind.type) return &kind;
  }
  return nullptr;
}

// What classifying needs of an operand's definition, worked out from its type text once per
// definition within one decoding, since a kernel's words use a few hundred definitions at most;
// and of an instruction's class, whether any of its operands can cover several registers. The
// memos are emptied when a decoding begins: no definition can go away during one.
struct operand_kind_t {
  const char* reg_class = "";
  int class_index = -1;  // in kPvSassRegisterClasses; -1 for none
  const composite_kind_t* composite = nullptr;
  bool unsettled = false;  // a register slot of unsettled kind (sass_unsettled_register.h)
};

constexpr int kNbRegisterClasses = kPvSassNbRegisterClasses;

// The class names as the keys of an instruction's operand sets, made once.
const std::string& register_class_key(int index) {
  static const std::string keys[kNbRegisterClasses] = {
      kPvSassRegisterClasses[0].name, kPvSassRegisterClasses[1].name, kPvSassRegisterClasses[2].name,
      kPvSassRegisterClasses[3].name};
  return keys[index];
}

// The registers of each class already entered in the kernel's index sets within one decoding,
// so that most register operands skip the set's search. Emptied when a decoding begins.
struct seen_registers_t {
  static constexpr uint64_t kTracked = 256;
  bool seen[kNbRegisterClasses][kTracked];
};

seen_registers_t& seen_registers() {
  thread_local seen_registers_t seen;
  return seen;
}

using operand_kinds_t = pv_pointer_memo_t<PVOperandDef, operand_kind_t>;
using class_spans_t = pv_pointer_memo_t<PVInstructionDef, bool>;

struct decode_memos_t {
  operand_kinds_t operand_kinds;
  class_spans_t class_spans;
};

// Taken once per instruction and handed down: a thread-local of a loaded library costs a call
// on every access.
decode_memos_t& decode_memos() {
  thread_local decode_memos_t memos;
  return memos;
}

// A copy: a later lookup may move the memo's entries.
operand_kind_t kind_of(operand_kinds_t& kinds, const PVOperand* operand) {
  return kinds.value_of(operand->get_def(), [](const PVOperandDef* def) {
    const int index = register_class_of_def(def);
    return operand_kind_t{index < 0 ? "" : kPvSassRegisterClasses[index].name, index, composite_kind_of_def(def),
                          def != nullptr && def->type == kPvSassUnsettledRegisterType};
  });
}

std::string_view register_class_of(operand_kinds_t& kinds, const PVOperand* operand) {
  return kind_of(kinds, operand).reg_class;
}

// Parses the decimal number at the start of text up to the separator; false when it is empty
// or holds anything else.
bool parse_decimal(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Trace-hint markers: MOV opening code, MOV value, MOV check code.
class TraceHintScanner {
 public:
  explicit TraceHintScanner(std::map<uint64_t, pv_kernel_ptx_trace_hint>& hints) : _hints(hints) {}

  void step(const PVInstruction* instruction, uint64_t pc) {
    uint32_t value = 0;
    if (!immediate_of(instruction, value)) {
      _state = state_t::idle;
      return;
    }
    switch (_state) {
      case state_t::idle:
        if (value == k_start || value == k_end) {
          _kind = value == k_start ? "SCOPE_START" : "SCOPE_END";
          _marker_pc = pc;
          _state = state_t::code_seen;
        }
        return;
      case state_t::code_seen:
        _value_text = std::to_string(value);
        _state = state_t::value_seen;
        return;
      case state_t::value_seen:
        if (value == k_check) _hints[_marker_pc] = pv_kernel_ptx_trace_hint{_kind, _value_text};
        _state = state_t::idle;
        return;
    }
  }

 private:
  static constexpr uint32_t k_start = 0x53545056;  // "STPV"
  static constexpr uint32_t k_end = 0x45445056;    // "EDPV"
  static constexpr uint32_t k_check = 0x50564348;  // "PVCH"
  enum class state_t { idle, code_seen, value_seen };

  // The low 32 bits of the first immediate with a value of a MOV.
  static bool immediate_of(const PVInstruction* instruction, uint32_t& value) {
    const PVInstructionDef* def = instruction->get_def();
    if (def == nullptr || def->readable_name.rfind("MOV", 0) != 0) return false;
    for (const auto& [name, operand] : instruction->map_operands) {
      if (operand == nullptr || operand->get_def() == nullptr) continue;
      if (operand->get_def()->is_imm && operand->has_value) {
        value = static_cast<uint32_t>(operand->value.u64);
        return true;
      }
    }
    return false;
  }

  std::map<uint64_t, pv_kernel_ptx_trace_hint>& _hints;
  state_t _state = state_t::idle;
  uint64_t _marker_pc = 0;
  std::string _kind;
  std::string _value_text;
};

// When a composite's member list holds a single register of the class, adds its upper register
// as a member and hands it to add. Two or more are a pair the decoder has covered already.
template <typename Add>
void cover_pair(operand_kinds_t& kinds, PVOperand_SASS::list_operands_t& members, std::string_view reg_class,
                Add&& add) {
  PVOperand_SASS* single = nullptr;
  for (PVOperand_SASS* member : members) {
    if (member == nullptr || register_class_of(kinds, member) != reg_class) continue;
    if (single != nullptr) return;
    single = member;
  }
  const uint64_t zero = pv_sass_register_class(reg_class)->valueless;
  if (single == nullptr || single->value.u64 + 1 >= zero) return;
  auto* upper = new PVOperand_SASS(*single);
  upper->value.u64 = single->value.u64 + 1;
  members.push_back(upper);
  add(upper);
}

// The kernel's register sets by class, in the order of kPvSassRegisterClasses.
struct register_indexes_t {
  std::set<uint64_t>* sets[kNbRegisterClasses];
};

// Sorts the register operands of one decoded instruction into its classes, adding the registers
// that wide operands cover and those an unsettled register slot may name (below the kernel's
// register count, when known: 0 for none); each register is entered in the kernel's set of its
// class too, when there are sets (null for a walk that keeps nothing of the kernel).
void classify_registers(PVInstruction* instruction, register_indexes_t* indexes, uint64_t nb_general_registers) {
  // The instruction's set of each class, looked up once per instruction.
  PVInstruction::register_operands_t* class_sets[kNbRegisterClasses] = {};
  seen_registers_t& seen = seen_registers();
  decode_memos_t& memos = decode_memos();
  operand_kinds_t& kinds = memos.operand_kinds;
  // An operand whose class index is known already (-1 for none).
  auto add_of_class = [&](PVOperand* operand, int index) {
    if (index < 0) return;
    PVInstruction::register_operands_t*& operands = class_sets[index];
    if (operands == nullptr) operands = &instruction->map_register_operands[register_class_key(index)];
    operands->insert(operand);
    if (indexes == nullptr) return;
    const uint64_t value = operand->value.u64;
    if (value < seen_registers_t::kTracked) {
      if (seen.seen[index][value]) return;
      seen.seen[index][value] = true;
    }
    indexes->sets[index]->insert(value);
  };
  auto add = [&](PVOperand* operand) {
    if (operand != nullptr) add_of_class(operand, kind_of(kinds, operand).class_index);
  };

  // Wide operands whose width the class or its modifiers fix get their covered registers as
  // operands of their own, named as the decoder names the registers it adds; so do the registers
  // of an unsettled slot past the general register its value names.
  std::vector<std::pair<std::string, PVOperand*>> covered;
  // The class of each covered register, in step with covered.
  std::vector<int> covered_classes;
  const bool has_spans = memos.class_spans.value_of(instruction->get_def(), pv_sass_class_has_register_spans);
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand == nullptr) continue;
    const operand_kind_t operand_kind = kind_of(kinds, operand);
    if (const composite_kind_t* kind = operand_kind.composite) {
      auto* composite = static_cast<PVOperand_SASS*>(operand);
      for (sub_list_t list : kind->lists) {
        for (PVOperand_SASS* member : composite->*list) add(member);
      }
      // A memory descriptor (desc[UR4]) is 64 bits, and so is the address register of a global or
      // generic access ([R2.64]) when the description leaves its width out.
      if (kind->type == "DESC") {
        cover_pair(kinds, composite->desc_first_operands, "uniform_general", add);
      } else if (kind->type == "mem" && pv_sass_address_is_64bit(instruction, composite)) {
        cover_pair(kinds, composite->mem_operands, "general", add);
      }
      continue;
    }
    if (operand_kind.unsettled) {
      // The operand stands for the first general register; copies stand for the others.
      const pv_sass_unsettled_reads_t reads = pv_sass_unsettled_reads(operand->value.u64, nb_general_registers);
      for (const pv_sass_register_run_t& run : reads.runs) {
        for (uint64_t i = 0; i < run.count; ++i) {
          if (run.class_index == kPvSassGeneralIndex && i == 0) {
            add_of_class(operand, run.class_index);
            continue;
          }
          auto* copy = new PVOperand_SASS(*static_cast<const PVOperand_SASS*>(operand));
          copy->value.u64 = run.first + i;
          const std::string key = run.class_index == kPvSassGeneralIndex ? name : name + "_uniform";
          covered.emplace_back(pv_sass_extend_key(key, i), copy);
          covered_classes.push_back(run.class_index);
        }
      }
      continue;
    }
    add_of_class(operand, operand_kind.class_index);
    const std::string_view reg_class = operand_kind.reg_class;
    if (!has_spans || (reg_class != "general" && reg_class != "uniform_general")) continue;
    const uint64_t span = pv_sass_register_span(instruction, name);
    const uint64_t zero = kPvSassRegisterClasses[operand_kind.class_index].valueless;
    if (span < 2 || operand->value.u64 >= zero || instruction->map_operands.count(pv_sass_extend_key(name, 1)) != 0) continue;
    for (uint64_t i = 1; i < span && operand->value.u64 + i < zero; ++i) {
      auto* copy = new PVOperand_SASS(*static_cast<const PVOperand_SASS*>(operand));
      copy->value.u64 = operand->value.u64 + i;
      covered.emplace_back(pv_sass_extend_key(name, i), copy);
      covered_classes.push_back(operand_kind.class_index);
    }
  }
  for (size_t i = 0; i < covered.size(); ++i) {
    auto& [name, operand] = covered[i];
    if (!instruction->map_operands.emplace(name, operand).second) {
      delete operand;  // a name the word holds already
      continue;
    }
    add_of_class(operand, covered_classes[i]);
  }
}

// Adds the registers of a matrix instruction's destination and accumulator ranges (to the
// kernel's general set too, when there are sets).
void widen_matrix_accumulators(PVInstruction* instruction, register_indexes_t* indexes) {
  auto& operands = instruction->map_operands;
  bool is_matrix = false;
  for (const auto& [name, operand] : operands) {
    if (operand == nullptr || operand->get_def() == nullptr) continue;
    const std::string_view type(operand->get_def()->type);
    if (type == "GMMA" || type.substr(0, 4) == "UMMA") {
      is_matrix = true;
      break;
    }
  }
  if (!is_matrix) return;
  auto opcode_it = operands.find("Opcode");
  if (opcode_it == operands.end() || opcode_it->second == nullptr) return;
  std::string size_text;
  std::string format_text;
  for (const PVOperand_SASS* constrain : static_cast<const PVOperand_SASS*>(opcode_it->second)->list_constrains) {
    if (constrain == nullptr || constrain->get_def() == nullptr) continue;
    if (constrain->get_def()->name == "size") size_text = constrain->enum_label;
    if (constrain->get_def()->name == "dstfmt") format_text = constrain->enum_label;
  }
  // M "x" N "x" K; K is not needed. A label that is not of this shape adds nothing.
  const size_t first_x = size_text.find('x');
  const size_t second_x = first_x == std::string::npos ? first_x : size_text.find('x', first_x + 1);
  if (second_x == std::string::npos) return;
  uint32_t m = 0;
  uint32_t n = 0;
  if (!parse_decimal(std::string_view(size_text).substr(0, first_x), m) ||
      !parse_decimal(std::string_view(size_text).substr(first_x + 1, second_x - first_x - 1), n) || m == 0 ||
      n == 0) {
    return;
  }
  const uint32_t product = m * n;
  const uint32_t count = (format_text == "F16" || format_text == "BF16") ? product >> 8 : product >> 7;
  if (count <= 1) return;

  for (const char* range_name : {"Rd", "Rc"}) {
    auto it = operands.find(range_name);
    if (it == operands.end() || it->second == nullptr || it->second->get_def() == nullptr) continue;
    const PVOperand* first = it->second;
    if (!contains(first->get_def()->type, "Register") || first->value.u64 == kPvSassGeneral.valueless) continue;
    // Covered already by the fragment size its modifiers name.
    if (operands.count(std::string(range_name) + "_extend_1") != 0) continue;
    const auto* def = static_cast<const PVOperandDef_SASS*>(first->get_def());
    const uint64_t base = first->value.u64;
    for (uint64_t i = 1; i < count && base + i < kPvSassGeneral.valueless; ++i) {
      auto* added = new PVOperand_SASS(def);
      added->value.u64 = base + i;
      added->has_value = 1;
      PVOperand*& slot = operands[std::string(range_name) + "_" + std::to_string(i)];
      if (slot != nullptr) {
        // The replaced operand leaves every class set before it is freed.
        for (auto& [reg_class, set] : instruction->map_register_operands) set.erase(slot);
        delete slot;
      }
      slot = added;
      instruction->map_register_operands["general"].insert(added);
      if (indexes != nullptr) indexes->sets[0]->insert(base + i);
    }
  }
}

// Whether set, the instruction set of arch, can decode the length bytes of a kernel's text at
// bytes: 0; 5 when there is no such set, 9 when there are no bytes, each after a report that
// says which decoding (verb: "parse", "walk") failed, as a member of self when there is one.
pv_retval_t check_words(const PVKernelDef_CUDA_SASS* self, const char* verb, const PVInstructionSet_SASS* set,
                        const std::string& arch, const uint8_t* bytes, uint64_t length) {
  std::string reason;
  pv_retval_t retval = PV_SUCCESS;
  if (set == nullptr || set->instruction_size == 0) {
    reason = "no SASS instruction set for the architecture: arch(" + arch + ")";
    retval = PV_FAILED_NOT_EXIST;
  } else if (bytes == nullptr && length != 0) {
    reason = "no bytes given: length(" + std::to_string(length) + ")";
    retval = PV_FAILED_INVALID_INPUT;
  } else {
    return PV_SUCCESS;
  }
  if (self != nullptr) {
    pv_report_member(PV_REPORT_WARN, typeid(*self), self, "failed to %s instructions, %s", verb, reason.c_str());
  } else {
    pv_report(PV_REPORT_WARN, "failed to %s instructions, %s", verb, reason.c_str());
  }
  return retval;
}

// The words of a kernel's text in pc order, each that wants(pc, word) accepts decoded, completed
// and handed to take(pc, instruction), which then owns it; one that no class decodes goes to
// take_undecodable when the kernel keeps such words, and ends the walk with the decoder's code
// (after a report naming the definition self, null for none) otherwise. Both the kernel's decode
// and a walk over its words come here, so that an instruction is the same whichever made it.
template <class Wants, class Take, class TakeUndecodable>
pv_retval_t decode_words(const PVKernelDef_CUDA_SASS* self, PVInstructionSet_SASS* set, const uint8_t* bytes,
                         uint64_t length,
                         bool keep_undecodable_words, register_indexes_t* indexes, Wants&& wants, Take&& take,
                         TakeUndecodable&& take_undecodable) {
  const uint64_t size = set->instruction_size;
  decode_memos().operand_kinds.clear();
  decode_memos().class_spans.clear();
  std::memset(&seen_registers(), 0, sizeof(seen_registers_t));
  const uint64_t nb_words = length / size;
  for (uint64_t i = 0; i < nb_words; ++i) {
    const uint64_t pc = i * size;
    const uint8_t* word = bytes + pc;
    if (!wants(pc, word, size)) continue;
    PVInstruction* decoded = nullptr;
    pv_retval_t retval = set->disassemble(word, decoded);
    if (retval == PV_SUCCESS && decoded == nullptr) retval = PV_FAILED;
    if (retval != PV_SUCCESS && keep_undecodable_words) {
      pv_sass_undecodable_word kept;
      kept.bytes.assign(word, word + size);
      pv_sass_read_opcode_key(word, size, &kept.opcode_key);
      take_undecodable(pc, std::move(kept));
      continue;
    }
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, "instruction_set->disassemble(word.data(), instruction)");
      pv_report_member(PV_REPORT_WARN, typeid(PVKernelDef_CUDA_SASS), self,
                       "failed to parse instruction to string: address(0x%x)", static_cast<uint32_t>(pc));
      return retval;
    }
    classify_registers(decoded, indexes, self != nullptr ? self->nb_reg_per_thread : 0);
    widen_matrix_accumulators(decoded, indexes);
    take(pc, decoded);
  }
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t PVKernelDef_CUDA_SASS::parse_instructions(const uint8_t* bytes, uint64_t length) {
  char what[512];
  snprintf(what, sizeof(what), "decoding kernel %s", mangled_prototype.c_str());
  return pv_guarded_call(this, what, [&]() -> pv_retval_t {
    if (_is_decoded || !list_instructions.empty()) return _decode_retval;
    PVInstructionSet_SASS* set = instruction_set();
    if (const pv_retval_t retval = check_words(this, "parse", set, _params.arch_version, bytes, length);
        retval != PV_SUCCESS) {
      return retval;
    }
    binary_bytes.assign(bytes, bytes + length);
    __set_decoded(true);

    TraceHintScanner hints(map_trace_hints);
    register_indexes_t indexes = {
        {&set_general_reg_idx, &set_predicate_reg_idx, &set_uniform_general_reg_idx, &set_uniform_predicate_reg_idx}};
    list_instructions.reserve(length / set->instruction_size);
    _decode_retval = decode_words(
        this, set, bytes, length, _params.keep_undecodable_words, &indexes, [](uint64_t, const uint8_t*, size_t) { return true; },
        [&](uint64_t pc, PVInstruction* decoded) {
          list_instructions.push_back(decoded);
          map_pc_instruction[pc] = decoded;
          hints.step(decoded, pc);
        },
        [&](uint64_t pc, pv_sass_undecodable_word&& word) { _params.map_pc_undecodable_word[pc] = std::move(word); });
    return _decode_retval;
  });
}

pv_retval_t PVKernelDef_CUDA_SASS::walk_words(const std::string& arch, const uint8_t* bytes, uint64_t length,
                                              bool keep_undecodable_words, const pv_sass_word_walk_t& walk) {
  PVInstructionSet_SASS* set = find_instruction_set(arch);
  if (const pv_retval_t retval = check_words(nullptr, "walk", set, arch, bytes, length); retval != PV_SUCCESS) {
    return retval;
  }
  if (walk.begin) walk.begin(length / set->instruction_size);
  return decode_words(
      nullptr, set, bytes, length, keep_undecodable_words, nullptr,
      [&](uint64_t pc, const uint8_t* word, size_t size) { return !walk.wants || walk.wants(pc, word, size); },
      [&](uint64_t pc, PVInstruction* decoded) {
        const std::unique_ptr<PVInstruction> owned(decoded);
        if (walk.take) walk.take(pc, decoded);
      },
      [&](uint64_t pc, pv_sass_undecodable_word&& word) {
        if (walk.take_undecodable) walk.take_undecodable(pc, word);
      });
}
