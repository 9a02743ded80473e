/*
 * Gathers a 13-bit key from three bytes of an instruction word and scatters it back, checking the
 * arguments before anything is written.
 */
#include "fenn/cuda_impl/assemble/sass/sass_opcode_key.h"

namespace {

constexpr uint16_t kKeyMask = PV_SASS_OPCODE_KEY_MASK;
// Bit 91 is 11 * 8 + 3.
constexpr uint8_t kBit91 = 1u << 3;  // of byte 11

}  // namespace

pv_retval_t pv_sass_read_opcode_key(const uint8_t* word, uint64_t nb_bytes, uint16_t* key) {
  if (word == nullptr || key == nullptr || nb_bytes < PV_SASS_OPCODE_KEY_BYTES) return PV_FAILED_INVALID_INPUT;
  *key = static_cast<uint16_t>(word[0] | ((word[1] & 0x0f) << 8) | ((word[11] & kBit91) != 0 ? 1u << 12 : 0u));
  return PV_SUCCESS;
}

pv_retval_t pv_sass_write_opcode_key(uint8_t* word, uint64_t nb_bytes, uint16_t key) {
  if (word == nullptr || nb_bytes < PV_SASS_OPCODE_KEY_BYTES || (key & ~kKeyMask) != 0) return PV_FAILED_INVALID_INPUT;
  // Key 0x1234 puts 0x34 in byte 0, 2 in the low half of byte 1, and sets bit 3 of byte 11.
  word[0] = static_cast<uint8_t>(key & 0xff);
  word[1] = static_cast<uint8_t>((word[1] & 0xf0) | ((key >> 8) & 0x0f));
  word[11] = static_cast<uint8_t>((key & 0x1000) != 0 ? word[11] | kBit91 : word[11] & ~kBit91);
  return PV_SUCCESS;
}
