/*
 * Stores JSON values under string keys in one sorted map and tells subscribers about a new value
 * before it is stored. A set checks the uri and the nesting depth, runs the callbacks with the new
 * and the old value, and writes only if they all succeed. Reads and deletes look for the exact key
 * first and take a trailing '*' as a prefix mark only when there is none; neither runs callbacks.
 * The component forms build the uri and leave the locking to the string forms.
 */
#include "common/store/kv_database.h"

#include <utility>

#include "common/base/guarded_call.h"
#include "common/util/json_depth.h"

using json = nlohmann::json;

namespace {

bool __is_wildcard(const std::string& uri) { return !uri.empty() && uri.back() == '*'; }

bool __has_prefix(const std::string& key, const std::string& prefix) {
  // compare() cuts the range at the key's end, so a key shorter than the prefix compares unequal
  // instead of throwing.
  return key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PVUtilKVDatabase::PVUtilKVDatabase() = default;

PVUtilKVDatabase::~PVUtilKVDatabase() = default;

std::string PVUtilKVDatabase::__uri_of_components(const std::vector<std::string>& components) {
  std::string uri;
  // {"a", "b"} gives "/a/b" and an empty list gives "". A '/' inside a component is not escaped,
  // so {"a/b"} names the same key as {"a", "b"}.
  for (const std::string& component : components) {
    uri += '/';
    uri += component;
  }
  return uri;
}

pv_retval_t PVUtilKVDatabase::set_resource(std::string uri, const json& resource) {
  return pv_guarded_call(this, "setting a resource", [&]() -> pv_retval_t {
    __Lock lock(this, "set_resource");
    if (!lock.acquired()) return __Lock::kReentered;

    if (uri.empty() || uri[0] != '/') {
      PV_STORE_WARN(PVUtilKVDatabase, "invalid uri to insert");
      return PV_FAILED_INVALID_INPUT;
    }
    // Callbacks get copies and the store keeps one: nothing may recurse deeper than the limit.
    if (!pv_json_depth_within(resource)) {
      PV_STORE_WARN(PVUtilKVDatabase, "invalid resource, nested deeper than %llu levels: uri(%s)",
                    static_cast<unsigned long long>(k_pv_json_depth_limit), uri.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    auto current = _map_uri_resource.find(uri);
    if (current != _map_uri_resource.end()) {
      PV_STORE_WARN(PVUtilKVDatabase, "resource already exists, udpate: uri(%s)", uri.c_str());
    }

    std::vector<pv_db_subscribe_context*> list;
    pv_retval_t retval = __get_all_subscribers(nullptr, "", uri, false, list);
    if (retval != PV_SUCCESS) return retval;
    if (!list.empty()) {
      // A new key has no old value, so its subscribers get the JSON string "" in its place. The
      // copy is made only when somebody is subscribed.
      json old_value = current != _map_uri_resource.end() ? current->second : json("");
      retval = __run_callbacks(
          list, resource, old_value,
          "subs_ctx->callback( subs_ctx, resource, this->_map_uri_resource.count(uri) > 0 ? "
          "this->_map_uri_resource[uri] : \"\" )");
      if (retval != PV_SUCCESS) {
        PV_STORE_WARN(PVUtilKVDatabase, "failed to execute callback, set failed: uri(%s)", uri.c_str());
        return retval;
      }
    }
    // Copied before the key goes in: a copy that runs out of memory leaves no key behind.
    json stored = resource;
    _map_uri_resource[uri] = std::move(stored);
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilKVDatabase::set_resource(std::vector<std::string> components, const json& resource) {
  return pv_guarded_call(this, "setting a resource", [&]() -> pv_retval_t {
    if (components.empty()) {
      PV_STORE_WARN(PVUtilKVDatabase, "empty uri to insert");
      return PV_FAILED_INVALID_INPUT;
    }
    // No lock is taken at this level: the string form takes it, and would be refused if this
    // thread already held it.
    return set_resource(__uri_of_components(components), resource);
  });
}

pv_retval_t PVUtilKVDatabase::get_resource(std::string uri, json& result) {
  return pv_guarded_call(this, "reading a resource", [&]() -> pv_retval_t {
    __Lock lock(this, "get_resource");
    if (!lock.acquired()) return __Lock::kReentered;

    // A stored key is read as itself, even when it ends in '*'.
    auto found = _map_uri_resource.find(uri);
    if (found != _map_uri_resource.end()) {
      result = found->second;
    } else if (__is_wildcard(uri)) {
      std::string prefix = uri.substr(0, uri.size() - 1);
      // Set before the loop, so that a prefix without matches gives [] and not what the caller had
      // in result.
      result = json::array();
      for (auto it = _map_uri_resource.lower_bound(prefix);
           it != _map_uri_resource.end() && __has_prefix(it->first, prefix); ++it) {
        result.push_back(it->second);
      }
    } else {
      result = json("");
    }
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilKVDatabase::get_resource(std::vector<std::string> components, json& result) {
  return pv_guarded_call(this, "reading a resource",
                         [&]() -> pv_retval_t { return get_resource(__uri_of_components(components), result); });
}

pv_retval_t PVUtilKVDatabase::delete_resource(std::string uri) {
  return pv_guarded_call(this, "deleting a resource", [&]() -> pv_retval_t {
    __Lock lock(this, "delete_resource");
    if (!lock.acquired()) return __Lock::kReentered;

    auto found = _map_uri_resource.find(uri);
    if (found != _map_uri_resource.end()) {
      _map_uri_resource.erase(found);
      return PV_SUCCESS;
    }
    if (!__is_wildcard(uri)) return PV_FAILED_NOT_EXIST;
    std::string prefix = uri.substr(0, uri.size() - 1);
    auto it = _map_uri_resource.lower_bound(prefix);
    while (it != _map_uri_resource.end() && __has_prefix(it->first, prefix)) it = _map_uri_resource.erase(it);
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilKVDatabase::delete_resource(std::vector<std::string> components) {
  return pv_guarded_call(this, "deleting a resource",
                         [&]() -> pv_retval_t { return delete_resource(__uri_of_components(components)); });
}
