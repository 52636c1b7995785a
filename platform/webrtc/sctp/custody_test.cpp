// The custody hooks in virtual time: what each packet carries for the
// carrier, when custody messages are abandoned, the per-stream queries, and
// the packet hook's custody riding into the DTLS write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <tuple>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/sctp/association.h"
#include "platform/webrtc/sctp/custody.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace platform::webrtc::sctp {
namespace {

namespace rt = platform::runtime;

// A custody message that counts how often the stack abandoned it.
class RecordingCustody : public MessageCustody {
 public:
  explicit RecordingCustody(int id) : id(id) {}
  int id;
  int abandons = 0;

 protected:
  void on_abandoned() override { ++abandons; }
};

AssociationConfig custody_config(std::uint32_t tag, std::uint32_t tsn) {
  AssociationConfig c;
  c.handshake.local_tag = tag;
  c.handshake.local_initial_tsn = tsn;
  return c;
}

Bytes custody_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Two associations through the codec; `drop` may lose any packet of a's.
struct CustodyPipe {
  Association a{custody_config(0xA1A1A1A1, 7000), CookieSigner(Bytes(32, 3))};
  Association b{custody_config(0xB2B2B2B2, 300), CookieSigner(Bytes(32, 4))};
  std::uint64_t now = 0;
  bool mute_a = false, mute_b = false;
  std::function<bool(const Packet&)> drop;
  std::vector<Packet> sent_by_a;

