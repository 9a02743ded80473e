#include "common/util/json_depth.h"

#include <utility>
#include <vector>

bool pv_json_depth_within(const nlohmann::json& value, uint64_t limit) {
  if (!value.is_structured()) return true;
  if (limit == 0) return false;
  // One (next, end) pair for each array or object open on the walk down.
  std::vector<std::pair<nlohmann::json::const_iterator, nlohmann::json::const_iterator>> open;
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& child = *next;
    ++next;
    if (!child.is_structured()) continue;
    if (open.size() >= limit) return false;
    open.emplace_back(child.cbegin(), child.cend());
  }
  return true;
}
