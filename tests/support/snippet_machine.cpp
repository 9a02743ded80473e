/*
 * Executes decoded instructions for one simulated thread and records what they did, so that a test
 * can compare registers, memory and descriptors afterwards. run() walks the list and resolves
 * branches itself, while every other instruction goes to __step, which tests the guard, picks a
 * branch by class name and reads its fields through the sass_view lookups. Special registers and
 * constants must be set before run(), since reading one that was never set throws; registers start
 * at zero. Results pass through __write_r and __write_ur, which also log them.
 */
#include "support/snippet_machine.h"

#include <algorithm>
#include <stdexcept>

#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "support/sass_view.h"

namespace pv_test {

namespace {

// A missing field throws with the class and field name. Treating it as zero would let a wrongly
// decoded instruction run on and give a plausible result.
uint64_t need(std::optional<uint64_t> value, const std::string& cls, const char* what) {
  if (!value) throw std::runtime_error(cls + ": no " + what);
  return *value;
}

int64_t need(std::optional<int64_t> value, const std::string& cls, const char* what) {
  if (!value) throw std::runtime_error(cls + ": no " + what);
  return *value;
}

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

unsigned bytes_of_size(uint64_t sz, const std::string& cls) {
  static const unsigned bytes[] = {1, 1, 2, 2, 4, 8, 16};
  // The check must come before the lookup, as codes above 6 lie outside the table.
  if (sz > 6) throw std::runtime_error(cls + ": bad size " + std::to_string(sz));
  return bytes[sz];
}

}  // namespace

// The set is kept as a plain pointer and not owned, so it has to outlive the machine; __special
// looks up register names in it.
SnippetMachine::SnippetMachine(const PVInstructionSet_SASS* set) : _set(set) {}

void SnippetMachine::set_thread(const launch_shape_t& shape, const std::array<uint32_t, 3>& ctaid,
                                const std::array<uint32_t, 3>& tid) {
  static const char* axes[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    // These keys must match the names in the set's id-to-name map, because __special goes from the
    // encoded id to the name and from there to the value.
    _special[std::string("SR_TID.") + axes[i]] = tid[i];
    _special[std::string("SR_CTAID.") + axes[i]] = ctaid[i];
    set_constant(0, 4 * i, shape.block[i], 4);
    set_constant(0, 0xc + 4 * i, shape.grid[i], 4);
  }
}

void SnippetMachine::set_constant(uint64_t bank, uint64_t offset, uint64_t value, unsigned bytes) {
  // Stored byte by byte, lowest first: 0x1234 with 2 bytes puts 0x34 at offset and 0x12 at offset
  // + 1. Later reads may therefore use another width or start in the middle. bytes must not exceed
  // 8, or the shift passes the width of value.
  for (unsigned i = 0; i < bytes; ++i) _constants[bank][offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t SnippetMachine::__constant(uint64_t bank, uint64_t offset, unsigned bytes) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    auto bank_it = _constants.find(bank);
    // Each byte is checked separately, so a load that is only partly covered by set_constant
    // throws too.
    if (bank_it == _constants.end() || bank_it->second.count(offset + i) == 0) {
      throw std::runtime_error("constant bank " + std::to_string(bank) + " offset " + std::to_string(offset + i) +
                               " read but never set");
    }
    value |= static_cast<uint64_t>(bank_it->second.at(offset + i)) << (8 * i);
  }
  return value;
}

uint64_t SnippetMachine::__special(uint64_t id) const {
  auto name_it = _set->map_special_registers_id2name.find(id);
  if (name_it == _set->map_special_registers_id2name.end()) {
    throw std::runtime_error("special register " + std::to_string(id) + " has no name");
  }
  auto it = _special.find(name_it->second);
  if (it == _special.end()) throw std::runtime_error(name_it->second + " read but never set");
  return it->second;
}

uint64_t SnippetMachine::read_memory(uint64_t address, unsigned bytes) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    auto it = _memory.find(address + i);
    // Only bytes written by earlier stores exist here; a read that touches one other byte throws
    // instead of returning zero.
    if (it == _memory.end()) throw std::runtime_error("memory " + std::to_string(address + i) + " never written");
    value |= static_cast<uint64_t>(it->second) << (8 * i);
  }
  return value;
}

