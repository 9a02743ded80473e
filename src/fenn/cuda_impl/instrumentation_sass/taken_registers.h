#pragma once

// The registers an instrumentation took: what a host shows of a rewritten kernel besides its
// listing.

#include <cstdint>
#include <set>
#include <string>

class PVInstrumentCxt;

// Replaces out with the registers of reg_class ("general", "uniform_general") that the code the
// context inserted writes: each register an inserted word names as written, the zero register
// aside, and each register of a wide write (the upper half of CS2R's pair, which the word does
// not name) as the register accounting recorded it after the kernel's own operations. Empty for
// a context that inserted nothing or whose kernel is not a decoded SASS kernel.
void pv_instrument_taken_registers(const PVInstrumentCxt& cxt, const std::string& reg_class, std::set<uint64_t>& out);
