#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/util/json_depth.h"
#include "common/websocket/websocket_instance.h"
#include "support/address_space_cap.h"

// Every lws_write of the library passes through here: the test records the flags and lengths and
// can make one call fail as a broken connection would.
namespace {
struct WriteCall {
  int flags;
  size_t length;
};
std::vector<WriteCall> g_writes;
int g_fail_write = -1;  // index into g_writes of the call that fails
}  // namespace

extern "C" int lws_write(struct lws* wsi, unsigned char* buf, size_t len, enum lws_write_protocol wp) {
  using write_fn = int (*)(struct lws*, unsigned char*, size_t, enum lws_write_protocol);
  static write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "lws_write"));
  int index = static_cast<int>(g_writes.size());
  g_writes.push_back({static_cast<int>(wp), len});
  if (index == g_fail_write) return -1;
  return real(wsi, buf, len, wp);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
  bool fin;
  int opcode;
  std::string payload;
};

// A loopback peer that speaks just enough WebSocket to read the server's frames.
class Peer {
 public:
  explicit Peer(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Peer() { close(fd); }

  void write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  void read_available() {
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  }
  // Moves every complete frame out of the received bytes.
  void take_frames() {
    while (upgraded) {
      if (bytes.size() < 2) return;
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      uint64_t length = b[1] & 0x7f;
      size_t header = 2;
      if (length == 126) {
        if (bytes.size() < 4) return;
        length = (uint64_t{b[2]} << 8) | b[3];
        header = 4;
      } else if (length == 127) {
        if (bytes.size() < 10) return;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
        header = 10;
      }
      if (bytes.size() < header + length) return;
      frames.push_back({(b[0] & 0x80) != 0, b[0] & 0x0f, bytes.substr(header, length)});
      bytes.erase(0, header + length);
    }
  }

  int fd;
  bool connected = false;
  bool upgraded = false;  // frames follow the HTTP upgrade response
  std::string bytes;
  std::vector<Frame> frames;
};

class WebSocketTest : public testing::Test {
 protected:
  static int callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
    auto* self = static_cast<WebSocketTest*>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
      case LWS_CALLBACK_ESTABLISHED:
        self->wsi = wsi;
        self->instance = new PVUtilWebSocketInstance(wsi, &self->host_flag);
        break;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        // The event that the destructor asks for never reaches a destroyed instance.
        if (self->instance != nullptr) {
          self->chunk_results.push_back(PVUtilWebSocketInstance::wsi_send_chunk(self->instance));
        }
        break;
      case LWS_CALLBACK_RECEIVE:
        if (self->instance != nullptr) self->instance->recv_to_buf(in, len);
        break;
      default:
        break;
    }
    return 0;
  }

  void SetUp() override {
    g_writes.clear();
    g_fail_write = -1;
    lws_set_log_level(0, nullptr);
    protocols[0] = {"pivane-test", &WebSocketTest::callback, 0, 0, 0, nullptr, 0};
    protocols[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = 0;  // the kernel picks a free port
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    context = lws_create_context(&info);
    ASSERT_NE(context, nullptr);
    int port = lws_get_vhost_listen_port(lws_get_vhost_by_name(context, "default"));
    ASSERT_GT(port, 0);
    peer = std::make_unique<Peer>(port);
    ASSERT_TRUE(peer->connected);
    peer->write_all(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(pump([&] { return instance != nullptr && peer->bytes.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_EQ(peer->bytes.rfind("HTTP/1.1 101", 0), 0u) << peer->bytes;
    peer->bytes.erase(0, peer->bytes.find("\r\n\r\n") + 4);
    peer->upgraded = true;
    g_writes.clear();
  }

  void TearDown() override {
    delete instance;  // while the connection is still open, as the host must
    instance = nullptr;
    peer.reset();
    if (context != nullptr) lws_context_destroy(context);
  }

  // Services the context and reads the peer until done() holds; false after the deadline.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      lws_service(context, -1);
      pollfd pfd{peer->fd, POLLIN, 0};
      poll(&pfd, 1, 1);
      peer->read_available();
      peer->take_frames();
    }
    return true;
  }
  // Reads the peer only (another thread services the context) until done() holds; false after
  // the deadline.
  bool read_peer_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollfd pfd{peer->fd, POLLIN, 0};
      poll(&pfd, 1, 50);
      peer->read_available();
      peer->take_frames();
    }
    return true;
  }
  size_t finished_messages() const {
    size_t count = 0;
    for (const Frame& frame : peer->frames) count += frame.fin ? 1 : 0;
    return count;
  }
  // Joins the frames into messages; a text frame inside an open message is an interleaving.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    bool open = false;
    for (const Frame& frame : peer->frames) {
      EXPECT_EQ(frame.opcode, open ? 0 : 1) << "frame " << out.size();
      if (!open) out.emplace_back();
      out.back() += frame.payload;
      open = !frame.fin;
    }
    EXPECT_FALSE(open);
    return out;
  }

  lws_protocols protocols[2];
  lws_context* context = nullptr;
  lws* wsi = nullptr;
  PVUtilWebSocketInstance* instance = nullptr;
  volatile bool host_flag = false;
  std::vector<pv_retval_t> chunk_results;
  std::unique_ptr<Peer> peer;
};

