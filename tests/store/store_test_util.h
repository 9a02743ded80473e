#pragma once

// Helpers shared by the store tests: callbacks that record what they were handed.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/store/database.h"

namespace pv_store_test {

struct Call {
  std::string name;
  nlohmann::json new_value;
  nlohmann::json old_value;
};

// Every callback made by recorder() appends to one log, so tests can check the order of a pass.
class Recorder {
 public:
  pv_db_subscribe_callback_t callback(const std::string& name, pv_retval_t retval = PV_SUCCESS) {
    return [this, name, retval](pv_db_subscribe_context*, nlohmann::json new_value, nlohmann::json old_value) {
      calls.push_back({name, std::move(new_value), std::move(old_value)});
      return retval;
    };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& call : calls) out.push_back(call.name);
    return out;
  }
  std::vector<Call> calls;
};

// Arrays within arrays, depth levels of them, built by the JSON library's parser, which does not
// recurse: a host can hand the stores values nested far deeper than a stack takes.
inline nlohmann::json nested_arrays(size_t depth) {
  return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

inline std::string capture_stderr_of(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

}  // namespace pv_store_test
