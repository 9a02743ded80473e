#include "common/store/timeseries_database.h"

#include <cmath>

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
      PV_WARN_M("invalid timeseries sample, %s is not a number: payload(%s)", field.key, __message_text(value).c_str());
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
}

PVUtilTimeSeriesDatabase::PVUtilTimeSeriesDatabase() = default;

PVUtilTimeSeriesDatabase::~PVUtilTimeSeriesDatabase() = default;

pv_retval_t PVUtilTimeSeriesDatabase::append(std::string uri, PVUtilTimeSeriesSample& data) {
  __Lock lock(this, "append");
  if (!lock.acquired()) return __Lock::kReentered;

  std::vector<pv_db_subscribe_context*> list;
  __get_all_subscribers(nullptr, "", uri, true, list);
  if (!list.empty()) {
    pv_retval_t retval =
        __run_callbacks(list, data.serialize(), json(""), "subs_ctx->callback( subs_ctx, data.serialize(), \"\" )");
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilTimeSeriesDatabase, "failed to execute callback, set failed: uri(%s)", uri.c_str());
      return retval;
    }
  }
  _map_uri_samples[uri].push_back(data);
  return PV_SUCCESS;
}

pv_retval_t PVUtilTimeSeriesDatabase::query(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples) {
  __Lock lock(this, "query");
  if (!lock.acquired()) return __Lock::kReentered;
  return query_lockless(uri, samples);
}

pv_retval_t PVUtilTimeSeriesDatabase::query_lockless(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples) {
  auto found = _map_uri_samples.find(uri);
  if (found == _map_uri_samples.end()) {
    PV_STORE_WARN(PVUtilTimeSeriesDatabase, "failed query, uri not found: uri(%s)", uri.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  samples = found->second;
  return PV_SUCCESS;
}