  void carry(Association& from, Association& to, bool mute, bool log) {
    for (auto& p : from.take_outgoing()) {
      if (log) sent_by_a.push_back(p);
      if (mute || (log && drop && drop(p))) continue;
      auto wire = decode_packet(encode_packet(p).value());
      ASSERT_TRUE(wire);
      to.handle(*wire, now);
    }
  }
  void settle() {
    for (int i = 0; i < 10000 && (a.has_outgoing() || b.has_outgoing()); ++i) {
      carry(a, b, mute_a, true);
      carry(b, a, mute_b, false);
    }
    (void)b.take_messages();
  }
  void run_until(std::uint64_t until) {
    settle();
    for (;;) {
      std::optional<std::uint64_t> d;
      for (const auto& t : {a.deadline_ms(), b.deadline_ms()}) {
        if (t && (!d || *t < *d)) d = t;
      }
      if (!d || *d > until) break;
      now = std::max(now, *d);
      a.on_timer(now);
      b.on_timer(now);
      settle();
    }
    now = std::max(now, until);
  }
  void connect() {
    ASSERT_TRUE(a.connect(now));
    settle();
    ASSERT_EQ(a.state(), AssociationState::established);
    sent_by_a.clear();
  }
};

// Every DATA chunk of every packet, in order, carries its message's
// fragment with the geometry's chunk bytes (its size on the wire); the copy
// sent again after a loss is marked a retransmission, the first ones not.
TEST(SctpCustodyTest, EveryChunkCarriesItsFragmentAndRetransmissionsAreMarked) {
  CustodyPipe p;
  p.connect();
  bool lost = false;
  p.drop = [&](const Packet& packet) {
    for (const auto& c : packet.chunks) {
      const auto* d = std::get_if<DataChunk>(&c);
      if (d && d->custody && d->custody->index == 1 && !lost) return lost = true;
    }
    return false;
  };
  const std::vector<std::tuple<std::size_t, bool>> sends = {{3000, false}, {10, true}, {2500, false}, {1132, true}};
  std::vector<std::shared_ptr<RecordingCustody>> messages;
  messages.reserve(sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    auto [n, unordered] = sends[i];
    messages.push_back(std::make_shared<RecordingCustody>(static_cast<int>(i)));
    ASSERT_TRUE(p.a.send(2, 53, custody_bytes(n, 1), unordered, p.now, {}, true, messages.back()));
  }
  p.run_until(p.now + 5000);
  ASSERT_TRUE(lost);
  std::map<int, std::vector<std::size_t>> first_sends;  // per message, fragment indexes in order
  std::vector<int> message_order;
  int retransmitted = 0;
  for (const auto& packet : p.sent_by_a) {
    for (const auto& c : packet.chunks) {
      const auto* d = std::get_if<DataChunk>(&c);
      if (d == nullptr) continue;
      ASSERT_TRUE(d->custody);
      const auto* m = dynamic_cast<const RecordingCustody*>(d->custody->message.get());
      ASSERT_NE(m, nullptr);
      auto geometry = message_geometry(std::get<0>(sends[static_cast<std::size_t>(m->id)])).value();
      EXPECT_EQ(d->custody->chunk_bytes, geometry.at(d->custody->index).chunk_bytes);
      EXPECT_EQ(d->custody->chunk_bytes, encoded_size(c));
      if (d->retransmission) {
        ++retransmitted;
        EXPECT_EQ(d->custody->index, 1U);
        continue;
      }
      if (message_order.empty() || message_order.back() != m->id) message_order.push_back(m->id);
      first_sends[m->id].push_back(d->custody->index);
    }
  }
  EXPECT_EQ(retransmitted, 1);
  EXPECT_EQ(message_order, (std::vector<int>{0, 1, 2, 3}));  // whole messages, as admitted
  for (std::size_t i = 0; i < sends.size(); ++i) {
    std::size_t fragments = message_geometry(std::get<0>(sends[i])).value().size();
    std::vector<std::size_t> want(fragments);
    for (std::size_t k = 0; k < fragments; ++k) want[k] = k;
    EXPECT_EQ(first_sends[static_cast<int>(i)], want) << "message " << i;
    EXPECT_EQ(messages[i]->abandons, 0);
  }
}

// However the association ends, each custody message still queued or in
// flight is abandoned exactly once, a message partly sent included, and one
// already given up under its lifetime not again; nothing new is taken.
TEST(SctpCustodyTest, ClosingAbandonsEachCustodyMessageOnce) {
  enum class End { abort_here, peer_aborts, peer_stops_answering };
  for (End end : {End::abort_here, End::peer_aborts, End::peer_stops_answering}) {
    SCOPED_TRACE(static_cast<int>(end));
    CustodyPipe p;
    p.connect();
    p.mute_a = true;
    std::vector<std::shared_ptr<RecordingCustody>> m;
    m.reserve(6);
    for (int i = 0; i < 6; ++i) m.push_back(std::make_shared<RecordingCustody>(i));
    // 0 has a short lifetime; 1 is long enough to be under way when the
    // window closes; then ordered and unordered ones wait in the queue.
    ASSERT_TRUE(p.a.send(1, 53, custody_bytes(500, 0), false, p.now, {.lifetime_ms = 100}, true, m[0]));
    ASSERT_TRUE(p.a.send(1, 53, custody_bytes(20000, 1), false, p.now, {}, true, m[1]));
    ASSERT_TRUE(p.a.send(2, 53, custody_bytes(3000, 2), true, p.now, {}, true, m[2]));
    ASSERT_TRUE(p.a.send(1, 53, custody_bytes(10, 3), false, p.now, {}, true, m[3]));
    ASSERT_TRUE(p.a.send(3, 53, custody_bytes(70000, 4), true, p.now, {}, true, m[4]));
    p.run_until(p.now + 150);
    EXPECT_EQ(m[0]->abandons, 1);  // its lifetime ran out
    EXPECT_GT(p.a.data()->queued_bytes(), 0U);
    EXPECT_GT(p.a.data()->flight_bytes(), 0U);
    switch (end) {
      case End::abort_here: p.a.abort("test"); break;
      case End::peer_aborts:
        p.mute_a = false;
        p.b.abort("test");
        p.settle();
        break;
      case End::peer_stops_answering: p.run_until(p.now + 3'600'000); break;
    }
    ASSERT_EQ(p.a.state(), AssociationState::failed);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m[i]->abandons, 1) << "message " << i;
    EXPECT_TRUE(p.a.data()->retired());
    EXPECT_FALSE(p.a.send(1, 53, custody_bytes(10, 5), false, p.now, {}, true, m[5]));
    EXPECT_EQ(m[5]->abandons, 1);  // came after the queue was retired
  }
}

