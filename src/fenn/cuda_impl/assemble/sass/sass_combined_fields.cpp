/*
 * Settles queued combined fields by sorting the queue in place, cutting it into runs of equal
 * table entry id and passing each run to the settle callback as an array indexed by tuple
 * position. A run is checked in full before its callback is made. Earlier runs are settled by
 * then, so a later failure leaves their results in place.
 */
#include "fenn/cuda_impl/assemble/sass/sass_combined_fields.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_decode_plan.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_attr.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_table.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"

namespace {

const PVInstructionFieldTable_SASS* find_table(const std::string& name, const pv_sass_decode_plan_t& plan,
                                               const PVInstructionSet_SASS* set) {
  // The plan's table pointers come from the set it was built against, so they serve only a caller
  // using that same set. A name not cached there still falls through to the search below.
  if (set != nullptr && set == plan.set) {
    auto it = plan.tables.find(name);
    if (it != plan.tables.end()) return it->second;
  }
  if (set != nullptr) {
    auto it = set->map_field_tables.find(name);
    if (it != set->map_field_tables.end()) return it->second;
  }
  return nullptr;
}

}  // namespace

pv_retval_t pv_sass_settle_combined_fields(std::vector<pv_sass_combined_field_t>& fields,
                                           const pv_sass_decode_plan_t& plan, const PVInstructionSet_SASS* set,
                                           const std::type_info& reporter_type, const void* reporter,
                                           std::vector<PVOperand_SASS*>& slots, const pv_sass_settle_group_t& settle) {
  // A stable insertion sort: an instruction meets a handful of such fields, and std::stable_sort
  // would take a buffer from the heap for each.
  for (size_t i = 1; i < fields.size(); ++i) {
    // Copied out because the shift overwrites fields[i]. The strict comparison keeps equal ids in
    // the order met: 7, 3, 7 becomes 3, 7, 7 with the two sevens unswapped.
    const pv_sass_combined_field_t field = fields[i];
    size_t j = i;
    for (; j > 0 && fields[j - 1].attr->table_entry_id > field.attr->table_entry_id; --j) fields[j] = fields[j - 1];
    fields[j] = field;
  }
  for (size_t first = 0; first < fields.size();) {
    size_t last = first;
    while (last < fields.size() && fields[last].attr->table_entry_id == fields[first].attr->table_entry_id) ++last;

    // The first field names the table for the whole run, so fields that share an entry id must
    // share a table.
    const std::string& table_name = fields[first].attr->table_name;
    const PVInstructionFieldTable_SASS* table = find_table(table_name, plan, set);
    if (table == nullptr) {
      pv_report_member(PV_REPORT_WARN, reporter_type, reporter, "failed to process combined values, table not found: %s",
                       table_name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    // This must come before the slots are filled, since that indexing is unchecked. With three
    // values per tuple, id 2 passes and id 3 is refused.
    for (size_t i = first; i < last; ++i) {
      if (static_cast<int64_t>(fields[i].attr->table_param_id) >= table->nb_seperated_value) {
        pv_report_member(PV_REPORT_WARN, reporter_type, reporter,
                         "failed to process combined values, table param id exceed range: table_param_id(%d), "
                         "nb_seperated_values(%d)",
                         static_cast<int>(fields[i].attr->table_param_id), static_cast<int>(table->nb_seperated_value));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    // Clearing every slot keeps an operand of the previous run from hiding a gap in this one.
    slots.assign(static_cast<size_t>(table->nb_seperated_value), nullptr);
    for (size_t i = first; i < last; ++i) slots[fields[i].attr->table_param_id] = fields[i].operand;
    for (size_t p = 0; p < slots.size(); ++p) {
      if (slots[p] == nullptr) {
        pv_report_member(PV_REPORT_WARN, reporter_type, reporter,
                         "failed to process combined values, missed operand: table_name(%s), table_param_id(%lu)",
                         table_name.c_str(), static_cast<unsigned long>(p));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    pv_retval_t retval = settle(table_name, *table, slots);
    if (retval != PV_SUCCESS) return retval;
    first = last;
  }
  return PV_SUCCESS;
}
