#include "common/websocket/websocket_instance.h"

#include <libwebsockets.h>

#include <cstring>
#include <vector>

#include "common/base/report.h"
#include "common/util/lazy_library.h"

using json = nlohmann::json;

static_assert(LWS_PRE <= 16, "the send buffer's headroom is 16 bytes");

namespace {

// The connections come from the host, which has libwebsockets loaded: its two calls that the
// wrapper makes are resolved on first use rather than linked.
pv_lazy_library_t& websockets() {
  static auto* library =
      new pv_lazy_library_t("libwebsockets", {PV_LWS_FILE_NAME}, {"lws_callback_on_writable", "lws_write"});
  return *library;
}

void request_writable(struct lws* wsi) {
  static auto* const call = websockets().function<decltype(lws_callback_on_writable)>("lws_callback_on_writable");
  if (call != nullptr) call(wsi);
}

int write_fragment(struct lws* wsi, unsigned char* payload, size_t length, enum lws_write_protocol flags) {
  static auto* const call = websockets().function<decltype(lws_write)>("lws_write");
  return call != nullptr ? call(wsi, payload, length, flags) : -1;
}

}  // namespace

PVUtilWebSocketInstance::PVUtilWebSocketInstance(struct lws* wsi, volatile bool* host_flag)
    : _send_buf(new uint8_t[kSendCapacity]), _recv_buf(new uint8_t[kRecvCapacity]), _wsi(wsi), _host_flag(host_flag) {}

PVUtilWebSocketInstance::~PVUtilWebSocketInstance() {
  _send_buf.reset();
  _recv_buf.reset();
  if (_wsi != nullptr) request_writable(_wsi);
}

pv_retval_t PVUtilWebSocketInstance::send(std::string text) {
  std::lock_guard<std::mutex> lock(_mutex_send);
  _queue_message.push_back(std::move(text));
  _queue_offset.push_back(0);
  if (_wsi != nullptr) request_writable(_wsi);
  return PV_SUCCESS;
}

pv_retval_t PVUtilWebSocketInstance::send(std::map<std::string, json>&& values) {
  json value;
  for (const auto& [key, item] : values) value[key] = item;
  return send(value.dump());
}

pv_retval_t PVUtilWebSocketInstance::wsi_send_chunk(PVUtilWebSocketInstance* instance) {
  if (instance == nullptr) {
    PV_WARN("failed to send out websocket, no instance");
    return PV_FAILED_INVALID_INPUT;
  }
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
