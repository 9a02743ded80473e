#include "fenn/cuda_impl/instrumentation_sass/call_landing.h"

#include <functional>

#include "common/kernel/register_access.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"

namespace {

constexpr uint64_t kReturnAddress = 20;
// The constant bank in which nvcc keeps the offsets of a kernel's own functions.
constexpr uint64_t kFunctionTableBank = 2;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The last instruction before index, back to the previous transfer, that kills general
// register id; null when none does.
const PVInstruction* last_writer(const std::vector<PVInstruction*>& origin, uint64_t index, uint64_t id,
                                 uint64_t& at) {
  std::vector<uint64_t> use;
  std::vector<uint64_t> define;
  for (uint64_t i = index; i-- > 0;) {
    if (origin[i] == nullptr || pv_sass_transfer_of(origin[i]) != pv_sass_transfer_t::none) return nullptr;
    pv_register_use_define(*origin[i], "general", use, define);
    for (uint64_t written : define) {
      if (written == id) {
        at = i;
        return origin[i];
      }
    }
  }
  return nullptr;
}

// The immediate operand of a MOV, or null.
const PVOperand* mov_immediate(const PVInstruction* instruction) {
  if (!starts_with(instruction->get_def()->name, "mov")) return nullptr;
  for (const auto& [name, operand] : instruction->map_operands) {
    if (operand != nullptr && operand->get_def() != nullptr && operand->get_def()->is_imm && operand->has_value) {
      return operand;
    }
  }
  return nullptr;
}

// Whether some operand of the instruction, at any depth, is a constant-bank number of value bank.
bool reads_bank(const PVInstruction* instruction, uint64_t bank) {
  std::function<bool(const PVOperand_SASS*)> visit = [&](const PVOperand_SASS* operand) {
    if (operand == nullptr) return false;
    if (operand->get_def() != nullptr && operand->get_def()->name.find("bank") != std::string::npos &&
        operand->has_value && operand->value.u64 == bank) {
      return true;
    }
    for (auto list : PVOperand_SASS::sub_lists) {
      for (const PVOperand_SASS* member : operand->*list) {
        if (visit(member)) return true;
      }
    }
    return false;
  };
  for (const auto& [name, operand] : instruction->map_operands) {
    if (visit(dynamic_cast<const PVOperand_SASS*>(operand))) return true;
  }
  return false;
}

// Why the call at index k cannot be proven to land; empty when it can. A relative call's
// return-address MOV joins moves.
std::string prove_call(const std::vector<PVInstruction*>& origin, uint64_t size, uint64_t k,
                       std::vector<pv_return_address_t>& moves) {
  const PVInstruction* call = origin[k];
  const bool absolute = starts_with(call->get_def()->name, "call_abs");
  uint64_t at = 0;
  if (absolute) {
    const PVInstruction* writer = last_writer(origin, k, kReturnAddress, at);
    if (writer == nullptr) return "has no return address R20 set before it";
    const std::string& writer_name = writer->get_def()->name;
    const PVOperand* immediate = mov_immediate(writer);
    uint64_t target = 0;
    if (starts_with(writer_name, "lepc")) {
      if (!pv_sass_branch_target(writer, at * size, size, target) || target != (k + 1) * size) {
        return "returns to an address that its LEPC does not set to the return site";
      }
    } else if (immediate == nullptr) {
      // An absolute address is the loader's to fill in: through LEPC or a relocated MOV.
      return "returns to an address computed by " + writer_name + ", neither LEPC nor a relocated MOV";
    }
    return "";
  }
  // A relative call's return offset: R20 by the calling convention, or another register that a
  // subroutine of the kernel returns through (R0 for the division slow paths).
  const PVOperand* offset = nullptr;
  for (uint64_t i = k; i-- > 0 && offset == nullptr;) {
    if (origin[i] == nullptr || pv_sass_transfer_of(origin[i]) != pv_sass_transfer_t::none) break;
    const PVOperand* candidate = mov_immediate(origin[i]);
    if (candidate != nullptr && candidate->value.u64 == (k + 1) * size) {
      offset = candidate;
      at = i;
    }
  }
  if (offset == nullptr) return "returns to an address that no MOV of the return site's offset sets";
  moves.push_back({at, k + 1, offset->get_def()->name});
  if (pv_sass_transfer_of(call) == pv_sass_transfer_t::call) return "";
  // A relative call through a register: the callee offset must come from the function table.
  auto callee = call->map_operands.find("Ra");
  if (callee == call->map_operands.end() || callee->second == nullptr) {
    return "reaches its callee through a register this rewrite does not know";
  }
  const PVInstruction* load = last_writer(origin, k, callee->second->value.u64, at);
  if (load == nullptr || !starts_with(load->get_def()->name, "ldc") || !reads_bank(load, kFunctionTableBank)) {
    return "reaches a callee whose offset is not loaded from the kernel's function table";
  }
  return "";
}

}  // namespace

bool pv_prove_call_landings(const std::vector<PVInstruction*>& origin, uint64_t size,
                            std::vector<pv_return_address_t>& moves, uint64_t& failed, std::string& why) {
  for (uint64_t k = 0; k < origin.size(); ++k) {
    const pv_sass_transfer_t kind = pv_sass_transfer_of(origin[k]);
    if ((kind != pv_sass_transfer_t::call && kind != pv_sass_transfer_t::call_unknown) ||
        pv_sass_guard_of(origin[k]) == pv_sass_guard_t::never) {
      continue;
    }
    why = prove_call(origin, size, k, moves);
    if (!why.empty()) {
      failed = k;
      return false;
    }
  }
  // With return addresses to move, every return must add its address to the kernel's start.
  for (uint64_t k = 0; k < origin.size() && !moves.empty(); ++k) {
    uint64_t base = 0;
    if (pv_sass_transfer_of(origin[k]) == pv_sass_transfer_t::ret &&
        pv_sass_branch_target(origin[k], k * size, size, base) && base != 0) {
      failed = k;
      why = "returns to an address it does not add to the kernel's start";
      return false;
    }
  }
  return true;
}
