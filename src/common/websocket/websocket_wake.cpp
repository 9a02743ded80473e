#include "common/websocket/websocket_wake.h"

#include <cstring>
#include <map>
#include <mutex>

#include "common/base/report.h"
#include "common/websocket/websocket_lws.h"

namespace {

constexpr const char* k_wake_name = "pivane-websocket-wake";

struct connection_t {
  struct lws_context* context;  // null once the context's wake vhost has gone
  struct lws* wsi;
  bool pending;  // a wake is on its way and the writable event not yet asked for
};

struct registry_t {
  std::mutex mutex;
  std::map<const void*, connection_t> connections;  // by instance
};

// Never destroyed: a service loop may deliver a wake until the process ends.
registry_t& registry() {
  static auto* const instance = new registry_t;
  return *instance;
}

// The wake vhost's protocol, on the service thread of the context whose loop was woken.
int wake_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void*, size_t) {
  if (wsi == nullptr || (reason != LWS_CALLBACK_EVENT_WAIT_CANCELLED && reason != LWS_CALLBACK_PROTOCOL_DESTROY)) {
    return 0;
  }
  const pv_lws_calls_t* calls = pv_lws();
  struct lws_context* context = calls->get_context(wsi);
  try {
    registry_t& shared = registry();
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (auto& [instance, connection] : shared.connections) {
      if (connection.context != context) continue;
      if (reason == LWS_CALLBACK_PROTOCOL_DESTROY) {
        connection.context = nullptr;
      } else if (connection.pending) {
        connection.pending = false;
        calls->callback_on_writable(connection.wsi);
      }
    }
  } catch (...) {
    // Nothing may unwind into libwebsockets' C frames; a lock that cannot be taken loses the wake.
  }
  return 0;
}

const struct lws_protocols k_wake_protocols[] = {
    {k_wake_name, wake_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

bool pv_websocket_wake_attach(const void* instance, struct lws* wsi) {
  const pv_lws_calls_t* calls = pv_lws();
  if (calls == nullptr) return false;
  struct lws_context* context = calls->get_context(wsi);
  if (calls->get_vhost_by_name(context, k_wake_name) == nullptr) {
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.vhost_name = k_wake_name;
    info.protocols = k_wake_protocols;
    if (calls->create_vhost(context, &info) == nullptr) {
      PV_WARN("failed to create websocket wake vhost: texts queued on other threads wait for the service thread");
      return false;
    }
  }
  registry_t& shared = registry();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.connections[instance] = {context, wsi, false};
  return true;
}

bool pv_websocket_wake_request(const void* instance) {
  registry_t& shared = registry();
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto found = shared.connections.find(instance);
  if (found == shared.connections.end()) return false;
  if (found->second.context == nullptr) return true;  // the context has gone: nothing can be sent
  // One wake at a time is enough: the writable event it brings sends what is queued by then, and
  // each fragment written asks for the next while texts remain.
  if (!found->second.pending) {
    found->second.pending = true;
    pv_lws()->cancel_service(found->second.context);
  }
  return true;
}

void pv_websocket_wake_detach(const void* instance) {
  registry_t& shared = registry();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.connections.erase(instance);
}
