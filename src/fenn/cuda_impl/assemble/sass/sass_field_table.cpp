/*
 * Loads a field table from its protobuf message into two maps, from key tuple to combined value
 * and back, so that either can be looked up from the other.
 */
#include "fenn/cuda_impl/assemble/sass/sass_field_table.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_description_runtime.h"
#include "instruction.pb.h"

pv_retval_t PVInstructionFieldTable_SASS::from_proto(std::istream& stream) {
  pv_verify_description_runtime();
  FieldTableProto proto;
  if (!pv_parse_description_member(proto, stream)) {
    PV_WARN_M("failed to parse field table metadata from proto string");
    return PV_FAILED;
  }

  table_name = proto.table_name();
  for (const FieldTableMappingEntry& mapping : proto.mappings()) {
    // Only the low byte of a key is stored: the tuple is compared byte-wise with operand values.
    std::vector<uint8_t> tuple;
    tuple.reserve(mapping.keys_size());
    for (int32_t key : mapping.keys()) {
      tuple.push_back(static_cast<uint8_t>(key));
    }
    // -1 means that no mapping has set the tuple length yet. If the first has 3 keys, a later one
    // with 2 ends the load, with the earlier entries already filed.
    if (nb_seperated_value == -1) {
      nb_seperated_value = static_cast<int64_t>(tuple.size());
    } else if (static_cast<int64_t>(tuple.size()) != nb_seperated_value) {
      PV_WARN_M("field table mapping entry has different number of keys: table_name(%s), "
                "nb_seperated_value(%ld), list_seperated_value.size(%lu)",
                table_name.c_str(), nb_seperated_value, tuple.size());
      return PV_FAILED;
    }
    uint64_t combined = static_cast<uint64_t>(static_cast<int64_t>(mapping.value()));
    // The tuple is copied here and moved on the next line, so the two must keep this order. A
    // repeated tuple or value replaces the earlier entry.
    map_seperated2combined[tuple] = combined;
    map_combined2seperated[combined] = std::move(tuple);
  }
  return PV_SUCCESS;
}