std::string pattern_text(size_t length, char seed) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return text;
}

// Text number index of a sending thread: "thread:index:" and up to 9000 bytes more, so that some
// texts leave in several fragments.
std::string thread_text(int thread, int index) {
  std::string head = std::to_string(thread) + ":" + std::to_string(index) + ":";
  return head + pattern_text(static_cast<size_t>((thread * 2749 + index * 1031) % 9000), static_cast<char>(index));
}

// Every thread's texts arrived whole, once and in the order it queued them, count of each.
void expect_each_thread_in_order(const std::vector<std::string>& messages, int threads, int count) {
  std::vector<int> next(threads, 0);
  for (const std::string& message : messages) {
    int thread = std::stoi(message);
    int index = std::stoi(message.substr(message.find(':') + 1));
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    EXPECT_EQ(message, thread_text(thread, index));
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(threads, count));
}

TEST_F(WebSocketTest, TextsLeaveInFragmentsOfAtMost4096Bytes) {
  struct Case {
    size_t length;
    std::vector<WriteCall> writes;  // one per writable event
  };
  const Case cases[] = {
      {0, {{0x00, 0}}},
      {1, {{0x00, 1}}},
      {4095, {{0x00, 4095}}},
      {4096, {{0x00, 4096}}},
      {4097, {{0x40, 4096}, {0x02, 1}}},
      {8192, {{0x40, 4096}, {0x02, 4096}}},
      {12288, {{0x40, 4096}, {0x42, 4096}, {0x02, 4096}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    g_writes.clear();
    chunk_results.clear();
    peer->frames.clear();
    std::string text = pattern_text(c.length, static_cast<char>(c.length % 26));
    ASSERT_EQ(instance->send(text), 0);
    ASSERT_TRUE(pump([&] { return finished_messages() == 1; }));
    ASSERT_EQ(g_writes.size(), c.writes.size());
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(g_writes[i].flags, c.writes[i].flags) << i;
      EXPECT_EQ(g_writes[i].length, c.writes[i].length) << i;
    }
    EXPECT_EQ(chunk_results, std::vector<pv_retval_t>(c.writes.size(), PV_SUCCESS));
    EXPECT_EQ(messages(), std::vector<std::string>{text});
    EXPECT_TRUE(instance->_queue_message.empty());
    EXPECT_TRUE(instance->_queue_offset.empty());
  }
  // Nothing queued: no write and no further writable event.
  size_t events = chunk_results.size();
  EXPECT_EQ(PVUtilWebSocketInstance::wsi_send_chunk(instance), 0);
  pump([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(chunk_results.size(), events);
  EXPECT_EQ(g_writes.size(), 3u);
}

TEST_F(WebSocketTest, QueuedTextsLeaveWholeAndInOrder) {
  std::string first = pattern_text(5000, 1), second = "second";
  ASSERT_EQ(instance->send(first), 0);
  ASSERT_EQ(instance->send(std::map<std::string, nlohmann::json>{{"z", 1}, {"a", "x"}}), 0);
  ASSERT_EQ(instance->send(std::map<std::string, nlohmann::json>{}), 0);
  ASSERT_EQ(instance->send(second), 0);
  ASSERT_TRUE(pump([&] { return finished_messages() == 4; }));
  EXPECT_EQ(messages(), (std::vector<std::string>{first, R"({"a":"x","z":1})", "null", second}));
  EXPECT_EQ(peer->frames.size(), 5u);
}

TEST_F(WebSocketTest, FailedWriteRepeatsTheSameFragment) {
  std::string text = pattern_text(12288, 3);
  g_fail_write = 1;  // the middle fragment
  testing::internal::CaptureStderr();
  ASSERT_EQ(instance->send(text), 0);
  bool done = pump([&] { return finished_messages() == 1; });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_NE(err.find("PIVANE Warn  failed to send out websocket\n"), std::string::npos) << err;
  EXPECT_EQ(chunk_results, (std::vector<pv_retval_t>{PV_SUCCESS, PV_FAILED, PV_SUCCESS, PV_SUCCESS}));
  ASSERT_EQ(g_writes.size(), 4u);
  EXPECT_EQ(g_writes[1].flags, 0x42);
  EXPECT_EQ(g_writes[2].flags, 0x42);
  EXPECT_EQ(g_writes[3].flags, 0x02);
  EXPECT_EQ(messages(), std::vector<std::string>{text});
}

// Threads queue at once, also while a text is half sent; every text leaves whole, each thread's
// texts in the order it queued them.
TEST_F(WebSocketTest, ManyThreadsSendingAtOnce) {
  const int kThreads = 4, kPerWave = 25;
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, wave] {
        for (int i = wave * kPerWave; i < (wave + 1) * kPerWave; ++i) EXPECT_EQ(instance->send(thread_text(t, i)), 0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Serve part of the first wave so that the second is queued behind a half-sent text.
    if (wave == 0) {
      ASSERT_TRUE(pump([&] { return peer->frames.size() >= 7 && !peer->frames.back().fin; }));
    }
  }
  ASSERT_TRUE(pump([&] { return finished_messages() == 2u * kThreads * kPerWave; }));
  expect_each_thread_in_order(messages(), kThreads, 2 * kPerWave);
}

// The host's ordinary loop blocks in lws_service(context, 0) until something happens on its
// sockets; texts queued on other threads meanwhile must wake it and leave, also on a quiet
// connection, without the host asking for writable events. They used to wait for the peer's next
// message.
TEST_F(WebSocketTest, TextsFromOtherThreadsLeaveOnABlockingServiceLoop) {
  std::atomic<bool> stop{false};
  std::thread service([&] {
    while (!stop.load()) lws_service(context, 0);
  });
  const int kThreads = 4, kTexts = 50;
  // First one text on a quiet connection, then several threads at once.
  std::thread([&] { EXPECT_EQ(instance->send(thread_text(0, 0)), 0); }).join();
  bool first = read_peer_until([&] { return finished_messages() == 1; }, std::chrono::seconds(20));
  bool all = false;
  if (first) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t == 0 ? 1 : 0; i < kTexts; ++i) EXPECT_EQ(instance->send(thread_text(t, i)), 0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    all = read_peer_until([&] { return finished_messages() == size_t{kThreads} * kTexts; }, std::chrono::seconds(20));
  }
  stop = true;
  lws_cancel_service(context);
  service.join();
  ASSERT_TRUE(first) << "a text queued on another thread never left";
  ASSERT_TRUE(all) << finished_messages() << " of " << kThreads * kTexts << " texts left";
  expect_each_thread_in_order(messages(), kThreads, kTexts);
}

// A text message that is not UTF-8 made the peer close the connection (1006), and every text
// after it was lost; send(map) threw the JSON library's exception out of the library, and a value
// nested too deep overflowed the stack while it was dumped. Each is refused with 9, and the
// connection goes on.
TEST_F(WebSocketTest, RefusedTextsLeaveTheConnectionOpen) {
  using values_t = std::map<std::string, nlohmann::json>;
  // Arrays within arrays, built by the JSON library's parser, which does not recurse, and moved
  // into the map: a copy would recurse.
  auto nested = [](size_t depth) {
    values_t values;
    values.emplace("k", nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']')));
    return values;
  };
  struct Case {
    const char* name;
    std::function<pv_retval_t()> run;
    const char* message;
  };
  const Case cases[] = {
      {"ill-formed bytes", [&] { return instance->send(std::string("bad\xff\xfe")); }, "not UTF-8: bytes(5)"},
      {"overlong form", [&] { return instance->send(std::string("\xc0\xaf")); }, "not UTF-8: bytes(2)"},
      {"surrogate", [&] { return instance->send(std::string("\xed\xa0\x80")); }, "not UTF-8: bytes(3)"},
      {"cut short", [&] { return instance->send(std::string("ok\xe2\x82")); }, "not UTF-8: bytes(4)"},
      {"string of a map", [&] { return instance->send(values_t{{"k", std::string("\xff")}}); },
       "a key or string is not UTF-8"},
      {"key of a map", [&] { return instance->send(values_t{{std::string("\xff"), 1}}); },
       "a key or string is not UTF-8"},
      {"value nested too deep", [&] { return instance->send(nested(200000)); },
       "a value is nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    pv_retval_t retval = PV_SUCCESS;
    testing::internal::CaptureStderr();
    retval = c.run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT) << c.name;
    EXPECT_NE(err.find(std::string("refused websocket text, ") + c.message), std::string::npos) << c.name << err;
  }
  EXPECT_TRUE(instance->_queue_message.empty());
  const std::string accepted = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  ASSERT_EQ(instance->send(accepted), 0);
  ASSERT_EQ(instance->send(nested(k_pv_json_depth_limit)), 0);
  ASSERT_EQ(instance->send("after"), 0);
  ASSERT_TRUE(pump([&] { return finished_messages() == 3; }));
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], accepted);
  EXPECT_EQ(got[2], "after");
}

