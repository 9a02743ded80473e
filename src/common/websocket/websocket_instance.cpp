#include "common/websocket/websocket_instance.h"

#include <cstring>
#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/util/json_depth.h"
#include "common/util/util_string.h"
#include "common/websocket/websocket_lws.h"
#include "common/websocket/websocket_wake.h"

using json = nlohmann::json;

static_assert(LWS_PRE <= 16, "the send buffer's headroom is 16 bytes");

namespace {

// On the thread that services the connection only.
void request_writable(struct lws* wsi) {
  if (wsi != nullptr && pv_lws() != nullptr) pv_lws()->callback_on_writable(wsi);
}

// A connection that is not there fails like a broken one.
int write_fragment(struct lws* wsi, unsigned char* payload, size_t length, enum lws_write_protocol flags) {
  if (wsi == nullptr || pv_lws() == nullptr) return -1;
  return pv_lws()->write(wsi, payload, length, flags);
}

}  // namespace

PVUtilWebSocketInstance::PVUtilWebSocketInstance(struct lws* wsi, volatile bool* host_flag)
    : _send_buf(new uint8_t[kSendCapacity]), _recv_buf(new uint8_t[kRecvCapacity]), _wsi(wsi), _host_flag(host_flag) {
  if (_wsi != nullptr) pv_websocket_wake_attach(this, _wsi);
}

PVUtilWebSocketInstance::~PVUtilWebSocketInstance() {
  pv_websocket_wake_detach(this);
  _send_buf.reset();
  _recv_buf.reset();
  request_writable(_wsi);
}

pv_retval_t PVUtilWebSocketInstance::send(std::string text) {
  return pv_guarded_call(this, "queueing a websocket text", [&]() -> pv_retval_t {
    // A text message that is not UTF-8 makes the peer close the connection, and every text after
    // it would be lost.
    if (PVUtilString::valid_utf8_length(text) != text.size()) {
      PV_WARN_M("refused websocket text, not UTF-8: bytes(%zu)", text.size());
      return PV_FAILED_INVALID_INPUT;
    }
    std::lock_guard<std::mutex> lock(_mutex_send);
    _queue_message.push_back(std::move(text));
    try {
      _queue_offset.push_back(0);
    } catch (...) {
      _queue_message.pop_back();  // the two queues stay the same length
      throw;
    }
    // Only the service thread may ask libwebsockets for the writable event: it is woken and asks
    // there. Without a wake (libwebsockets could not take the library's vhost) the request is
    // made here, which is right on the service thread.
    if (_wsi != nullptr && !pv_websocket_wake_request(this)) request_writable(_wsi);
    return PV_SUCCESS;
  });
}

pv_retval_t PVUtilWebSocketInstance::send(std::map<std::string, json>&& values) {
  return pv_guarded_call(this, "queueing a websocket text", [&]() -> pv_retval_t {
    for (const auto& entry : values) {
      if (!pv_json_depth_within(entry.second)) {
        PV_WARN_M("refused websocket text, a value is nested deeper than %llu levels",
                  static_cast<unsigned long long>(k_pv_json_depth_limit));
        return PV_FAILED_INVALID_INPUT;
      }
    }
    json value;
    for (const auto& [key, item] : values) value[key] = item;
    std::string text;
    try {
      text = value.dump();
    } catch (const json::type_error&) {
      PV_WARN_M("refused websocket text, a key or string is not UTF-8");
      return PV_FAILED_INVALID_INPUT;
    }
    return send(std::move(text));
  });
}

pv_retval_t PVUtilWebSocketInstance::wsi_send_chunk(PVUtilWebSocketInstance* instance) {
  if (instance == nullptr) {
    PV_WARN("failed to send out websocket, no instance");
    return PV_FAILED_INVALID_INPUT;
  }
  return pv_guarded_call("sending a websocket fragment", [&]() -> pv_retval_t {
    std::lock_guard<std::mutex> lock(instance->_mutex_send);
    if (instance->_queue_message.empty()) return PV_SUCCESS;

    const std::string& text = instance->_queue_message.front();
    uint64_t& pos = instance->_queue_offset.front();
    uint64_t length = std::min<uint64_t>(kFragmentSize, text.size() - pos);
    bool first = pos == 0;
    bool last = text.size() - pos <= kFragmentSize;
    int flags = first ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
    if (!last) flags |= LWS_WRITE_NO_FIN;

    // libwebsockets writes the frame header into the LWS_PRE bytes in front of the payload.
    std::vector<uint8_t> fragment(LWS_PRE + length, 0);
    if (length > 0) memcpy(fragment.data() + LWS_PRE, text.data() + pos, length);
    pv_retval_t retval = PV_SUCCESS;
    const auto protocol = static_cast<enum lws_write_protocol>(flags);
    if (write_fragment(instance->_wsi, fragment.data() + LWS_PRE, length, protocol) < 0) {
      PV_WARN("failed to send out websocket");
      retval = PV_FAILED;
    } else if (last) {
      instance->_queue_message.pop_front();
      instance->_queue_offset.pop_front();
    } else {
      pos += length;
    }
    if (!instance->_queue_message.empty()) request_writable(instance->_wsi);
    return retval;
  });
}

pv_retval_t PVUtilWebSocketInstance::recv_to_buf(void* data, uint64_t count) {
  // Compared against the free space, so that no count can wrap the sum around.
  if (count > kRecvCapacity - _recv_len) {
    PV_WARN_M("receive buffer is full");
    return PV_FAILED;
  }
  if (count > 0) memcpy(_recv_buf.get() + _recv_len, data, count);
  _recv_len += count;
  return PV_SUCCESS;
}

void* PVUtilWebSocketInstance::export_recv_buf() { return _recv_buf.get(); }

void PVUtilWebSocketInstance::reset_recv_buf() {
  memset(_recv_buf.get(), 0, _recv_len);
  _recv_len = 0;
}

pv_retval_t PVUtilWebSocketInstance::sync_send() { return PV_SUCCESS; }