// A stream's dropped backlog abandons its custody messages; one under way
// and other streams' are kept.
TEST(SctpCustodyTest, AStreamsDroppedBacklogAbandonsItsCustodyMessages) {
  CustodyPipe p;
  p.connect();
  p.mute_a = true;
  auto under_way = std::make_shared<RecordingCustody>(0);
  auto queued = std::make_shared<RecordingCustody>(1);
  auto other = std::make_shared<RecordingCustody>(2);
  ASSERT_TRUE(p.a.send(4, 53, custody_bytes(9000, 0), false, p.now, {}, true, under_way));
  ASSERT_TRUE(p.a.send(4, 53, custody_bytes(900, 1), false, p.now, {}, true, queued));
  ASSERT_TRUE(p.a.send(5, 53, custody_bytes(900, 2), false, p.now, {}, true, other));
  EXPECT_EQ(p.a.abandon_stream_backlog(4, p.now), 900U);
  EXPECT_EQ(under_way->abandons, 0);
  EXPECT_EQ(queued->abandons, 1);
  EXPECT_EQ(other->abandons, 0);
}

// A message's own lifetime wins over its stream's: 50 ms after its first
// send it is abandoned, the stream's other message only at 1,000 ms; the
// per-stream count of abandoned chunks follows.
TEST(SctpCustodyTest, AMessagesLifetimeOverridesItsStreams) {
  CustodyPipe p;
  p.connect();
  ASSERT_TRUE(p.a.set_stream_limit(6, {.lifetime_ms = 1000}));
  EXPECT_FALSE(p.a.set_stream_limit(60000, {.lifetime_ms = 1000}));  // past the streams agreed
  p.mute_a = true;
  std::uint64_t t0 = p.now;
  ASSERT_TRUE(p.a.send(6, 53, custody_bytes(100, 0), false, p.now, {.lifetime_ms = 50}));
  ASSERT_TRUE(p.a.send(6, 53, custody_bytes(100, 1), false, p.now));
  ASSERT_TRUE(p.a.send(7, 53, custody_bytes(100, 2), false, p.now));  // reliable
  const std::vector<std::tuple<std::uint64_t, std::uint64_t>> at = {{49, 0}, {50, 1}, {999, 1}, {1000, 2}, {5000, 2}};
  for (auto [ms, abandoned] : at) {
    p.run_until(t0 + ms);
    EXPECT_EQ(p.a.data()->abandoned_chunks(6), abandoned) << "at " << ms << " ms";
  }
  EXPECT_EQ(p.a.data()->abandoned_chunks(7), 0U);
  EXPECT_EQ(p.a.data()->abandoned_chunks(), 2U);
}

// Every chunk of one atomic append carries the instant of the append: a
// fragment sent later still counts its age from then. Chunks not admitted
// through the byte semaphore carry none, and acknowledged ones count no more.
TEST(SctpCustodyTest, OneAppendOneAdmissionInstant) {
  CustodyPipe p;
  p.connect();
  std::uint64_t t0 = p.now;
  EXPECT_FALSE(p.a.inflight_queue_age(8, p.now));
  ASSERT_TRUE(p.a.send(8, 53, custody_bytes(30000, 0), false, p.now, {}, /*charged=*/true));
  ASSERT_TRUE(p.a.send(9, 53, custody_bytes(3000, 0), false, p.now));  // not admitted
  ASSERT_GT(p.a.data()->queued_bytes(), 0U);                           // the cwnd holds the rest back
  // The first window arrives 10 ms later; what its SACKs let out is never
  // acknowledged.
  p.now = t0 + 10;
  p.carry(p.a, p.b, false, true);
  p.carry(p.b, p.a, false, false);
  ASSERT_TRUE(p.a.has_outgoing());
  p.mute_b = true;
  p.now = t0 + 20;
  p.settle();
  EXPECT_EQ(p.a.inflight_queue_age(8, t0 + 25), std::optional<std::uint64_t>(25));
  EXPECT_FALSE(p.a.inflight_queue_age(9, t0 + 25));
  p.mute_b = false;
  p.run_until(t0 + 10000);
  EXPECT_TRUE(p.a.data()->idle());
  EXPECT_FALSE(p.a.inflight_queue_age(8, p.now));
}