TEST_F(WebSocketTest, ReceivedBytesGatherInTheBuffer) {
  // A masked text frame from the peer.
  std::string frame = "\x81\x85";
  const unsigned char mask[4] = {1, 2, 3, 4};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  const std::string payload = "hello";
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  peer->write_all(frame);
  ASSERT_TRUE(pump([&] { return memcmp(instance->export_recv_buf(), "hello", 5) == 0; }));
  EXPECT_EQ(instance->_recv_len, 5u);
}

TEST(WebSocketBufferTest, ReceiveBufferHoldsExactly32MiB) {
  PVUtilWebSocketInstance instance(nullptr, nullptr);
  std::vector<uint8_t> big(PVUtilWebSocketInstance::kRecvCapacity - 1, 0x5a);
  ASSERT_EQ(instance.recv_to_buf(big.data(), big.size()), 0);
  uint8_t last = 0x7e;
  ASSERT_EQ(instance.recv_to_buf(&last, 1), 0);
  auto* buffer = static_cast<uint8_t*>(instance.export_recv_buf());
  EXPECT_EQ(buffer[PVUtilWebSocketInstance::kRecvCapacity - 1], 0x7e);

  testing::internal::CaptureStderr();
  EXPECT_EQ(instance.recv_to_buf(&last, 1), PV_FAILED);
  // A count that would wrap a 64-bit sum is refused all the same.
  instance.reset_recv_buf();
  ASSERT_EQ(instance.recv_to_buf(&last, 1), 0);
  EXPECT_EQ(instance.recv_to_buf(&last, UINT64_MAX), PV_FAILED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[PVUtilWebSocketInstance @ "), std::string::npos) << err;
  EXPECT_NE(err.find("receive buffer is full"), std::string::npos) << err;
  EXPECT_EQ(instance._recv_len, 1u);
  EXPECT_EQ(buffer[0], 0x7e);
  EXPECT_EQ(buffer[1], 0);  // the reset cleared what was held

  instance.reset_recv_buf();
  const char more[] = "ab";
  ASSERT_EQ(instance.recv_to_buf(const_cast<char*>(more), 2), 0);
  EXPECT_EQ(memcmp(buffer, "ab", 2), 0);
  EXPECT_EQ(instance.recv_to_buf(nullptr, 0), 0);
  EXPECT_EQ(instance._recv_len, 2u);
}

// An instance made without a connection: a writable event gives the failed-write answer and keeps
// the text. It wrote through a null connection.
TEST(WebSocketBufferTest, NoConnectionIsAFailedWrite) {
  PVUtilWebSocketInstance instance(nullptr, nullptr);
  ASSERT_EQ(instance.send("x"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVUtilWebSocketInstance::wsi_send_chunk(&instance), PV_FAILED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PIVANE Warn  failed to send out websocket\n"), std::string::npos) << err;
  EXPECT_EQ(instance._queue_message, std::deque<std::string>{"x"});
  EXPECT_EQ(instance._queue_offset, std::deque<uint64_t>{0});
}

TEST(WebSocketBufferTest, UnsentTextsAreDroppedWithTheInstance) {
  auto instance = std::make_unique<PVUtilWebSocketInstance>(nullptr, nullptr);
  EXPECT_EQ(instance->sync_send(), 0);
  EXPECT_TRUE(instance->_queue_message.empty());
  ASSERT_EQ(instance->send(std::string(10000, 'x')), 0);
  ASSERT_EQ(instance->send("y"), 0);
  EXPECT_EQ(instance->_queue_message.size(), 2u);
  EXPECT_EQ(instance->_queue_offset, (std::deque<uint64_t>{0, 0}));
  instance.reset();  // the leak checker sees anything left behind
}

// Memory that runs out while a text is made is the failure code and an Error report, never an
// exception into the host, and nothing is queued. The limit needs a build without
// AddressSanitizer (see address_space_cap.h).
TEST(WebSocketMemory, RunningOutIsAFailureCodeNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit needs a build without AddressSanitizer";
#endif
  PVUtilWebSocketInstance instance(nullptr, nullptr);
  std::map<std::string, nlohmann::json> values;
  values.emplace("k", std::string(size_t{64} << 20, 'm'));
  pv_retval_t retval = PV_SUCCESS;
  std::string err;
  {
    pv_test::AddressSpaceCap cap(size_t{32} << 20);
    ASSERT_TRUE(cap.set());
    testing::internal::CaptureStderr();
    retval = instance.send(std::move(values));
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(retval, PV_FAILED);
  EXPECT_NE(err.find("out of memory while queueing a websocket text"), std::string::npos) << err;
  EXPECT_TRUE(instance._queue_message.empty());
}

}  // namespace