void SnippetMachine::__write_r(uint64_t id, uint32_t value) {
  // A write to RZ is dropped before the log, so it never shows up in written().
  if (id == 255) return;
  _r.at(id) = value;
  _written.push_back("R" + std::to_string(id));
}

void SnippetMachine::__write_ur(uint64_t id, uint32_t value) {
  if (id == 63) return;
  _ur.at(id) = value;
  _written.push_back("UR" + std::to_string(id));
}

void SnippetMachine::run(const std::vector<PVInstruction*>& instructions) {
  for (size_t i = 0; i < instructions.size(); ++i) {
    const PVInstruction* instruction = instructions[i];
    if (!starts(class_of(instruction), "bra")) {
      __step(instruction);
      continue;
    }
    // A branch within the list (its end included), taken when its guard holds.
    const std::string cls = class_of(instruction);
    const uint64_t pg = need(value_of(instruction, "Pg"), cls, "Pg");
    const uint64_t pp = value_of(instruction, "Pp").value_or(7);
    // Comparing with the @not flag inverts the predicate when the flag is set: P0 true with Pg@not
    // set gives false. Both predicates must hold, and an absent Pp counts as PT, which is true.
    const bool taken = p(pg) != (value_of(instruction, "Pg@not").value_or(0) != 0) &&
                       p(pp) != (value_of(instruction, "Pp@not").value_or(0) != 0);
    if (!taken) continue;
    const int64_t offset = static_cast<int64_t>(need(value_of(instruction, "sImm"), cls, "sImm"));
    // The offset is in bytes from the next instruction, at 16 bytes each. At i = 2 an offset of 32
    // gives 3 + 2 = 5.
    const int64_t target = static_cast<int64_t>(i + 1) + offset / 16;
    // Backward targets are refused, so the index only grows and every run ends. A target equal to
    // the list size is allowed and stops the loop.
    if (offset % 16 != 0 || target < static_cast<int64_t>(i + 1) || target > static_cast<int64_t>(instructions.size())) {
      throw std::runtime_error(cls + ": branch leaves the run");
    }
    ++_nb_branches_taken;
    // One less than the target, since the loop's own increment follows.
    i = static_cast<size_t>(target) - 1;
  }
}

