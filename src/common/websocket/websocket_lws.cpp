/*
 * Resolves the libwebsockets functions by name and hands them out as one table. The work happens
 * once, on the first call, and later calls return the same pointer, including a null one.
 */
#include "common/websocket/websocket_lws.h"

#include "common/util/lazy_library.h"

const pv_lws_calls_t* pv_lws() {
  static const pv_lws_calls_t* const calls = []() -> const pv_lws_calls_t* {
    // Never deleted, so the library object outlives every use of the table.
    static auto* library = new pv_lazy_library_t(
        "libwebsockets", {PV_LWS_FILE_NAME},
        {"lws_callback_on_writable", "lws_write", "lws_cancel_service", "lws_get_context", "lws_get_vhost_by_name",
         "lws_create_vhost"});
    // Filled by position: the order must match the fields of pv_lws_calls_t.
    static const pv_lws_calls_t table{
        library->function<decltype(lws_callback_on_writable)>("lws_callback_on_writable"),
        library->function<decltype(lws_write)>("lws_write"),
        library->function<decltype(lws_cancel_service)>("lws_cancel_service"),
        library->function<decltype(lws_get_context)>("lws_get_context"),
        library->function<decltype(lws_get_vhost_by_name)>("lws_get_vhost_by_name"),
        library->function<decltype(lws_create_vhost)>("lws_create_vhost"),
    };
    // All or nothing, so callers test the table once and not each pointer.
    const bool complete = table.callback_on_writable != nullptr && table.write != nullptr &&
                          table.cancel_service != nullptr && table.get_context != nullptr &&
                          table.get_vhost_by_name != nullptr && table.create_vhost != nullptr;
    return complete ? &table : nullptr;
  }();
  return calls;
}
