#pragma once

// Base of the in-process data stores offered to the host: the two locks that serialise a
// store's operations and the registry of change subscriptions.
//
// Every operation of a store answers with a code, never with an exception: memory that runs out
// (1, "out of memory while ...") or an exception that a host's callback or init throws (9) is
// reported as an Error of the store, and the store's locks are released on the way.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/base/export.h"
#include "common/base/report.h"
#include "common/base/retval.h"

class PVUtilDatabase;
struct pv_db_subscribe_context;

using pv_db_subscribe_callback_t =
    std::function<pv_retval_t(pv_db_subscribe_context*, nlohmann::json new_value, nlohmann::json old_value)>;
using pv_db_subscribe_init_t = std::function<pv_retval_t(PVUtilDatabase*, pv_db_subscribe_context*)>;

// One subscription, owned by the store that registered it.
struct PV_EXPORT pv_db_subscribe_context {
  void* instance = nullptr;  // the subscriber's identity, compared by address only
  std::string subscribe_id;
  std::string uri;           // the watched key; empty watches every key of a non-exact store
  void* user_data = nullptr; // never read by the store
  pv_db_subscribe_callback_t callback;
};

// Member reports of a store name the class that defines the operation, not the object's own
// class (the stores are polymorphic only so that they can be deleted through the base).
#define PV_STORE_WARN(cls, ...) pv_report_member(PV_REPORT_WARN, typeid(cls), this, __VA_ARGS__)

class PV_EXPORT PVUtilDatabase {
 public:
  PVUtilDatabase();
  virtual ~PVUtilDatabase();
  PVUtilDatabase(const PVUtilDatabase&) = delete;
  PVUtilDatabase& operator=(const PVUtilDatabase&) = delete;

  // Registers (or overwrites) the subscription of (instance, subscribe_id, uri) and runs init
  // on it while the store is locked. An empty callback is refused with 9.
  pv_retval_t subscribe(void* instance, std::string subscribe_id, std::string uri,
                        pv_db_subscribe_callback_t callback, pv_db_subscribe_init_t init,
                        void* user_data);
  // 5 when the triple is not subscribed; free_user_data releases user_data with free().
  pv_retval_t unsubscribe(void* instance, std::string subscribe_id, std::string uri, bool free_user_data);
  // Appends the matching subscriptions in registration order. Takes no lock. 0, or 1 when memory
  // ran out (the list then holds part of them).
  pv_retval_t __get_all_subscribers(void* instance, std::string subscribe_id, std::string uri, bool exact,
                                    std::vector<pv_db_subscribe_context*>& list);

  std::mutex _mutex_inner;
  std::mutex _mutex_outer;
  std::vector<pv_db_subscribe_context*> _list_subscribe_context;
  std::map<void*, std::map<std::string, std::map<std::string, pv_db_subscribe_context*>>> _map_subscribe_context;
  std::map<void*, std::map<std::string, pv_db_subscribe_callback_t>> _map_instance_callback;
  std::map<void*, std::map<std::string, void*>> _map_instance_pointer;

 protected:
  // Both locks of a public operation, outer first; released inner first. A thread that already
  // holds them (an init or a callback calling back into its store) is refused instead of
  // blocking forever: check acquired() before doing anything.
  class __Lock {
   public:
    __Lock(PVUtilDatabase* db, const char* operation);
    ~__Lock();
    __Lock(const __Lock&) = delete;
    __Lock& operator=(const __Lock&) = delete;
    bool acquired() const { return _acquired; }
    // The code a refused operation returns.
    static constexpr pv_retval_t kReentered = PV_FAILED_NOT_READY;

   private:
    PVUtilDatabase* _db;
    bool _acquired = false;
  };

  // Calls the callback of each subscription in list order with copies of the two values; stops at
  // the first non-zero code, reports it with call_text and returns it.
  static pv_retval_t __run_callbacks(const std::vector<pv_db_subscribe_context*>& list,
                                     const nlohmann::json& new_value, const nlohmann::json& old_value,
                                     const char* call_text);

 private:
  pv_db_subscribe_context* __find_subscription(void* instance, const std::string& subscribe_id,
                                               const std::string& uri) const;

  // The thread that holds both locks, or none.
  std::atomic<std::thread::id> _lock_owner{};
};
