#pragma once

// Registers that one register operand of a decoded SASS instruction covers. A 64-bit value
// lives in an aligned pair, a vector in four or more consecutive registers, and the word names
// only the first. The decoder adds the covered registers of the forms whose description marks
// their width (size modifiers of loads and stores, 64-bit addresses); this table holds the
// classes whose width follows from the class alone (FP64 arithmetic, wide multiply-adds,
// return addresses).

#include <cstdint>
#include <string>

// How many consecutive registers, the named one included, the operand operand_name of an
// instruction of class class_name covers: 1 unless the class fixes a wider value.
uint64_t pv_sass_register_span(const std::string& class_name, const std::string& operand_name);
