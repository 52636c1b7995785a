// Bulk transfers: loss statistics under a lossy path (the test client drops
// a share of the server's packets, and the server's counters must show it;
// without drops they stay at zero), and sending when the kernel refuses UDP
// segmentation offload.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/crypto/x509.h"
#include "platform/log/receiver.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/server.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"
#include "platform/runtime/runtime.h"

namespace platform::quic {
namespace {

using runtime::Task;
using testing::TestClient;

constexpr std::size_t kBody = std::size_t{256} * 1024;
constexpr int kDatagrams = 40;
constexpr std::size_t kDatagramPayload = 100;

// The server side of the last connection a request arrived on.
struct Seen {
  std::mutex mu;
  Connection conn;

  void set(Connection c) {
    std::lock_guard lk(mu);
    conn = std::move(c);
  }
  ConnectionStats stats() {
    std::lock_guard lk(mu);
    return conn ? conn.stats() : ConnectionStats{};
  }
  bool known() {
    std::lock_guard lk(mu);
    return static_cast<bool>(conn);
  }
};

// Each test runs with the driver on its own thread and as a task on the
// runtime's workers.
class QuicTransferTest : public testing::ServedFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // GET answers kBody bytes; a WebTransport session sends kDatagrams
    // datagrams once the client opens a stream, and stays open.
    Handler handler = [seen = seen_](Request req) -> Task<Response> {
      seen->set(req.connection);
      if (req.method != "CONNECT") {
        Response r;
        r.body = std::string(kBody, 'b');
        co_return r;
      }
      auto s = co_await upgrade_webtransport(req);
      if (!s) co_return Response{};
      (void)co_await s->accept_bi();
      const std::string payload(kDatagramPayload, 'd');
      for (int i = 0; i < kDatagrams; ++i)
        (void)s->send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      (void)co_await s->accept_bi();
      co_return Response{};
    };
    ServerConfig cfg = local_config();
    cfg.driver_thread = GetParam();
    serve(std::move(cfg), std::move(handler));
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_P(QuicTransferTest, LostStreamPacketsAreCountedAndALosslessRunCountsNone) {
  struct Case {
    const char* name;
    std::uint32_t drop_every;
  };
  for (const Case tc : {Case{"lossless", 0}, Case{"every 8th server packet dropped", 8}}) {
    TestClient c(server_->local_port());
    ASSERT_TRUE(c.connect()) << tc.name;
    c.drop_incoming(tc.drop_every);
    EXPECT_EQ(c.get("/bulk"), "200") << tc.name;
    // A response is only complete once every lost packet's data came again.
    const std::int64_t id = 0;
    EXPECT_TRUE(c.stream(id).fin) << tc.name;
    EXPECT_GT(c.stream(id).data.size(), kBody) << tc.name;
    ASSERT_TRUE(seen_->known()) << tc.name;
    // The server closes its stream once the client's last acknowledgements
    // arrive; they go out ahead of a second request, so after its answer
    // the count read is the closed stream's.
    c.drop_incoming(0);
    EXPECT_EQ(c.get("/again"), "200") << tc.name;
    const ConnectionStats st = seen_->stats();
    // Only packets the client or its kernel (a full socket buffer, which
    // the large buffer asked for should prevent) dropped can have been
    // declared lost: no reordering on loopback, so no spurious losses.
    EXPECT_LE(st.lost_packets, c.dropped() + c.kernel_dropped()) << tc.name;
    if (tc.drop_every == 0) {
      EXPECT_EQ(c.dropped(), 0u);
    } else {
      ASSERT_GT(c.dropped(), 0u);
      EXPECT_GT(st.lost_packets, 0u) << tc.name;
    }
    // Stream losses carry no byte count in this library version.
    EXPECT_EQ(st.lost_bytes, 0u) << tc.name;
    EXPECT_GT(st.datagrams_sent, kBody / 1500) << tc.name;
  }
}

TEST_P(QuicTransferTest, LostDatagramsCountPacketsAndPayloadBytes) {
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open_webtransport("/wt"));
  c.drop_incoming(4);
  // A stream on the session starts the datagrams.
  const std::int64_t id = c.open_bidi();
  std::string preamble;
  h3::append_varint(preamble, h3::frame_type::webtransport_stream);
  h3::append_varint(preamble, 0);
  c.send(id, preamble + "go", false);
  // Each HTTP/3 datagram is the session prefix (one byte for session 0)
  // and the payload.
  const std::uint64_t size = 1 + kDatagramPayload;
  // Every datagram is either received or, once later packets are
  // acknowledged, declared lost: all of them, unless a probe timeout fired
  // while a datagram's packet also carried control frames. ngtcp2 then takes
  // those frames back to resend and, when the packet is declared lost,
  // reports no lost datagram for it (a slow run, as under a sanitizer, can
  // meet that): the count is then short, never over.
  const bool all_counted = c.run_until(
      [&] { return c.datagrams().size() + seen_->stats().lost_bytes / size >= static_cast<std::size_t>(kDatagrams); });
  const ConnectionStats st = seen_->stats();
  const std::uint64_t missing = kDatagrams - c.datagrams().size();
  ASSERT_GT(missing, 0u);
  EXPECT_EQ(st.lost_bytes % size, 0u) << st.lost_bytes;
  if (all_counted) {
    EXPECT_EQ(st.lost_bytes, missing * size);
    EXPECT_GE(st.lost_packets, missing);
  } else {
    EXPECT_GT(st.lost_bytes, 0u);
    EXPECT_LT(st.lost_bytes, missing * size);
  }
  EXPECT_LE(st.lost_packets, c.dropped() + c.kernel_dropped());
}

// Counts one log message.
class MessageCounter : public log::Receiver {
 public:
  explicit MessageCounter(std::string message) : message_(std::move(message)) {}
  void on_event(const log::Event& e) noexcept override {
    if (e.message == message_) ++count_;
  }
  int count() const { return count_.load(); }

 private:
  std::string message_;
  std::atomic<int> count_{0};
};

// The test process's UDP socket bound to `port`, or -1.
int udp_socket_on(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port) == port) return fd;
  }
  return -1;
}

// A socket without UDP checksums cannot segment (the kernel answers EINVAL,
// as it answers EIO for a device without checksum offload): the server must
// notice once, send the refused batch datagram by datagram, and lose nothing.
TEST_P(QuicTransferTest, RefusedSegmentationFallsBackToSingleDatagramsWithoutLoss) {
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  const bool kernel_segments = ::getsockopt(probe, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  ::close(probe);
  if (!kernel_segments) GTEST_SKIP() << "this kernel has no UDP segmentation offload";

  auto counter =
      std::make_shared<MessageCounter>("UDP segmentation offload refused by the kernel; sending datagrams one by one");
  log::testing::replace_global(counter, log::Filter::parse("platform::quic=info").value());
  const int fd = udp_socket_on(server_->local_port());
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);

  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  EXPECT_EQ(c.get("/bulk"), "200");
  EXPECT_TRUE(c.stream(0).fin);
  EXPECT_GT(c.stream(0).data.size(), kBody);
  EXPECT_EQ(c.get("/again"), "200");
  const ConnectionStats st = seen_->stats();
  log::testing::reset_global();
  EXPECT_EQ(counter->count(), 1);
  // A refused batch that was not sent again would have been declared lost.
  EXPECT_LE(st.lost_packets, c.kernel_dropped());
}

INSTANTIATE_TEST_SUITE_P(Drivers, QuicTransferTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "DriverThread" : "DriverTask";
});

}  // namespace
}  // namespace platform::quic
