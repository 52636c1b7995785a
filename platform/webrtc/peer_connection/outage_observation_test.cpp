#include "platform/webrtc/peer_connection/outage_observation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/certificate.h"

namespace platform::webrtc::peer_connection {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The path between the two ends: cut (nothing passes either way), or
// losing every `lose_every`-th datagram from a to b.
struct Path {
  std::atomic<bool> cut{false};
  std::atomic<unsigned> lose_every{0};
  std::atomic<unsigned> sent_a_to_b{0};
};

class MemoryLink : public DatagramLink {
 public:
  MemoryLink(rt::mpsc::UnboundedSender<Bytes> peer, Path& path, bool from_a)
      : peer_(std::move(peer)), path_(path), from_a_(from_a) {}
  Result<void> send(ByteView d) override {
    if (path_.cut.load()) return {};
    if (from_a_) {
      unsigned n = ++path_.sent_a_to_b;
      unsigned every = path_.lose_every.load();
      if (every != 0 && n % every == 0) return {};
    }
    (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
  Path& path_;
  bool from_a_;
};

// Two associations over DTLS in memory; `a` sends, `b` records what
// arrives by stream, the index each message carries in its first 4 bytes.
struct Ends {
  Path path;
  std::unique_ptr<DtlsTransport> dtls_a, dtls_b;
  std::unique_ptr<sctp::SctpTransport> a, b;
  std::map<std::uint16_t, std::set<std::uint32_t>> received;
  rt::AbortOnDrop<void> reader;
};

std::uint32_t index_of(const Bytes& head) {
  return std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 | std::uint32_t{head[2]} << 8 | head[3];
}

Bytes numbered(std::uint32_t index, std::size_t n) {
  Bytes b(n, static_cast<std::uint8_t>(index));
  b[0] = static_cast<std::uint8_t>(index >> 24);
  b[1] = static_cast<std::uint8_t>(index >> 16);
  b[2] = static_cast<std::uint8_t>(index >> 8);
  b[3] = static_cast<std::uint8_t>(index);
  return b;
}

rt::Task<void> read_all(Ends* e) {
  for (;;) {
    auto m = co_await e->b->recv();
    if (!m) break;
    e->received[m->stream_id].insert(index_of(m->data));
  }
}

rt::Task<std::unique_ptr<Ends>> start_ends() {
  auto e = std::make_unique<Ends>();
  auto ca = *DtlsCertificate::generate();
  auto cb = *DtlsCertificate::generate();
  auto [to_a, a_in] = rt::mpsc::unbounded_channel<Bytes>();
  auto [to_b, b_in] = rt::mpsc::unbounded_channel<Bytes>();
  e->dtls_a = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()}},
      std::make_shared<MemoryLink>(to_b, e->path, true), std::move(a_in)));
  e->dtls_b = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()}},
      std::make_shared<MemoryLink>(to_a, e->path, false), std::move(b_in)));
  e->a = std::move(*sctp::SctpTransport::start({.active = true}, *e->dtls_a));
  e->b = std::move(*sctp::SctpTransport::start({.active = false}, *e->dtls_b));
  EXPECT_TRUE(co_await e->a->established());
  EXPECT_TRUE(co_await e->b->established());
  e->reader = rt::AbortOnDrop<void>(rt::spawn(read_all(e.get())));
  co_return e;
}

// Sends a numbered message on each stream every 20 ms for `d`.
using Streams = std::vector<std::pair<std::uint16_t, sctp::ReliabilityLimit>>;

Streams streams_of(std::uint16_t a, sctp::ReliabilityLimit la, std::optional<std::uint16_t> b = std::nullopt,
                   sctp::ReliabilityLimit lb = {}, std::optional<std::uint16_t> c = std::nullopt,
                   sctp::ReliabilityLimit lc = {}) {
  Streams s;
  s.emplace_back(a, la);
  if (b) s.emplace_back(*b, lb);
  if (c) s.emplace_back(*c, lc);
  return s;
}

rt::Task<void> send_for(Ends& e, rt::Duration d, std::uint32_t& next, Streams streams) {
  auto until = rt::now() + d;
  while (rt::now() < until) {
    for (const auto& [stream, limit] : streams) (void)e.a->send(stream, 53, numbered(next++, 2000), true, limit);
    co_await rt::sleep(20ms);
  }
}

