#pragma once

// The process-wide registry from trace name to the creator of an instrumentation context. The
// library registers its trace tasks while it loads and never looks a name up itself: the host
// creates a context by name and hands it to the cubin image's dynamic_instrument.
//
// The registry is the function-local static of instance(). The class is exported, so the
// object and its guard get the GNU unique binding: every copy of the inline accessor in the
// process, the host's included, binds to the one object, whichever side constructs it first.

#include <functional>
#include <string>
#include <unordered_map>

#include "common/base/export.h"

class PVInstrumentCxt;
class PVKernel;
class PVTraceTask;

class PV_EXPORT PVInstrumentCxtFactory {
 public:
  // A new context owned by the caller; the arguments are not checked.
  using creator_t = std::function<PVInstrumentCxt*(const PVTraceTask*, PVKernel*)>;

  static PVInstrumentCxtFactory& instance() {
    static PVInstrumentCxtFactory registry;
    return registry;
  }

  // Stores under name a creator of T; a later registration under the same name replaces it.
  template <typename T>
  void register_type(const std::string& name) {
    map_creators[name] = [](const PVTraceTask* task, PVKernel* kernel) -> PVInstrumentCxt* {
      return new T(task, kernel);
    };
  }

  std::unordered_map<std::string, creator_t> map_creators;
};
