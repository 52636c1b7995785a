#include "platform/webrtc/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::sctp {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Hands each datagram to the peer's queue at once, or loses it while muted.
class MemoryLink : public DatagramLink {
 public:
  MemoryLink(rt::mpsc::UnboundedSender<Bytes> peer, std::shared_ptr<std::atomic<bool>> mute)
      : peer_(std::move(peer)), mute_(std::move(mute)) {}
  Result<void> send(ByteView d) override {
    if (!mute_->load()) (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
  std::shared_ptr<std::atomic<bool>> mute_;
};

// Two DTLS transports joined in memory, each with an association over it.
struct Peers {
  std::unique_ptr<DtlsTransport> dtls_a, dtls_b;
  std::unique_ptr<SctpTransport> a, b;
  std::shared_ptr<std::atomic<bool>> mute_a = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mute_b = std::make_shared<std::atomic<bool>>(false);
};

// Inside a runtime. `b_active`: both sides send INIT.
Peers start_peers(bool b_active) {
  Peers p;
  auto ca = *DtlsCertificate::generate();
  auto cb = *DtlsCertificate::generate();
  auto [to_a, a_in] = rt::mpsc::unbounded_channel<Bytes>();
  auto [to_b, b_in] = rt::mpsc::unbounded_channel<Bytes>();
  p.dtls_a = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()}},
      std::make_shared<MemoryLink>(to_b, p.mute_a), std::move(a_in)));
  p.dtls_b = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()}},
      std::make_shared<MemoryLink>(to_a, p.mute_b), std::move(b_in)));
  p.a = std::move(*SctpTransport::start({.active = true}, *p.dtls_a));
  p.b = std::move(*SctpTransport::start({.active = b_active}, *p.dtls_b));
  return p;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(std::size_t{seed} * 31 + i);
  return b;
}

// Both roles, and both sides connecting at once: messages of 1 to 65,536
// bytes cross each way in order, then a shutdown closes both ends.
TEST(SctpTransportTest, CarriesMessagesOverDtlsAndShutsDown) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "crossing INITs" : "one side connects");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool both) -> rt::Task<void> {
      Peers p = start_peers(both);
      CO_ASSERT(co_await p.a->established());
      CO_ASSERT(co_await p.b->established());
      constexpr std::uint32_t kCount = 200;
      for (std::uint32_t i = 0; i < kCount; ++i) {
        std::size_t n = 1 + (i * 7919) % 65536;
        CO_ASSERT(p.a->send(static_cast<std::uint16_t>(i % 4), 51, pattern(n, i)));
        CO_ASSERT(p.b->send(static_cast<std::uint16_t>(i % 4), 53, pattern(n / 2 + 1, i)));
      }
      for (std::uint32_t i = 0; i < kCount; ++i) {
        auto m = co_await p.b->recv();
        CO_ASSERT(m);
        EXPECT_EQ(m->data, pattern(1 + (i * 7919) % 65536, i)) << i;
        EXPECT_EQ(m->ppid, 51U);
      }
      for (std::uint32_t i = 0; i < kCount; ++i) {
        auto m = co_await p.a->recv();
        CO_ASSERT(m);
        EXPECT_EQ(m->data, pattern((1 + (i * 7919) % 65536) / 2 + 1, i)) << i;
      }
      p.a->shutdown();
      co_await p.a->ended();
      co_await p.b->ended();
      EXPECT_EQ(p.a->state(), AssociationState::closed);
      EXPECT_EQ(p.b->state(), AssociationState::closed);
      EXPECT_FALSE(co_await p.b->recv());  // nothing more once ended
      EXPECT_EQ(p.a->stats().undecodable, 0U);
      EXPECT_EQ(p.b->stats().failed_writes, 0U);
    }(both));
  }
}

// A peer that goes silent while idle is found by heartbeats, in virtual
// time; the other side's recv() then ends.
TEST(SctpTransportTest, ASilentPeerIsFoundByHeartbeats) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Peers p = start_peers(false);
    CO_ASSERT(co_await p.a->established());
    CO_ASSERT(co_await p.b->established());
    rt::Instant start = rt::now();
    p.mute_b->store(true);
    co_await p.a->ended();
    EXPECT_EQ(p.a->state(), AssociationState::failed);
    EXPECT_NE(p.a->failure().find("HEARTBEAT"), std::string::npos) << p.a->failure();
    EXPECT_EQ(p.a->stats().heartbeats_sent, 11U);
    EXPECT_GT(rt::now() - start, 300s);
    EXPECT_FALSE(co_await p.a->recv());
    // b heard a's heartbeats and ABORT: it ends too.
    co_await p.b->ended();
    EXPECT_EQ(p.b->state(), AssociationState::failed);
  }());
}

