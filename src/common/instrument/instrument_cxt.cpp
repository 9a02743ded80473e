#include "common/instrument/instrument_cxt.h"

#include <utility>

#include "common/base/report.h"

PVInstrumentCxt::PVInstrumentCxt(const PVTraceTask* task, PVKernel* kernel)
    : nb_extra_general_register(0),
      nb_updated_general_register(0),
      extra_dmem(nullptr),
      size_extra_dmem(0),
      aux_value(0),
      idx_origin_instruction(0),
      _task(task),
      _kernel(kernel),
      _reg_alloc_cxt(nullptr) {}

PVInstrumentCxt::~PVInstrumentCxt() {
  delete _reg_alloc_cxt;
  _reg_alloc_cxt = nullptr;
}

pv_retval_t PVInstrumentCxt::adopt() { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVInstrumentCxt::collect() { return PV_FAILED_NOT_IMPLEMENTED; }

// Called by a host on a base object: reported, and an empty result instead of the end of
// the host's process.
nlohmann::json PVInstrumentCxt::serialize() {
  PV_ERROR_M("not implemented");
  return nlohmann::json();
}

std::string PVInstrumentCxt::get_type() { return type; }

void PVInstrumentCxt::set_trace_result(std::string group, std::string key, nlohmann::json value) {
  map_trace_result[group][key] = std::move(value);
}
