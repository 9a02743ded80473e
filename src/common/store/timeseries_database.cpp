#include "common/store/timeseries_database.h"

#include <cmath>

#include "common/base/guarded_call.h"
#include "common/util/json_depth.h"

using json = nlohmann::json;

PVUtilTimeSeriesSample::PVUtilTimeSeriesSample() : index(0), timestamp(0), payload("") {}

json PVUtilTimeSeriesSample::serialize() const {
  json value = json::object();
  value["index"] = index;
  value["timestamp"] = timestamp;
  value["payload"] = payload;
  return value;
}

namespace {

// A float outside [0, 2^64) or not finite has no unsigned 64-bit value; converting it is undefined.
bool __fits_uint64(const json& number) {
  if (!number.is_number_float()) return true;
  double value = number.get<double>();
  return std::isfinite(value) && value > -1.0 && value < 18446744073709551616.0;
}

// A report must not throw: bytes that are not UTF-8 are shown replaced.
std::string __message_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

pv_retval_t PVUtilTimeSeriesSample::deserialize(const json& value) {
  return pv_guarded_call(this, "reading a timeseries sample", [&]() -> pv_retval_t {
    // The reports below dump the value and the payload is copied: both recurse.
    if (!pv_json_depth_within(value)) {
      PV_WARN_M("invalid timeseries sample, nested deeper than %llu levels",
                static_cast<unsigned long long>(k_pv_json_depth_limit));
      return PV_FAILED_INVALID_INPUT;
    }
    pv_retval_t retval = PV_SUCCESS;
    struct {
      const char* key;
      uint64_t* field;
    } const fields[] = {{"index", &index}, {"timestamp", &timestamp}};
    for (const auto& field : fields) {
      if (!value.is_object() || !value.contains(field.key)) {
        PV_WARN_M("invalid timeseries sample, missing %s: payload(%s)", field.key, __message_text(value).c_str());
        retval = PV_FAILED_INVALID_INPUT;
        continue;
      }
      const json& number = value.at(field.key);
      // A sample comes from outside (a host's message): a string or a boolean where a number
      // belongs is bad input like any other, not an exception out of the library.
      if (!number.is_number()) {
        PV_WARN_M("invalid timeseries sample, %s is not a number: payload(%s)", field.key,
                  __message_text(value).c_str());
        retval = PV_FAILED_INVALID_INPUT;
        continue;
      }
      if (!__fits_uint64(number)) {
        PV_WARN_M("invalid timeseries sample, %s out of range: payload(%s)", field.key, __message_text(value).c_str());
        retval = PV_FAILED_INVALID_INPUT;
        continue;
      }
      *field.field = number.get<uint64_t>();
    }
    if (value.is_object() && value.contains("payload")) payload = value.at("payload");
    return retval;
  });
}

PVUtilTimeSeriesDatabase::PVUtilTimeSeriesDatabase() = default;

PVUtilTimeSeriesDatabase::~PVUtilTimeSeriesDatabase() = default;

pv_retval_t PVUtilTimeSeriesDatabase::append(std::string uri, PVUtilTimeSeriesSample& data) {
  return pv_guarded_call(this, "appending a timeseries sample", [&]() -> pv_retval_t {
    __Lock lock(this, "append");
    if (!lock.acquired()) return __Lock::kReentered;

    // The callbacks get the sample's JSON form and the store keeps a copy: nothing may recurse
    // deeper than the limit.
    if (!pv_json_depth_within(data.payload)) {
      PV_STORE_WARN(PVUtilTimeSeriesDatabase,
                    "invalid timeseries sample, payload nested deeper than %llu levels: uri(%s)",
                    static_cast<unsigned long long>(k_pv_json_depth_limit), uri.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    std::vector<pv_db_subscribe_context*> list;
    pv_retval_t retval = __get_all_subscribers(nullptr, "", uri, true, list);
    if (retval != PV_SUCCESS) return retval;
    if (!list.empty()) {
      retval =
          __run_callbacks(list, data.serialize(), json(""), "subs_ctx->callback( subs_ctx, data.serialize(), \"\" )");
      if (retval != PV_SUCCESS) {
        PV_STORE_WARN(PVUtilTimeSeriesDatabase, "failed to execute callback, set failed: uri(%s)", uri.c_str());
        return retval;
      }
    }
    // A uri is in the map with at least one sample, also when memory runs out on the way.
    auto found = _map_uri_samples.find(uri);
    if (found != _map_uri_samples.end()) {
      found->second.push_back(data);
    } else {
      _map_uri_samples.emplace(uri, std::vector<PVUtilTimeSeriesSample>{data});
    }
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilTimeSeriesDatabase::query(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples) {
  return pv_guarded_call(this, "querying timeseries samples", [&]() -> pv_retval_t {
    __Lock lock(this, "query");
    if (!lock.acquired()) return __Lock::kReentered;
    return query_lockless(uri, samples);
  });
}

pv_retval_t PVUtilTimeSeriesDatabase::query_lockless(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples) {
  return pv_guarded_call(this, "querying timeseries samples", [&]() -> pv_retval_t {
    auto found = _map_uri_samples.find(uri);
    if (found == _map_uri_samples.end()) {
      PV_STORE_WARN(PVUtilTimeSeriesDatabase, "failed query, uri not found: uri(%s)", uri.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    samples = found->second;
    return PV_SUCCESS;
  });
}
