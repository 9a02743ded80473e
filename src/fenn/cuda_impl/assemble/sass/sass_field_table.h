#pragma once

// The lookup table of "combined" encoding fields: one number stored in the instruction word
// stands for a tuple of several operand values (one byte each, in table-parameter order).

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "common/base/retval.h"

class PVInstructionFieldTable_SASS {
 public:
  // Adds the mappings of one serialized FieldTableProto; nothing is cleared first, and every
  // tuple must have the length that the table's first mapping fixed.
  pv_retval_t from_proto(std::istream& stream);

  std::string table_name;
  // Positions of the table's tuples; -1 while the table holds no mapping.
  int64_t nb_seperated_value = -1;
  std::map<std::vector<uint8_t>, uint64_t> map_seperated2combined;
  std::map<uint64_t, std::vector<uint8_t>> map_combined2seperated;
};
