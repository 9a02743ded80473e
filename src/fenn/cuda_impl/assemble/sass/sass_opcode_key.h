#pragma once

// The opcode key of a SASS instruction word: the 13-bit number under which an instruction set
// files its classes, made of word bits 0 to 11 and word bit 91 as key bit 12 (words are
// little-endian, as cubins store them). The decoder, the encoder, `pivane` and the tests all
// read and write it here; C linkage gives callers that load the library with dlopen a plain
// name to look up.

#include <cstdint>

#include "common/base/export.h"
#include "common/base/retval.h"

// The bytes of a word that hold every key bit.
inline constexpr uint64_t PV_SASS_OPCODE_KEY_BYTES = 12;
// The 13 bits a word holds of a key.
inline constexpr uint16_t PV_SASS_OPCODE_KEY_MASK = 0x1fff;

extern "C" {
// The key of a word of nb_bytes bytes. 9, key untouched, for a null or too short word.
PV_EXPORT pv_retval_t pv_sass_read_opcode_key(const uint8_t* word, uint64_t nb_bytes, uint16_t* key);
// Writes key into the key bits of a word of nb_bytes bytes, leaving its other bits as they are.
// 9, word untouched, for a null or too short word or a key wider than 13 bits.
PV_EXPORT pv_retval_t pv_sass_write_opcode_key(uint8_t* word, uint64_t nb_bytes, uint16_t key);
}
