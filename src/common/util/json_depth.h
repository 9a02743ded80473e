#pragma once

// Copying, comparing and dumping a JSON value recurse once per level of nesting. A host can build
// a value nested far deeper than a thread's stack takes that way (the JSON library's own parser
// does not recurse), so a value that comes in is measured first, without recursion, and refused
// when it is nested past the limit.

#include <cstdint>

#include <nlohmann/json.hpp>

// Levels of arrays and objects within one another that a value handed in may have. Far beyond
// what data nests to, and little stack at each level.
constexpr uint64_t k_pv_json_depth_limit = 512;

// Whether no array or object of value lies deeper than limit levels (a scalar has none, [] one,
// [[1]] two). Its memory grows with the depth walked, never with the size of the value.
bool pv_json_depth_within(const nlohmann::json& value, uint64_t limit = k_pv_json_depth_limit);
