#pragma once

// A test-side interpreter for the instruction forms that instrumentation snippets use (S2R,
// S2UR, CS2R, LDC, ULDC, IMAD and UIMAD forms, IADD3, LEA, SHF, MOV, STG, NOP, BRA), run for one
// thread: its special registers, constant bank 0 and device memory are set by the test. It
// reads decoded instructions, so what it runs is what the words say. An instruction outside
// these forms throws std::runtime_error naming its class.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class PVInstruction;
class PVInstructionSet_SASS;

namespace pv_test {

struct launch_shape_t {
  uint32_t grid[3] = {1, 1, 1};
  uint32_t block[3] = {1, 1, 1};
};

class SnippetMachine {
 public:
  explicit SnippetMachine(const PVInstructionSet_SASS* set);

  // Thread and block ids, and the launch shape in constant bank 0 (block dimensions at 0x0,
  // 0x4, 0x8, grid dimensions at 0xc, 0x10, 0x14).
  void set_thread(const launch_shape_t& shape, const std::array<uint32_t, 3>& ctaid,
                  const std::array<uint32_t, 3>& tid);
  void set_special(const std::string& name, uint64_t value) { _special[name] = value; }
  void set_constant(uint64_t bank, uint64_t offset, uint64_t value, unsigned bytes);

  // Runs the list in order; a guarded forward branch (BRA) within it, or to its end, is followed.
  void run(const std::vector<PVInstruction*>& instructions);
  size_t nb_branches_taken() const { return _nb_branches_taken; }

  uint32_t r(uint64_t id) const { return id == 255 ? 0 : _r[id]; }
  uint32_t ur(uint64_t id) const { return id == 63 ? 0 : _ur[id]; }
  void set_r(uint64_t id, uint32_t value) { _r[id] = value; }
  void set_ur(uint64_t id, uint32_t value) { _ur[id] = value; }
  bool p(uint64_t id) const { return id == 7 ? true : _p[id]; }
  void set_p(uint64_t id, bool value) { _p[id] = value; }

  // Bytes that stores wrote, by address; the descriptor each store used.
  const std::map<uint64_t, uint8_t>& memory() const { return _memory; }
  uint64_t read_memory(uint64_t address, unsigned bytes) const;
  const std::vector<uint64_t>& store_descriptors() const { return _descriptors; }
  // Every register written, for checks that a snippet stayed inside the registers it took.
  const std::vector<std::string>& written() const { return _written; }

 private:
  void __step(const PVInstruction* instruction);
  uint64_t __special(uint64_t id) const;
  uint64_t __constant(uint64_t bank, uint64_t offset, unsigned bytes) const;
  void __write_r(uint64_t id, uint32_t value);
  void __write_ur(uint64_t id, uint32_t value);

  const PVInstructionSet_SASS* _set;
  std::array<uint32_t, 256> _r{};
  std::array<uint32_t, 64> _ur{};
  std::array<bool, 8> _p{};
  std::array<bool, 8> _up{};
  std::map<std::string, uint64_t> _special;
  std::map<uint64_t, std::map<uint64_t, uint8_t>> _constants;
  std::map<uint64_t, uint8_t> _memory;
  std::vector<uint64_t> _descriptors;
  std::vector<std::string> _written;
  size_t _nb_branches_taken = 0;
};

}  // namespace pv_test