// Over DTLS: the hook sees every packet before its write, and the custody
// it answers is what that write prepares (one datagram: the packet in one
// record) and finishes written, in the order the hook saw them.
TEST(SctpCustodyTest, ThePacketHooksCustodyRidesIntoTheDtlsWrite) {
  struct Log {
    std::vector<std::size_t> hooked;    // packet sizes, in hook order
    std::vector<std::size_t> prepared;  // datagram sizes, in write order
    int written = 0, failed = 0;
  };
  class Recording : public WriteCustody {
   public:
    explicit Recording(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    std::expected<void, std::string> prepare(std::span<const std::size_t> sizes) override {
      EXPECT_EQ(sizes.size(), 1U);
      for (std::size_t s : sizes) log_->prepared.push_back(s);
      return {};
    }
    void finish(WriteOutcome o) override { ++(o == WriteOutcome::written ? log_->written : log_->failed); }

   private:
    std::shared_ptr<Log> log_;
  };
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ca = *DtlsCertificate::generate();
    auto cb = *DtlsCertificate::generate();
    auto [to_a, a_in] = rt::mpsc::unbounded_channel<Bytes>();
    auto [to_b, b_in] = rt::mpsc::unbounded_channel<Bytes>();
    struct Link : DatagramLink {
      explicit Link(rt::mpsc::UnboundedSender<Bytes> peer) : peer(std::move(peer)) {}
      Result<void> send(ByteView d) override {
        (void)peer.send(Bytes(d.begin(), d.end()));
        return {};
      }
      rt::mpsc::UnboundedSender<Bytes> peer;
    };
    auto dtls_a = std::move(*DtlsTransport::start(
        {.dtls = {.role = DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()}},
        std::make_shared<Link>(to_b), std::move(a_in)));
    auto dtls_b = std::move(*DtlsTransport::start(
        {.dtls = {.role = DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()}},
        std::make_shared<Link>(to_a), std::move(b_in)));
    auto a = std::move(*SctpTransport::start({.active = true}, *dtls_a));
    auto b = std::move(*SctpTransport::start({.active = false}, *dtls_b));
    auto log = std::make_shared<Log>();
    a->set_packet_hook([log](const Packet& packet) -> std::shared_ptr<WriteCustody> {
      bool data =
          std::ranges::any_of(packet.chunks, [](const Chunk& c) { return std::holds_alternative<DataChunk>(c); });
      if (!data) return nullptr;  // the control observer's
      log->hooked.push_back(encode_packet(packet)->size());
      return std::make_shared<Recording>(log);
    });
    if (!co_await a->established() || !co_await b->established()) {
      ADD_FAILURE() << "not established";
      co_return;
    }
    for (std::uint32_t i = 0; i < 12; ++i) {
      auto r = co_await a->send_admitted(1, 53, custody_bytes(1 + i * 2000, static_cast<std::uint8_t>(i)));
      EXPECT_TRUE(r);
    }
    for (int i = 0; i < 12; ++i) {
      auto m = co_await b->recv();
      if (!m) {
        ADD_FAILURE() << "message " << i << " missing";
        co_return;
      }
    }
    a->shutdown();
    co_await a->ended();
    EXPECT_FALSE(log->hooked.empty());
    if (log->prepared.size() != log->hooked.size()) {
      ADD_FAILURE() << log->prepared.size() << " writes prepared for " << log->hooked.size() << " packets hooked";
      co_return;
    }
    auto suite = dtls_a->cipher_suite();
    for (std::size_t i = 0; i < log->hooked.size(); ++i) {
      EXPECT_EQ(log->prepared[i], record_size(*suite, log->hooked[i])) << "packet " << i;
      EXPECT_LE(log->prepared[i], kDatagramSize);
    }
    EXPECT_EQ(log->written, static_cast<int>(log->hooked.size()));
    EXPECT_EQ(log->failed, 0);
  }());
}

}  // namespace
}  // namespace platform::webrtc::sctp
