/*
 * Keeps the subscriptions of a store and serialises its operations. Each subscription record is
 * entered twice: the nested map finds it by its triple, and the list holds it in registration
 * order, which is also the order of notification. Public operations wrap their body in
 * pv_guarded_call and take __Lock inside it, so the locks are released before a thrown exception
 * becomes a code. Derived stores call __get_all_subscribers() and then __run_callbacks() with that
 * lock held, so a callback that calls a locking operation of its own store is refused.
 */
#include "common/store/database.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/base/guarded_call.h"

using json = nlohmann::json;

PVUtilDatabase::PVUtilDatabase() = default;

PVUtilDatabase::~PVUtilDatabase() {
  // user_data belongs to the host and is never released here.
  for (pv_db_subscribe_context* subs_ctx : _list_subscribe_context) delete subs_ctx;
  _list_subscribe_context.clear();
}

PVUtilDatabase::__Lock::__Lock(PVUtilDatabase* db, const char* operation) : _db(db) {
  // A thread's own id is stored only by that thread, so this comparison is reliable before any
  // lock is held: other threads can change the owner meanwhile, but not to or from this id.
  if (db->_lock_owner.load() == std::this_thread::get_id()) {
    pv_report_member(PV_REPORT_WARN, typeid(PVUtilDatabase), db,
                     "refused call from inside a callback or init of the same store, it would "
                     "deadlock: operation(%s)",
                     operation);
    return;
  }
  db->_mutex_outer.lock();
  db->_mutex_inner.lock();
  db->_lock_owner.store(std::this_thread::get_id());
  _acquired = true;
}

PVUtilDatabase::__Lock::~__Lock() {
  // A refused guard holds nothing. The locks belong to an outer operation of the same thread,
  // which releases them itself.
  if (!_acquired) return;
  // Cleared while the locks are still held. After the unlock another thread could already have
  // entered its id, and clearing it then would let a nested call of that thread block on its own
  // locks.
  _db->_lock_owner.store(std::thread::id());
  _db->_mutex_inner.unlock();
  _db->_mutex_outer.unlock();
}

pv_db_subscribe_context* PVUtilDatabase::__find_subscription(void* instance, const std::string& subscribe_id,
                                                             const std::string& uri) const {
  auto by_instance = _map_subscribe_context.find(instance);
  if (by_instance == _map_subscribe_context.end()) return nullptr;
  auto by_id = by_instance->second.find(subscribe_id);
  if (by_id == by_instance->second.end()) return nullptr;
  auto by_uri = by_id->second.find(uri);
  if (by_uri == by_id->second.end()) return nullptr;
  return by_uri->second;
}

