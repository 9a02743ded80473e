#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"

#include <string_view>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

PVInstruction_PTX::PVInstruction_PTX(PVInstructionDef_PTX* def) : PVInstruction(def) {}

PVInstruction_PTX::~PVInstruction_PTX() = default;

PVInstruction_PTX* PVInstruction_PTX::clone() const {
  auto* copy = new PVInstruction_PTX(dynamic_cast<PVInstructionDef_PTX*>(_def));
  static_cast<PVInstruction&>(*copy) = *this;
  copy->_params = _params;
  return copy;
}

PVOperand* PVInstruction_PTX::__clone_operand(const PVOperand* operand) const {
  if (operand == nullptr) return nullptr;
  if (auto* ptx = dynamic_cast<const PVOperand_PTX*>(operand)) return ptx->clone();
  return PVInstruction::__clone_operand(operand);
}

// The template with the decoded parts put in: the statement's guard (negation included),
// its opcode word as written, and every operand placeholder ("$name" or "${name}", matched
// as a whole name) replaced by the operand's text. Template escapes of literal braces
// ("{{", "}}", "\{", "\}") come out as the braces they stand for.
std::string PVInstruction_PTX::__render() const {
  const auto* def = dynamic_cast<const PVInstructionDef_PTX*>(_def);
  if (def == nullptr) return std::string();
  const std::string& text = def->asm_template;

  std::string key;
  auto operand_text = [&](std::string_view name) -> const std::string* {
    key.assign(name);
    auto found = map_operands.find(key);
    if (found == map_operands.end() || found->second == nullptr) return nullptr;
    // Decoded operands are all of this class: the exact type is checked before the slower cast.
    const PVOperand* operand = found->second;
    if (typeid(*operand) == typeid(PVOperand_PTX)) return &operand->name;
    auto* ptx = dynamic_cast<const PVOperand_PTX*>(operand);
    return ptx != nullptr ? &ptx->name : nullptr;
  };
  auto substitute = [&](size_t begin, size_t end, std::string& out) {
    size_t i = begin;
    while (i < end) {
      char c = text[i];
      if (c == '$') {
        size_t name_begin = i + 1;
        size_t name_end = name_begin;
        size_t after = name_begin;
        if (name_begin < end && text[name_begin] == '{') {
          size_t close = text.find('}', name_begin + 1);
          if (close != std::string::npos && close < end) {
            name_begin = name_begin + 1;
            name_end = text.find(':', name_begin);
            if (name_end == std::string::npos || name_end > close) name_end = close;
            after = close + 1;
          }
        } else {
          while (name_end < end && is_name_char(text[name_end])) ++name_end;
          after = name_end;
        }
        const std::string* value =
            name_end > name_begin ? operand_text(std::string_view(text).substr(name_begin, name_end - name_begin))
                                  : nullptr;
        if (value != nullptr) {
          out += *value;
          i = after;
          continue;
        }
        out += c;
        ++i;
        continue;
      }
      if ((c == '{' || c == '}') && i + 1 < end && text[i + 1] == c) {
        out += c;
        i += 2;
        continue;
      }
      if (c == '\\' && i + 1 < end && (text[i + 1] == '{' || text[i + 1] == '}')) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      out += c;
      ++i;
    }
  };

  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  const std::string* predicate = operand_text("predicate");
  if (!text.empty() && text[0] == '@') {
    size_t token_end = text.find_first_of(" \t");
    if (token_end == std::string::npos) token_end = text.size();
    size_t rest = text.find_first_not_of(" \t", token_end);
    if (rest == std::string::npos) rest = text.size();
    if (predicate != nullptr) {
      out += "@" + std::string(_params.predicate_negated ? "!" : "") + *predicate;
      out += text.substr(token_end, rest - token_end);
    } else {
      substitute(0, rest, out);
    }
    pos = rest;
  } else if (predicate != nullptr) {
    out += "@" + std::string(_params.predicate_negated ? "!" : "") + *predicate + " ";
  }

  size_t opcode_end = text.find_first_of(" \t\n\r", pos);
  if (opcode_end == std::string::npos) {
    opcode_end = text.find(';', pos);
    if (opcode_end == std::string::npos) opcode_end = text.size();
  }
  if (!_params.opcode_text.empty()) {
    out += _params.opcode_text;
  } else {
    out += text.substr(pos, opcode_end - pos);
  }
  substitute(opcode_end, text.size(), out);
  return out;
}

pv_retval_t PVInstruction_PTX::encode(std::vector<uint8_t>& out) {
  std::string text = __render();
  out.assign(text.begin(), text.end());
  return PV_SUCCESS;
}

std::string PVInstruction_PTX::str(bool verbose, bool with_details) { return __render(); }

nlohmann::json PVInstruction_PTX::serialize() {
  nlohmann::json out = nlohmann::json::object();
  out["asm"] = __render();
  return out;
}

pv_retval_t PVInstruction_PTX::__set_operand_text(const std::string& opname, uint64_t bits, std::string text) {
  auto found = map_operands.find(opname);
  if (found == map_operands.end()) return PV_FAILED_NOT_EXIST;
  PVOperand* operand = found->second;
  if (operand == nullptr) return PV_FAILED_NOT_EXIST;
  operand->value.u64 = bits;
  operand->name = std::move(text);
  return PV_SUCCESS;
}

pv_retval_t PVInstruction_PTX::set_operand_unsigned(std::string opname, std::string subop_type,
                                                    std::string subop_name, uint64_t value) {
  return __set_operand_text(opname, value, std::to_string(value));
}

pv_retval_t PVInstruction_PTX::set_operand_signed(std::string opname, std::string subop_type,
                                                  std::string subop_name, int64_t value) {
  return __set_operand_text(opname, static_cast<uint64_t>(value), std::to_string(value));
}

pv_retval_t PVInstruction_PTX::set_constrain_unsigned(std::string opname, std::string subop_type,
                                                      std::string subop_name, std::string constrain,
                                                      uint64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction_PTX::set_constrain_signed(std::string opname, std::string subop_type,
                                                    std::string subop_name, std::string constrain,
                                                    int64_t value) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVInstruction_PTX::set_modifier(std::string name, uint64_t value) { return PV_FAILED_NOT_IMPLEMENTED; }

PVInstructionExt_PTX::~PVInstructionExt_PTX() = default;

PVInstructionExt_PTX* PVInstructionExt_PTX::create(PVInstructionDefExt_PTX* def) {
  PVInstructionDef_PTX* base = def != nullptr ? dynamic_cast<PVInstructionDef_PTX*>(def) : nullptr;
  return new PVInstruction_PTX(base);
}

PVInstructionExt_PTX* PVInstructionExt_PTX::get_ext_ptr(PVInstruction* instruction) {
  return dynamic_cast<PVInstruction_PTX*>(instruction);
}

PVInstruction* PVInstructionExt_PTX::get_base_ptr() { return dynamic_cast<PVInstruction_PTX*>(this); }
