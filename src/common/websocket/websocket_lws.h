#pragma once

// The libwebsockets calls of the WebSocket wrapper. The connections come from the host, which has
// libwebsockets loaded: the calls are resolved on first use rather than linked.

#include <libwebsockets.h>

struct pv_lws_calls_t {
  decltype(&lws_callback_on_writable) callback_on_writable;
  decltype(&lws_write) write;
  decltype(&lws_cancel_service) cancel_service;
  decltype(&lws_get_context) get_context;
  decltype(&lws_get_vhost_by_name) get_vhost_by_name;
  decltype(&lws_create_vhost) create_vhost;
};

// The calls, or null when libwebsockets or one of them is missing (reported when first asked).
const pv_lws_calls_t* pv_lws();
