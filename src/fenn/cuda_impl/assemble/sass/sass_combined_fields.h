#pragma once

// A "combined" encoding field holds one number that a field table maps to a tuple of operand
// values. The decoder and the encoder meet such fields one at a time and settle them last, one
// table entry at a time: this walk groups them, finds each group's table and lines the group's
// operands up in the table's tuple order.

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/base/retval.h"

class PVInstructionFieldAttr_SASS;
class PVInstructionFieldTable_SASS;
class PVInstructionSet_SASS;
class PVOperand_SASS;
struct pv_sass_decode_plan_t;

struct pv_sass_combined_field_t {
  const PVInstructionFieldAttr_SASS* attr;
  PVOperand_SASS* operand;
};

// What is done with one group: its table and its operands, one per tuple position.
using pv_sass_settle_group_t = std::function<pv_retval_t(
    const std::string& table_name, const PVInstructionFieldTable_SASS& table, const std::vector<PVOperand_SASS*>& slots)>;

// Groups fields by table entry id (the order met breaks ties), finds each group's table (the
// plan's when the plan was built against set, else set's), and settles the groups in entry id
// order. Reports go out under the tag of reporter (of type reporter_type). Stops at the first
// failure: 5 for a missing table, 9 for a position outside the table's tuples or a position
// that no operand fills, else what settle returned. slots is scratch space.
pv_retval_t pv_sass_settle_combined_fields(std::vector<pv_sass_combined_field_t>& fields,
                                           const pv_sass_decode_plan_t& plan, const PVInstructionSet_SASS* set,
                                           const std::type_info& reporter_type, const void* reporter,
                                           std::vector<PVOperand_SASS*>& slots, const pv_sass_settle_group_t& settle);
