#include "common/model/operand.h"

#include "common/base/exception.h"
#include "common/base/report.h"

PVOperand::PVOperand(const PVOperandDef* def) : is_signed(0), has_value(0), _def(def) {
  value.u64 = 0;
}

PVOperand::~PVOperand() = default;

std::string PVOperand::str(bool short_form) { throw PVException("unimplemented method"); }

// Called by a host on a base object: reported, and an empty result instead of the end of
// the host's process.
nlohmann::json PVOperand::serialize() {
  PV_ERROR_M("not implemented");
  return nlohmann::json();
}
