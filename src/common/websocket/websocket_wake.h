#pragma once

// Writable events for texts queued on any thread. libwebsockets lets a thread other than the one
// that services a context do one thing only: wake the service loop (lws_cancel_service). The
// wake reaches every protocol of every vhost of the context, on the service thread, as
// LWS_CALLBACK_EVENT_WAIT_CANCELLED. So the library keeps a vhost of its own (no listener, one
// protocol) in each context that has a wrapped connection; its protocol asks there for the
// writable event of each connection that has texts waiting. The host's loop and callbacks stay
// as they are.

struct lws;

// Registers the instance's connection. Called on the thread that services the connection (its
// established event, as a host makes the instance there); creates the context's vhost the first
// time. False, with a report, when no wake can reach the connection.
bool pv_websocket_wake_attach(const void* instance, struct lws* wsi);

// From any thread: the instance's connection gets a writable event on its service thread. False
// when the instance is not attached; nothing is done then.
bool pv_websocket_wake_request(const void* instance);

// Forgets the instance (it is being destroyed).
void pv_websocket_wake_detach(const void* instance);
