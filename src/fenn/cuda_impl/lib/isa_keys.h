#pragma once

// The per-architecture keys of the instruction-set archives. Their texts come from the keys
// file of the source tree, turned into a generated source by the build; no key is written
// in hand-made code, and no key text may ever reach a report.

#include <map>
#include <string>

// Adds one entry per shipped SASS architecture: architecture text -> base64 of a 32-byte key.
void __pv_fill_arch_version_to_key(std::map<std::string, std::string>& table);