void SnippetMachine::__step(const PVInstruction* in) {
  const std::string cls = class_of(in);
  // Guard.
  if (auto pg = value_of(in, "Pg")) {
    // A failed guard skips the instruction before its class is looked at, so even an unsupported
    // class throws only when its guard holds.
    if (p(*pg) == (value_of(in, "Pg@not").value_or(0) != 0)) return;
  } else if (auto upg = value_of(in, "UPg")) {
    const bool up = *upg == 7 ? true : _up[*upg];
    if (up == (value_of(in, "UPg@not").value_or(0) != 0)) return;
  }
  auto reg = [&](const char* name) { return need(value_of(in, name), cls, name); };
  // A source by name: a general or uniform register, or an immediate.
  auto source = [&](const char* r_name, const char* ur_name, const char* imm_name) -> std::optional<uint64_t> {
    if (auto id = value_of(in, r_name)) return r(*id);
    if (ur_name != nullptr) {
      if (auto id = value_of(in, ur_name)) return ur(*id);
    }
    if (imm_name != nullptr) {
      if (auto imm = value_of(in, imm_name)) return *imm;
    }
    return std::nullopt;
  };

  if (cls == "nop_") return;
  if (cls == "s2r_") {
    __write_r(reg("Rd"), static_cast<uint32_t>(__special(reg("SRa"))));
    return;
  }
  if (cls == "s2ur_") {
    __write_ur(reg("URd"), static_cast<uint32_t>(__special(reg("SRa"))));
    return;
  }
  if (cls == "cs2r_") {
    const uint64_t value = __special(reg("SRa"));
    __write_r(reg("Rd"), static_cast<uint32_t>(value));
    // The 64-bit form fills a pair: Rd = 4 puts the low word in R4 and the high word in R5.
    if (constraint_of(in, "Opcode", "sz") == 1u) __write_r(reg("Rd") + 1, static_cast<uint32_t>(value >> 32));
    return;
  }
  if (cls == "ldc__RaNonRZ" || cls == "uldc_const__RCR") {
    const bool uniform = cls[0] == 'u';
    const uint64_t bank = static_cast<uint64_t>(need(member_of(in, "Sa", "c_first", "Sa_bank"), cls, "bank"));
    uint64_t offset = 0;
    if (uniform) {
      offset = static_cast<uint64_t>(need(member_of(in, "Sa", "c_second", "Sa_addr"), cls, "address"));
    } else {
      // A negative offset works through unsigned wraparound: an index of 16 with offset -4 reads
      // at 12.
      offset = r(static_cast<uint64_t>(need(member_of(in, "Sa", "c_second", "Ra"), cls, "index"))) +
               static_cast<uint64_t>(need(member_of(in, "Sa", "c_second", "Ra_offset"), cls, "offset"));
    }
    const unsigned bytes = bytes_of_size(need(constraint_of(in, "Opcode", "sz"), cls, "sz"), cls);
    // The value is assembled in 64 bits, so a 16-byte load cannot be represented.
    if (bytes > 8) throw std::runtime_error(cls + ": 128-bit load");
    const uint64_t value = __constant(bank, offset, bytes);
    const uint64_t rd = reg(uniform ? "URd" : "Rd");
    for (unsigned word = 0; word * 4 < bytes || word == 0; ++word) {
      const uint32_t part = static_cast<uint32_t>(bytes < 4 ? value : value >> (32 * word));
      uniform ? __write_ur(rd + word, part) : __write_r(rd + word, part);
    }
    return;
  }
  if (starts(cls, "imad") || starts(cls, "uimad")) {
    const bool uniform = cls[0] == 'u';
    if (constraint_of(in, "Opcode", "X").value_or(0) != 0) throw std::runtime_error(cls + ": carry-in form");
    const uint64_t a = uniform ? ur(reg("URa")) : need(source("Ra", nullptr, nullptr), cls, "Ra");
    const uint64_t b = uniform ? ur(reg("URb")) : need(source("Rb", "URb", "Sb"), cls, "b source");
    const bool wide = cls.find("wide") != std::string::npos;
    uint64_t c = 0;
    if (auto id = value_of(in, uniform ? "URc" : "Rc")) {
      c = uniform ? ur(*id) : r(*id);
      // The wide addend is the pair Rc+1:Rc. RZ stands for both halves, as 255 + 1 would leave the
      // register file.
      if (wide && !uniform) c |= static_cast<uint64_t>(r(*id == 255 ? 255 : *id + 1)) << 32;
    }
    if (value_of(in, uniform ? "URc@invert" : "Rc@invert").value_or(0) != 0) c = ~c;
    if (value_of(in, "Rc@negate").value_or(0) != 0) c = 0 - c;
    // Without an fmt constraint the factors are taken as signed. The choice shows only in the high
    // word: 0xffffffff times 2 has low word 0xfffffffe either way, but high word 0xffffffff signed
    // and 1 unsigned.
    const bool is_signed = constraint_of(in, "Opcode", "fmt").value_or(1) == 1;
    uint64_t product = 0;
    if (is_signed) {
      product = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) *
                                      static_cast<int64_t>(static_cast<int32_t>(b)));
    } else {
      product = static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b);
    }
    const uint64_t result = product + c;
    const uint64_t rd = reg(uniform ? "URd" : "Rd");
    if (uniform) {
      __write_ur(rd, static_cast<uint32_t>(result));
    } else {
      __write_r(rd, static_cast<uint32_t>(result));
      if (wide) __write_r(rd == 255 ? 255 : rd + 1, static_cast<uint32_t>(result >> 32));
    }
    if (auto pu = value_of(in, "Pu"); pu && *pu != 7) throw std::runtime_error(cls + ": writes a predicate");
    return;
  }
  if (starts(cls, "iadd")) {
    if (cls.find("_x_") != std::string::npos) throw std::runtime_error(cls + ": carry-in form");
    uint64_t a = need(source("Ra", nullptr, nullptr), cls, "Ra");
    uint64_t b = need(source("Rb", "URb", "Sb"), cls, "b source");
    // Forms with two inputs have no third source, and it then adds zero.
    uint64_t c = source("Rc", "URc", nullptr).value_or(0);
    const bool negated = value_of(in, "Ra@negate").value_or(0) || value_of(in, "Rb@negate").value_or(0) ||
                         value_of(in, "URb@negate").value_or(0) || value_of(in, "Rc@negate").value_or(0);
    // Cut back to 32 bits after negation, so that -1 enters the sum as 0xffffffff and not as a
    // 64-bit value.
    if (value_of(in, "Ra@negate").value_or(0)) a = static_cast<uint32_t>(0 - a);
    if (value_of(in, "Rb@negate").value_or(0) || value_of(in, "URb@negate").value_or(0)) b = static_cast<uint32_t>(0 - b);
    if (value_of(in, "Rc@negate").value_or(0)) c = static_cast<uint32_t>(0 - c);
    const uint64_t sum = a + b + c;
    __write_r(reg("Rd"), static_cast<uint32_t>(sum));
    if (auto pu = value_of(in, "Pu"); pu && *pu != 7) {
      if (negated) throw std::runtime_error(cls + ": carry of a negated sum");
      // The inputs are 32-bit values summed in 64 bits, so anything above bit 31 is the carry:
      // 0xffffffff + 1 leaves 0 in Rd and sets the predicate.
      _p.at(*pu) = (sum >> 32) != 0;
    }
    return;
  }
  if (starts(cls, "lea_lo_noimm")) {
    const uint64_t a = need(source("Ra", nullptr, nullptr), cls, "Ra");
    const uint64_t b = need(source("Rb", "URb", nullptr), cls, "b source");
    const uint64_t shift = reg("scaleU5");
    const uint64_t high = constraint_of(in, "Opcode", "hilo").value_or(0);
    // The high form keeps the bits pushed out of the low word: 0x80000001 shifted by 4 gives 0x10
    // low and 8 high. b is added after that selection.
    const uint64_t shifted = high != 0 ? ((a << shift) >> 32) : (a << shift);
    __write_r(reg("Rd"), static_cast<uint32_t>(shifted + b));
    return;
  }
  if (cls == "shl__RuIR_RIR" || cls == "shf__RIR") {
    // A funnel shift of Rc:Ra (the shift form has no Rc: RZ); the low word, or .HI the high one.
    if (constraint_of(in, "Opcode", "dir").value_or(0) != 0) throw std::runtime_error(cls + ": right shift");
    // Counts above 32 act like 32, where the low word becomes 0 and the high word is Ra.
    const uint64_t shift = std::min<uint64_t>(reg("Sb"), 32);
    const uint64_t pair = (static_cast<uint64_t>(r(value_of(in, "Rc").value_or(255))) << 32) | r(reg("Ra"));
    const uint64_t shifted = shift >= 64 ? 0 : pair << shift;
    const bool high = constraint_of(in, "Opcode", "hilo").value_or(0) != 0;
    __write_r(reg("Rd"), static_cast<uint32_t>(high ? shifted >> 32 : shifted));
    return;
  }
  if (cls == "mov__U_U" || cls == "mov__R_R") {
    __write_r(reg("Rd"), static_cast<uint32_t>(need(source("Rb", "URb", nullptr), cls, "source")));
    return;
  }
  if (starts(cls, "stg")) {
    const uint64_t ra = static_cast<uint64_t>(need(member_of(in, "memoryDescriptor", "desc_second", "Ra"), cls, "Ra"));
    const int64_t offset = need(member_of(in, "memoryDescriptor", "desc_second", "Ra_offset"), cls, "offset");
    const uint64_t ura =
        static_cast<uint64_t>(need(member_of(in, "memoryDescriptor", "desc_first", "URa"), cls, "descriptor"));
    // The register pair forms the 64-bit base and the signed offset wraps correctly: R4 = 0x10, R5
    // = 1 and offset -8 give 0x100000008.
    const uint64_t address = (r(ra) | static_cast<uint64_t>(r(ra + 1)) << 32) + static_cast<uint64_t>(offset);
    // Only recorded, one entry per executed store; the descriptor does not affect the address.
    _descriptors.push_back(ur(ura) | static_cast<uint64_t>(ur(ura + 1)) << 32);
    const unsigned bytes = bytes_of_size(need(constraint_of(in, "Opcode", "sz"), cls, "sz"), cls);
    const uint64_t rb = reg("Rb");
    for (unsigned i = 0; i < bytes; ++i) {
      // i / 4 picks the register and i % 4 the byte in it, so byte 5 of an 8-byte store is the
      // second-lowest byte of Rb + 1.
      _memory[address + i] = static_cast<uint8_t>(r(rb + i / 4) >> (8 * (i % 4)));
    }
    return;
  }
  // An unknown class has to stop the run, because skipping it would leave later instructions
  // working on stale registers.
  throw std::runtime_error("the snippet machine does not run " + cls);
}

}  // namespace pv_test