pv_retval_t PVUtilDatabase::subscribe(void* instance, std::string subscribe_id, std::string uri,
                                      pv_db_subscribe_callback_t callback, pv_db_subscribe_init_t init,
                                      void* user_data) {
  return pv_guarded_call(this, "subscribing", [&]() -> pv_retval_t {
    __Lock lock(this, "subscribe");
    if (!lock.acquired()) return __Lock::kReentered;

    // A subscription without a callback would fail the first change that selects it.
    if (!callback) {
      PV_STORE_WARN(PVUtilDatabase, "failed to subscribe, empty callback: instance(%p), subscribe_id(%s), uri(%s)",
                    instance, subscribe_id.c_str(), uri.c_str());
      return PV_FAILED_INVALID_INPUT;
    }

    pv_db_subscribe_context* subs_ctx = __find_subscription(instance, subscribe_id, uri);
    if (subs_ctx != nullptr) {
      PV_STORE_WARN(PVUtilDatabase, "duplicate subscription, overwrite: instance(%p), subscribe_id(%s), uri(%s)",
                    instance, subscribe_id.c_str(), uri.c_str());
    } else {
      // Filled before it is entered, and entered in the map and the list or in neither, also
      // when memory runs out on the way.
      auto record = std::make_unique<pv_db_subscribe_context>();
      record->instance = instance;
      record->subscribe_id = subscribe_id;
      record->uri = uri;
      std::map<std::string, pv_db_subscribe_context*>& by_uri = _map_subscribe_context[instance][subscribe_id];
      // The reference stays valid because std::map does not move its nodes. The slot is null until
      // the list holds the record too.
      pv_db_subscribe_context*& slot = by_uri[uri];
      try {
        _list_subscribe_context.push_back(record.get());
      } catch (...) {
        // Takes the null slot out again, so that map and list agree; record still owns the memory
        // and frees it.
        by_uri.erase(uri);
        throw;
      }
      slot = subs_ctx = record.release();
    }
    // Reached by new and overwritten subscriptions alike: an overwrite keeps the record's address
    // and its place in the list.
    subs_ctx->user_data = user_data;
    subs_ctx->callback = std::move(callback);

    if (init) {
      pv_retval_t retval = init(this, subs_ctx);
      if (retval != PV_SUCCESS) {
        PV_CHECK_RETVAL(retval, "init(this, subs_ctx)");
        PV_STORE_WARN(PVUtilDatabase, "failed to init subscription: instance(%p), subscribe_id(%s), uri(%s)",
                      instance, subscribe_id.c_str(), uri.c_str());
        return retval;
      }
    }
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilDatabase::unsubscribe(void* instance, std::string subscribe_id, std::string uri,
                                        bool free_user_data) {
  return pv_guarded_call(this, "unsubscribing", [&]() -> pv_retval_t {
    __Lock lock(this, "unsubscribe");
    if (!lock.acquired()) return __Lock::kReentered;

    pv_db_subscribe_context* subs_ctx = __find_subscription(instance, subscribe_id, uri);
    if (subs_ctx == nullptr) {
      PV_STORE_WARN(PVUtilDatabase,
                    "failed to unsubscribe, subscription not exist: instance(%p), subscribe_id(%s), uri(%s)",
                    instance, subscribe_id.c_str(), uri.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    // Emptied inner maps stay; lookups treat them as missing levels.
    _map_subscribe_context[instance][subscribe_id].erase(uri);
    _list_subscribe_context.erase(
        std::find(_list_subscribe_context.begin(), _list_subscribe_context.end(), subs_ctx));
    // Has to come before the delete, because the pointer is read from the record. free() suits
    // only memory that came from malloc() or its relatives.
    if (free_user_data && subs_ctx->user_data != nullptr) free(subs_ctx->user_data);
    delete subs_ctx;
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilDatabase::__get_all_subscribers(void* instance, std::string subscribe_id, std::string uri,
                                                  bool exact, std::vector<pv_db_subscribe_context*>& list) {
  return pv_guarded_call(this, "listing subscriptions", [&]() -> pv_retval_t {
    for (pv_db_subscribe_context* subs_ctx : _list_subscribe_context) {
      // A null instance, an empty subscribe_id or an empty uri switches its own filter off, so
      // (nullptr, "", uri) asks for the subscribers of one uri, whoever they are.
      if (instance != nullptr && instance != subs_ctx->instance) continue;
      if (!subscribe_id.empty() && subscribe_id != subs_ctx->subscribe_id) continue;
      // For the uri "/job/7/state", a subscription to "/job/7" matches when exact is false and
      // does not when it is true.
      if (!uri.empty()) {
        // Not exact: the subscription watches every key that contains its uri anywhere.
        bool match = exact ? subs_ctx->uri == uri
                           : subs_ctx->uri.empty() || uri.find(subs_ctx->uri) != std::string::npos;
        if (!match) continue;
      }
      list.push_back(subs_ctx);
    }
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilDatabase::__run_callbacks(const std::vector<pv_db_subscribe_context*>& list,
                                            const json& new_value, const json& old_value, const char* call_text) {
  // Subscribers earlier in the list have already been told when a later one fails; those after it
  // are not called.
  for (pv_db_subscribe_context* subs_ctx : list) {
    pv_retval_t retval = subs_ctx->callback(subs_ctx, new_value, old_value);
    if (retval != PV_SUCCESS) {
      PV_CHECK_RETVAL(retval, call_text);
      return retval;
    }
  }
  return PV_SUCCESS;
}