TEST(SctpTransportTest, AbortReachesThePeerAndAClosedDtlsEndsTheAssociation) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Peers p = start_peers(true);
    CO_ASSERT(co_await p.b->established());
    p.b->abort("viewer left");
    co_await p.a->ended();
    EXPECT_NE(p.a->failure().find("cause 12"), std::string::npos) << p.a->failure();
    EXPECT_FALSE(p.a->send(0, 51, pattern(10, 1)));

    Peers q = start_peers(false);
    CO_ASSERT(co_await q.a->established());
    q.dtls_b->close();
    co_await q.a->ended();
    EXPECT_EQ(q.a->state(), AssociationState::failed);
    EXPECT_NE(q.a->failure().find("DTLS"), std::string::npos) << q.a->failure();

    // An owner closing DTLS once its own side has ended, as a connection's
    // close does after its grace: the ABORT went out first.
    Peers r = start_peers(true);
    CO_ASSERT(co_await r.b->established());
    r.b->abort("close grace over");
    co_await r.b->ended();
    r.dtls_b->close();
    co_await r.a->ended();
    EXPECT_NE(r.a->failure().find("cause 12"), std::string::npos) << r.a->failure();
  }());
}

// With 100,000 bytes admitted and the peer silent, a 40,000-byte append
// waits for room, and a 1,000-byte one after it waits behind it though it
// would fit; once the peer hears again both go, in order, the queue never
// holding more than its 131,072 bytes.
TEST(SctpTransportTest, AdmissionWaitsForRoomInTheOrderAsked) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Peers p = start_peers(false);
    CO_ASSERT(co_await p.a->established());
    CO_ASSERT(co_await p.b->established());
    p.mute_a->store(true);
    CO_ASSERT(co_await p.a->send_admitted(1, 51, pattern(100000, 1)));
    auto order = std::make_shared<std::vector<std::size_t>>();
    auto queued_at_admission = std::make_shared<std::vector<std::size_t>>();
    auto admit = [](SctpTransport* t, std::size_t n, std::shared_ptr<std::vector<std::size_t>> order,
                    std::shared_ptr<std::vector<std::size_t>> queued) -> rt::Task<void> {
      auto r = co_await t->send_admitted(1, 51, pattern(n, 2));
      EXPECT_TRUE(r);
      order->push_back(n);
      queued->push_back(t->stats().queued_bytes);
    };
    // The room left: 131,072 less what is queued, about 35,600 bytes.
    std::size_t room = kMaxAtomicMessage - p.a->stats().queued_bytes;
    EXPECT_LT(room, 40000U);
    EXPECT_GT(room, 1000U);
    auto big = rt::spawn(admit(p.a.get(), 40000, order, queued_at_admission));
    for (int i = 0; i < 20; ++i) co_await rt::yield_now();
    auto small = rt::spawn(admit(p.a.get(), 1000, order, queued_at_admission));
    for (int i = 0; i < 20; ++i) co_await rt::yield_now();
    EXPECT_TRUE(order->empty());  // the small one fits, but waits its turn
    p.mute_a->store(false);
    (void)co_await big;
    (void)co_await small;
    EXPECT_EQ(*order, (std::vector<std::size_t>{40000, 1000}));
    for (std::size_t q : *queued_at_admission) EXPECT_LE(q, kMaxAtomicMessage);
    for (int i = 0; i < 3; ++i) {
      auto m = co_await p.b->recv();
      CO_ASSERT(m);
    }
    EXPECT_EQ(p.a->stats().available_permits, kMaxAtomicMessage);
    Bytes empty;
    auto none = co_await p.a->send_admitted(1, 51, std::move(empty));
    EXPECT_FALSE(none);
    Bytes too_long(kMaxAtomicMessage + 1, 0);
    auto over = co_await p.a->send_admitted(1, 51, std::move(too_long));
    EXPECT_FALSE(over);
  }());
}

}  // namespace
}  // namespace platform::webrtc::sctp
