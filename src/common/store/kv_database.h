#pragma once

// Key-value store: JSON resources under path-like uris, with notification before every set.
// A read or delete uri that is not a key and ends in '*' stands for every key with that prefix.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/store/database.h"

class PV_EXPORT PVUtilKVDatabase : public PVUtilDatabase {
 public:
  PVUtilKVDatabase();
  ~PVUtilKVDatabase() override;

  // The uri must begin with '/' (9 otherwise). Subscribers whose uri occurs in this uri (or is
  // empty) are told first; the first failing callback's code is returned and nothing is stored.
  // A resource nested deeper than 512 levels (k_pv_json_depth_limit) is refused with 9 before
  // anyone is told.
  pv_retval_t set_resource(std::string uri, const nlohmann::json& resource);
  // The path forms all use the uri "/c1/c2/.../cn"; set refuses an empty list with 9, get and
  // delete use the empty uri for it.
  pv_retval_t set_resource(std::vector<std::string> components, const nlohmann::json& resource);
  // Always 0: the resource, an array of the prefix's resources in key order, or "" when none.
  pv_retval_t get_resource(std::string uri, nlohmann::json& result);
  pv_retval_t get_resource(std::vector<std::string> components, nlohmann::json& result);
  // 5 when a plain uri is not a key; a prefix that matches nothing gives 0.
  pv_retval_t delete_resource(std::string uri);
  pv_retval_t delete_resource(std::vector<std::string> components);

  std::map<std::string, nlohmann::json> _map_uri_resource;

 private:
  static std::string __uri_of_components(const std::vector<std::string>& components);
};
