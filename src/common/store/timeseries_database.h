#pragma once

// Time-series store: one growing list of samples per uri, with notification of the subscribers
// of exactly that uri before each append.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/store/database.h"

class PV_EXPORT PVUtilTimeSeriesSample {
 public:
  PVUtilTimeSeriesSample();

  // {"index": ..., "payload": ..., "timestamp": ...}
  nlohmann::json serialize() const;
  // 9 when "index" or "timestamp" is missing, is not a number, or is a number that no unsigned
  // 64-bit value holds; the fields that could be read are set all the same. A value nested
  // deeper than 512 levels (k_pv_json_depth_limit) is refused with 9 and changes nothing.
  pv_retval_t deserialize(const nlohmann::json& value);

  uint64_t index;
  uint64_t timestamp;
  nlohmann::json payload;
};

class PV_EXPORT PVUtilTimeSeriesDatabase : public PVUtilDatabase {
 public:
  PVUtilTimeSeriesDatabase();
  ~PVUtilTimeSeriesDatabase() override;

  // The first failing callback's code is returned and the sample is not appended. A payload
  // nested deeper than 512 levels (k_pv_json_depth_limit) is refused with 9 before anyone is told.
  pv_retval_t append(std::string uri, PVUtilTimeSeriesSample& data);
  // Replaces samples with the uri's samples in append order; 5 when the uri has none.
  pv_retval_t query(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples);
  // For callers that hold the store's locks already (init functions and callbacks).
  pv_retval_t query_lockless(std::string uri, std::vector<PVUtilTimeSeriesSample>& samples);

  std::map<std::string, std::vector<PVUtilTimeSeriesSample>> _map_uri_samples;
};