// A path cut for 2 s: the watched stream's messages given up in it come out
// as holes, each message once with its size and first 36 bytes, exactly the
// ones the peer never got; the unwatched stream has none. Ordinary loss on
// a watched stream with a retransmission limit gives messages up while the
// peer acknowledges others: no hole. The stream's notifier fires for the
// holes, each hole stamped by its sweep after its silence began.
TEST(OutageObservationTest, APathCutGivesTheWatchedStreamHolesOfWhatNeverArrived) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto e = co_await start_ends();
    auto outages = OutageObservation::start(*e->a);
    const sctp::ReliabilityLimit lifetime{.lifetime_ms = 250};
    const sctp::ReliabilityLimit once{.max_retransmits = 0};
    EXPECT_TRUE(outages->observe(1, true));
    EXPECT_TRUE(outages->observe(5, true));
    EXPECT_FALSE(outages->observe(60000, true));  // past the streams agreed
    EXPECT_FALSE(outages->observing(60000));
    EXPECT_EQ(outages->notifier(3), nullptr);
    auto wake = outages->notifier(1);
    if (wake == nullptr) {
      ADD_FAILURE() << "no notifier for a watched stream";
      co_return;
    }
    int wakes = 0;
    auto waiter = rt::AbortOnDrop<void>(rt::spawn([](std::shared_ptr<rt::Notify> n, int& count) -> rt::Task<void> {
      for (;;) {
        co_await n->notified();
        ++count;
      }
    }(wake, wakes)));

    std::uint32_t next = 0;
    // Ordinary loss: one datagram in 5 lost, the peer acknowledging the rest.
    e->path.lose_every = 5;
    co_await send_for(*e, 2s, next, streams_of(5, once, 1, lifetime, 3, lifetime));
    co_await rt::sleep(2s);
    EXPECT_GT(e->a->abandoned_chunks(5).value_or(0), 0U);
    EXPECT_FALSE(outages->poll(5));
    EXPECT_FALSE(outages->poll(1));
    EXPECT_EQ(wakes, 0);
    e->path.lose_every = 0;

    // The cut.
    next += next % 2;  // stream 1 takes the even ones from here
    std::uint32_t first_in_outage = next;
    std::uint64_t abandoned_before = e->a->abandoned_chunks(1).value_or(0);
    co_await send_for(*e, 500ms, next, streams_of(1, lifetime, 3, lifetime));
    rt::Instant cut_at = rt::now();
    e->path.cut = true;
    co_await send_for(*e, 2s, next, streams_of(1, lifetime, 3, lifetime));
    e->path.cut = false;
    co_await send_for(*e, 1s, next, streams_of(1, lifetime, 3, lifetime));
    co_await rt::sleep(3s);
    std::uint32_t last = next;

    EXPECT_FALSE(outages->poll(3));
    std::set<std::uint32_t> in_holes;
    int holes = 0;
    std::optional<rt::Instant> last_sweep;
    while (auto hole = outages->poll(1)) {
      ++holes;
      EXPECT_EQ(hole->stream, 1);
      EXPECT_FALSE(hole->overflowed);
      EXPECT_GE(hole->silence, 250ms);  // the messages' whole life
      EXPECT_GT(hole->swept_at, cut_at + hole->silence);
      if (last_sweep) EXPECT_GE(hole->swept_at - *last_sweep, 100ms);
      last_sweep = hole->swept_at;
      for (const auto& m : hole->abandoned) {
        EXPECT_EQ(m.size, 2000U);
        EXPECT_EQ(m.head.size(), OutageObservation::kHeadBytes);
        if (m.head.size() < 4) continue;
        EXPECT_EQ(m.head, Bytes(numbered(index_of(m.head), 36)));
        EXPECT_TRUE(in_holes.insert(index_of(m.head)).second) << "twice: " << index_of(m.head);
      }
    }
    EXPECT_GT(holes, 0);
    EXPECT_GE(wakes, 1);
    std::set<std::uint32_t> missing;  // stream 1's messages of the cut's phase b never got
    const auto& got = e->received[1];
    for (std::uint32_t i = first_in_outage; i < last; i += 2) {
      if (!got.contains(i)) missing.insert(i);
    }
    std::set<std::uint32_t> arrived;
    for (auto i : in_holes) {
      if (got.contains(i)) arrived.insert(i);
    }
    // A message the peer got just before the cut may be given up too, its
    // acknowledgement cut; every other one in a hole never arrived, and
    // every one that never arrived is in a hole.
    EXPECT_LE(arrived.size(), 2U);
    std::set<std::uint32_t> lost;
    std::ranges::set_difference(in_holes, arrived, std::inserter(lost, lost.end()));
    EXPECT_GE(missing.size(), 4U);
    EXPECT_EQ(lost, missing);
    EXPECT_EQ(e->a->abandoned_chunks(1).value_or(0) - abandoned_before, 2 * in_holes.size());  // two chunks each
    outages->detach();
    EXPECT_FALSE(outages->observing(1));
    e->a->abort("test over");
    co_await e->a->ended();
  }());
}

// Holes nobody polls are bounded: at most max_queued_holes of them, each
// with at most max_hole_messages messages, the sweep adding to the newest
// once the queue is full, overflowed saying some were not kept. Letting
// the transport go wakes the stream's notifier and keeps what was found.
TEST(OutageObservationTest, UnpolledHolesAreBoundedAndStayAfterDetach) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto e = co_await start_ends();
    auto outages =
        OutageObservation::start(*e->a, {.sweep_interval = 50ms, .max_hole_messages = 3, .max_queued_holes = 2});
    EXPECT_TRUE(outages->observe(1, true));
    std::uint32_t next = 0;
    const sctp::ReliabilityLimit lifetime{.lifetime_ms = 250};
    co_await send_for(*e, 300ms, next, streams_of(1, lifetime));
    e->path.cut = true;
    co_await send_for(*e, 4s, next, streams_of(1, lifetime));
    EXPECT_GT(e->a->abandoned_chunks(1).value_or(0), 2U * 6U);
    auto wake = outages->notifier(1);
    if (wake == nullptr) {
      ADD_FAILURE() << "no notifier for a watched stream";
      co_return;
    }
    outages->detach();
    auto woken = wake->notified();
    EXPECT_TRUE(woken.enable());
    EXPECT_FALSE(outages->observing(1));
    EXPECT_FALSE(outages->observe(1, true));
    std::vector<OutageHole> holes;
    while (auto h = outages->poll(1)) holes.push_back(std::move(*h));
    EXPECT_EQ(holes.size(), 2U);
    if (holes.size() != 2) co_return;
    EXPECT_LE(holes[0].abandoned.size(), 3U);
    EXPECT_EQ(holes[1].abandoned.size(), 3U);
    EXPECT_TRUE(holes[1].overflowed);
    EXPECT_GE(holes[1].swept_at, holes[0].swept_at);
    e->path.cut = false;
    e->a->abort("test over");
    co_await e->a->ended();
  }());
}

}  // namespace
}  // namespace platform::webrtc::peer_connection
