/*
 * Copies a field onto the heap through the protected copy constructor, ranges included.
 */
#include "common/model/field_attr.h"

PVInstructionFieldAttr::PVInstructionFieldAttr() = default;

PVInstructionFieldAttr::~PVInstructionFieldAttr() = default;

PVInstructionFieldAttr* PVInstructionFieldAttr::clone() const {
  return new PVInstructionFieldAttr(*this);
}
