#pragma once

// One WebSocket connection of libwebsockets, wrapped for the host. Texts queued from any thread
// leave as text messages, one fragment of at most 4096 bytes per writable event of the
// connection; received bytes gather in a fixed receive buffer. The host owns the connection,
// its context, its service loop and its callbacks: it calls wsi_send_chunk from the writable
// event and recv_to_buf from the receive event. The writable events are asked for by the
// instance, also for texts queued on other threads while the loop waits, so an ordinary blocking
// loop (lws_service(context, 0)) sends every text: a send wakes the loop (lws_cancel_service), and
// a vhost of the library's own in the connection's context, "pivane-websocket-wake", asks for the
// event on the service thread. The host's protocols see LWS_CALLBACK_EVENT_WAIT_CANCELLED then.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base/export.h"
#include "common/base/retval.h"

struct lws;

class PV_EXPORT PVUtilWebSocketInstance {
 public:
  static constexpr uint64_t kFragmentSize = 4096;
  static constexpr uint64_t kRecvCapacity = 32ull << 20;
  static constexpr uint64_t kSendCapacity = (32ull << 20) + 16;

  // wsi stays the host's and must outlive the instance; host_flag is only stored. Made on the
  // thread that services the connection, as from its established event.
  PVUtilWebSocketInstance(struct lws* wsi, volatile bool* host_flag);
  // Drops texts not yet sent and asks for one more writable event, which the host must not
  // deliver to this instance.
  ~PVUtilWebSocketInstance();
  PVUtilWebSocketInstance(const PVUtilWebSocketInstance&) = delete;
  PVUtilWebSocketInstance& operator=(const PVUtilWebSocketInstance&) = delete;

  // Queues a copy of text and has a writable event asked for; from any thread. A text that is not
  // UTF-8 is refused with 9 (the peer would close the connection on it).
  pv_retval_t send(std::string text);
  // Queues the map as one compact JSON object (keys in order); an empty map sends "null". A key or
  // string that is not UTF-8, or a value nested deeper than 512 levels (k_pv_json_depth_limit),
  // is refused with 9.
  pv_retval_t send(std::map<std::string, nlohmann::json>&& values);
  // Writes the next fragment of the front text: 0 when written or nothing is queued, 1 when the
  // write failed or the instance has no connection (the same fragment goes again at the next
  // writable event).
  static pv_retval_t wsi_send_chunk(PVUtilWebSocketInstance* instance);

  // Appends received bytes; 1 without copying anything when they do not fit.
  pv_retval_t recv_to_buf(void* data, uint64_t count);
  // The received bytes since the last reset start here.
  void* export_recv_buf();
  void reset_recv_buf();
  pv_retval_t sync_send();

  std::deque<std::string> _queue_message;
  std::deque<uint64_t> _queue_offset;  // bytes of each queued text already written
  std::unique_ptr<uint8_t[]> _send_buf;
  std::unique_ptr<uint8_t[]> _recv_buf;
  uint64_t _recv_len = 0;
  std::mutex _mutex_send;
  struct lws* _wsi;
  volatile bool* _host_flag;
};
