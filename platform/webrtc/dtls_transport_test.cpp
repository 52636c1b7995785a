#include "platform/webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::webrtc {
namespace {

// One packet as a write request. (g++ 12 cannot keep a braced list of
// vectors alive across co_await, so no `{packet}` at the call.)
std::vector<Bytes> transport_packets(Bytes packet) {
  std::vector<Bytes> v;
  v.push_back(std::move(packet));
  return v;
}

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// ASSERT_* returns from the function, which a coroutine cannot.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Shared record of what happened, in order, across a link and a custody.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// Delivers each datagram to the peer's incoming queue at once, unless the
// link is a black hole or has been told to fail.
class LoopLink : public DatagramLink {
 public:
  LoopLink(rt::mpsc::UnboundedSender<Bytes> peer, std::shared_ptr<Journal> journal = nullptr, bool black_hole = false)
      : peer_(std::move(peer)), journal_(std::move(journal)), black_hole_(black_hole) {}
  Result<void> send(ByteView d) override {
    if (journal_) journal_->add("send " + std::to_string(d.size()));
    if (!black_hole_) (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
  std::shared_ptr<Journal> journal_;
  bool black_hole_;
};

class RecordingCustody : public WriteCustody {
 public:
  RecordingCustody(std::shared_ptr<Journal> j, bool refuse = false) : j_(std::move(j)), refuse_(refuse) {}
  std::expected<void, std::string> prepare(std::span<const std::size_t> sizes) override {
    std::string line = "prepare";
    for (std::size_t s : sizes) line += " " + std::to_string(s);
    j_->add(line);
    if (refuse_) return std::unexpected(std::string("budget exhausted"));
    return {};
  }
  void finish(WriteOutcome o) override { j_->add(o == WriteOutcome::written ? "finish written" : "finish failed"); }

 private:
  std::shared_ptr<Journal> j_;
  bool refuse_;
};

std::shared_ptr<const DtlsCertificate> cert() { return *DtlsCertificate::generate(); }

struct Pair {
  std::unique_ptr<DtlsTransport> client, server;
  rt::mpsc::UnboundedSender<Bytes> to_client, to_server;  // for injecting hostile datagrams
};

// Must run inside a runtime: starts both ends over loop links.
Pair start_pair(const std::shared_ptr<Journal>& client_journal = nullptr, bool server_silent = false,
                rt::Duration handshake_timeout = 30s, std::size_t write_queue_capacity = 64,
                std::size_t receive_queue_capacity = 256) {
  auto cc = cert();
  auto sc = cert();
  auto [to_client, client_in] = rt::mpsc::unbounded_channel<Bytes>();
  auto [to_server, server_in] = rt::mpsc::unbounded_channel<Bytes>();
  Pair p{.client = nullptr, .server = nullptr, .to_client = to_client, .to_server = to_server};
  rt::mpsc::Receiver<Bytes> ci = std::move(client_in);
  rt::mpsc::Receiver<Bytes> si = std::move(server_in);
  // An unbounded channel's receiver is what the transport reads from.
  p.client = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::client, .certificate = cc, .remote_fingerprint = sc->fingerprint()},
       .handshake_timeout = handshake_timeout,
       .write_queue_capacity = write_queue_capacity},
      std::make_shared<LoopLink>(to_server, client_journal), std::move(ci)));
  p.server = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = sc, .remote_fingerprint = cc->fingerprint()},
       .handshake_timeout = handshake_timeout,
       .receive_queue_capacity = receive_queue_capacity},
      std::make_shared<LoopLink>(to_client, nullptr, server_silent), std::move(si)));
  return p;
}

TEST(DtlsTransportTest, HandshakeThenCustodyIsAskedBeforeAnyDatagramLeaves) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto journal = std::make_shared<Journal>();
    Pair p = start_pair(journal);
    auto c = co_await p.client->connected();
    auto s = co_await p.server->connected();
    EXPECT_TRUE(c && s);
    EXPECT_EQ(p.client->state(), DtlsState::connected);
    EXPECT_EQ(p.client->srtp_keying_material()->exported, p.server->srtp_keying_material()->exported);
    EXPECT_EQ(p.client->cipher_suite()->name, p.server->cipher_suite()->name);

    journal->lines.clear();
    std::vector<Bytes> packets{Bytes(100, 1), Bytes(1000, 2)};
    auto n = co_await p.client->write_packets_with_custody(packets, std::make_shared<RecordingCustody>(journal));
    CO_ASSERT(n);
    std::size_t a = *record_size(*p.client->cipher_suite(), 100);
    std::size_t b = *record_size(*p.client->cipher_suite(), 1000);
    EXPECT_EQ(*n, a + b);
    std::vector<std::string> want{"prepare " + std::to_string(a) + " " + std::to_string(b), "send " + std::to_string(a),
                                  "send " + std::to_string(b), "finish written"};
    EXPECT_EQ(journal->lines, want);
    EXPECT_EQ(*co_await p.server->recv(), packets[0]);
    EXPECT_EQ(*co_await p.server->recv(), packets[1]);
  }());
}

TEST(DtlsTransportTest, RefusedCustodySendsNothingAndFails) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto journal = std::make_shared<Journal>();
    Pair p = start_pair(journal);
    EXPECT_TRUE(co_await p.client->connected());
    journal->lines.clear();
    auto n = co_await p.client->write_packets_with_custody(transport_packets(Bytes(10, 1)),
                                                           std::make_shared<RecordingCustody>(journal, true));
    CO_ASSERT(!n);
    EXPECT_EQ(n.error().code, ErrorCode::custody_refused);
    EXPECT_EQ(journal->lines, (std::vector<std::string>{"prepare 47", "finish failed"}));
    // The connection goes on: the next write arrives.
    EXPECT_TRUE(co_await p.client->write_packets_with_custody(transport_packets(Bytes(3, 7))));
    EXPECT_EQ(*co_await p.server->recv(), Bytes(3, 7));
  }());
}

TEST(DtlsTransportTest, WritesWithoutCustodyAndCloseNotifyTakeTheControlObserver) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto journal = std::make_shared<Journal>();
    Pair p = start_pair();
    EXPECT_TRUE(co_await p.client->connected());
    p.client->set_control_observer([journal] { return std::make_shared<RecordingCustody>(journal); });
    EXPECT_TRUE(co_await p.client->write_packets_with_custody(transport_packets(Bytes(5, 5))));
    p.client->close();
    // Written before close() returned: its owner may drop the link next.
    EXPECT_EQ(journal->lines.size(), 4u);
    EXPECT_EQ(*co_await p.server->recv(), Bytes(5, 5));
    EXPECT_FALSE(co_await p.server->recv());  // the server saw close_notify
    EXPECT_EQ(p.server->state(), DtlsState::closed);
    EXPECT_EQ(p.client->state(), DtlsState::closed);
    // close_notify is a record of its own: 13 + 8 + 2 + 16 bytes under AES-GCM.
    EXPECT_EQ(journal->lines,
              (std::vector<std::string>{"prepare 42", "finish written", "prepare 39", "finish written"}));
    // The handshake did complete, and connected() keeps saying so; the close
    // is what reads and writes see.
    EXPECT_TRUE(co_await p.client->connected());
    EXPECT_FALSE(co_await p.client->recv());
    auto late = co_await p.client->write_packets_with_custody(transport_packets(Bytes(1, 1)),
                                                              std::make_shared<RecordingCustody>(journal));
    EXPECT_FALSE(late);
    EXPECT_EQ(journal->lines.back(), "finish failed");
  }());
}

// A link that sees each batch whole and refuses the datagram of one ordinal
// (counted from the first it is asked to send once armed).
class BatchLink : public DatagramLink {
 public:
  BatchLink(rt::mpsc::UnboundedSender<Bytes> peer, std::shared_ptr<Journal> journal)
      : peer_(std::move(peer)), journal_(std::move(journal)) {}
  Result<void> send(ByteView d) override {
    (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }
  LinkBatch send_batch(std::span<const ByteView> datagrams) override {
    if (!armed_) return DatagramLink::send_batch(datagrams);
    journal_->add("batch " + std::to_string(datagrams.size()));
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (++seen_ == refuse_) return LinkBatch{.handled = i, .error = Error{ErrorCode::not_connected, "unreachable"}};
      (void)peer_.send(Bytes(datagrams[i].begin(), datagrams[i].end()));
    }
    return LinkBatch{.handled = datagrams.size(), .error = std::nullopt};
  }
  void arm(std::size_t refuse) {
    armed_ = true;
    refuse_ = refuse;
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
  std::shared_ptr<Journal> journal_;
  bool armed_ = false;
  std::size_t seen_ = 0, refuse_ = 0;
};

class NamedCustody : public WriteCustody {
 public:
  NamedCustody(std::shared_ptr<Journal> j, std::string name, bool refuse = false)
      : j_(std::move(j)), name_(std::move(name)), refuse_(refuse) {}
  std::expected<void, std::string> prepare(std::span<const std::size_t> sizes) override {
    j_->add("prepare " + name_ + " " + std::to_string(sizes.size()));
    if (refuse_) return std::unexpected(std::string("budget exhausted"));
    return {};
  }
  void finish(WriteOutcome o) override { j_->add((o == WriteOutcome::written ? "written " : "failed ") + name_); }

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
  bool refuse_;
};

// Several writes in one batch: each is priced before anything leaves, all
// their datagrams go to the link together, and a refusal (by the custody or
// by the link) fails only the write it hit; the writes after it still go,
// and each custody hears its own outcome once.
TEST(DtlsTransportTest, ABatchOfWritesLeavesTogetherAndFailsOnlyWhatWasRefused) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto journal = std::make_shared<Journal>();
    auto cc = cert();
    auto sc = cert();
    auto [to_client, client_in] = rt::mpsc::unbounded_channel<Bytes>();
    auto [to_server, server_in] = rt::mpsc::unbounded_channel<Bytes>();
    auto link = std::make_shared<BatchLink>(to_server, journal);
    auto client = std::move(*DtlsTransport::start(
        {.dtls = {.role = DtlsRole::client, .certificate = cc, .remote_fingerprint = sc->fingerprint()}}, link,
        std::move(client_in)));
    auto server = std::move(*DtlsTransport::start(
        {.dtls = {.role = DtlsRole::server, .certificate = sc, .remote_fingerprint = cc->fingerprint()}},
        std::make_shared<LoopLink>(to_client), std::move(server_in)));
    EXPECT_TRUE(co_await client->connected());
    EXPECT_TRUE(co_await server->connected());

    // The link refuses the third datagram: C's first (A has two).
    link->arm(3);
    std::vector<DtlsTransport::CustodyWrite> writes;
    writes.push_back({{Bytes(100, 1), Bytes(200, 2)}, std::make_shared<NamedCustody>(journal, "A")});
    writes.push_back({{Bytes(300, 3)}, std::make_shared<NamedCustody>(journal, "B", true)});
    writes.push_back({{Bytes(400, 4), Bytes(500, 5)}, std::make_shared<NamedCustody>(journal, "C")});
    writes.push_back({{Bytes(600, 6)}, std::make_shared<NamedCustody>(journal, "D")});
    auto results = co_await client->write_batch(std::move(writes));
    CO_ASSERT(results.size() == 4);
    const CipherSuite suite = *client->cipher_suite();
    EXPECT_EQ(results[0].value_or(0), *record_size(suite, 100) + *record_size(suite, 200));
    EXPECT_EQ(!results[1] ? results[1].error().code : ErrorCode::closed, ErrorCode::custody_refused);
    EXPECT_EQ(!results[2] ? results[2].error().code : ErrorCode::closed, ErrorCode::not_connected);
    EXPECT_EQ(results[3].value_or(0), *record_size(suite, 600));
    EXPECT_EQ(journal->lines,
              (std::vector<std::string>{"prepare A 2", "prepare B 1", "failed B", "prepare C 2", "prepare D 1",
                                        "batch 5", "failed C", "batch 1", "written A", "written D"}));
    // The peer reads A's and D's, in order, and nothing of B or C.
    EXPECT_EQ(*co_await server->recv(), Bytes(100, 1));
    EXPECT_EQ(*co_await server->recv(), Bytes(200, 2));
    EXPECT_EQ(*co_await server->recv(), Bytes(600, 6));
    EXPECT_FALSE(server->try_recv());
  }());
}

// A batch on a connection that is not up fails every write and finishes
// every custody once.
TEST(DtlsTransportTest, ABatchBeforeTheHandshakeFailsEveryWrite) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto journal = std::make_shared<Journal>();
    Pair p = start_pair(nullptr, /*server_silent=*/true);
    std::vector<DtlsTransport::CustodyWrite> writes;
    writes.push_back({{Bytes(10, 1)}, std::make_shared<NamedCustody>(journal, "A")});
    writes.push_back({{Bytes(20, 2)}, std::make_shared<NamedCustody>(journal, "B")});
    auto results = co_await p.client->write_batch(std::move(writes));
    CO_ASSERT(results.size() == 2);
    for (const auto& r : results) EXPECT_EQ(!r ? r.error().code : ErrorCode::closed, ErrorCode::not_connected);
    EXPECT_EQ(journal->lines, (std::vector<std::string>{"failed A", "failed B"}));
  }());
}

TEST(DtlsTransportTest, WritesBeforeTheHandshakeAreRefused) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Pair p = start_pair(nullptr, /*server_silent=*/true);
    auto n = co_await p.client->write_packets_with_custody(transport_packets(Bytes(5, 5)));
    CO_ASSERT(!n);
    EXPECT_EQ(n.error().code, ErrorCode::not_connected);
  }());
}

// A peer that never answers meets the deadline (in virtual time: no waiting),
// while another connection on the same runtime completes unharmed.
TEST(DtlsTransportTest, AHandshakeThatNeverCompletesEndsAtItsDeadline) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Pair stuck = start_pair(nullptr, /*server_silent=*/true, 10s);
    Pair good = start_pair();
    rt::Instant t0 = rt::now();
    auto r = co_await stuck.client->connected();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, ErrorCode::handshake_timeout);
    EXPECT_EQ(r.error().message, "The DTLS handshake did not complete within 10000 ms.");
    EXPECT_GE(rt::now() - t0, 10s);
    EXPECT_LT(rt::now() - t0, 11s);
    EXPECT_EQ(stuck.client->state(), DtlsState::closed);
    EXPECT_TRUE(co_await good.client->connected());
    EXPECT_TRUE(co_await good.client->write_packets_with_custody(transport_packets(Bytes(8, 8))));
    EXPECT_EQ(*co_await good.server->recv(), Bytes(8, 8));
  }());
}

TEST(DtlsTransportTest, HostileDatagramsAreCountedAndDropped) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Pair p = start_pair();
    const std::vector<Bytes> hostile{
        Bytes{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1,  2,
              3,    4,    5,    6,    7,    8,    9,    10,   11, 12},       // STUN, bad length
        Bytes{0x01, 0x01},                                                   // STUN, cut short
        Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0x40, 0x00, 1, 2, 3},  // DTLS, length past the end
        Bytes{23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0x00, 0x00},           // DTLS, empty record
        Bytes{0xFF, 0xFF, 0xFF},                                             // nothing we know
    };
    for (const Bytes& d : hostile) {
      (void)p.to_server.send(d);
      (void)p.to_client.send(d);
    }
    EXPECT_TRUE(co_await p.client->connected());
    EXPECT_TRUE(co_await p.server->connected());
    EXPECT_EQ(p.server->refused_datagrams(), hostile.size());
    for (const Bytes& d : hostile) (void)p.to_server.send(d);
    EXPECT_TRUE(co_await p.client->write_packets_with_custody(transport_packets(Bytes(4, 4))));
    EXPECT_EQ(*co_await p.server->recv(), Bytes(4, 4));
    EXPECT_EQ(p.server->refused_datagrams(), 2 * hostile.size());
    EXPECT_EQ(p.server->state(), DtlsState::connected);
  }());
}

// The peer finishes its handshake and closes at once, so its last flight and
// close_notify arrive together: in two datagrams, or in one, where a single
// step completes the handshake and closes. The handshake did complete, so
// connected() says so and the session's facts are there; the close is what
// the next read and write see.
TEST(DtlsTransportTest, APeerClosingRightAfterItsLastHandshakeMessageLeavesTheHandshakeCompleted) {
  for (const bool one_datagram : {false, true}) {
    SCOPED_TRACE(one_datagram ? "one datagram" : "two datagrams");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool one_datagram) -> rt::Task<void> {
      auto cc = cert();
      auto sc = cert();
      auto [to_client, client_in] = rt::mpsc::unbounded_channel<Bytes>();
      auto [to_peer, from_client] = rt::mpsc::unbounded_channel<Bytes>();
      rt::mpsc::Receiver<Bytes> ci = std::move(client_in);
      auto client = std::move(*DtlsTransport::start(
          {.dtls = {.role = DtlsRole::client, .certificate = cc, .remote_fingerprint = sc->fingerprint()}},
          std::make_shared<LoopLink>(to_peer), std::move(ci)));
      auto peer =
          DtlsSession::create({.role = DtlsRole::server, .certificate = sc, .remote_fingerprint = cc->fingerprint()});
      CO_ASSERT(peer && peer->start());
      std::vector<Bytes> last;  // the peer's last flight, held back
      while (peer->state() != DtlsState::connected) {
        std::optional<Bytes> d = co_await from_client.recv();
        CO_ASSERT(d);
        CO_ASSERT(peer->handle_datagram(*d));
        std::vector<Bytes> out = peer->take_outgoing();
        if (peer->state() == DtlsState::connected) {
          last = std::move(out);
        } else {
          for (Bytes& o : out) (void)to_client.send(std::move(o));
        }
      }
      peer->close();
      for (Bytes& o : peer->take_outgoing()) last.push_back(std::move(o));
      CO_ASSERT(last.size() >= 2);
      if (one_datagram) {
        Bytes all;
        for (const Bytes& o : last) all.insert(all.end(), o.begin(), o.end());
        (void)to_client.send(std::move(all));
      } else {
        for (Bytes& o : last) (void)to_client.send(std::move(o));
      }

      auto up = co_await client->connected();
      EXPECT_TRUE(up) << (up ? std::string() : up.error().message);
      EXPECT_TRUE(client->cipher_suite().has_value());
      EXPECT_EQ(client->peer_certificate_der(), std::optional<Bytes>(sc->certificate_der()));
      EXPECT_TRUE(client->srtp_keying_material().has_value());
      EXPECT_FALSE(co_await client->recv());  // the close, seen by the read
      EXPECT_EQ(client->state(), DtlsState::closed);
      EXPECT_FALSE(client->error().has_value());
      auto late = co_await client->write_packets_with_custody(transport_packets(Bytes(1, 1)));
      EXPECT_FALSE(late);
    }(one_datagram));
  }
}

// A waker the test polls with by hand, counting its wakes.
class CountingWake final : public rt::Wakeable {
 public:
  CountingWake() : Wakeable(1) {}
  void wake() noexcept override { count.fetch_add(1); }
  std::atomic<int> count{0};

 protected:
  void destroy_self() noexcept override {}
};

// A reader that goes away after a datagram woke it (say, a select it lost)
// must not strand that datagram: the connection task reads it instead, so
// the peer's close is seen with nobody reading.
TEST(DtlsTransportTest, AReaderDroppedAfterItsWakeLeavesTheDatagramToTheConnection) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Pair p = start_pair();
    EXPECT_TRUE(co_await p.client->connected());
    EXPECT_TRUE(co_await p.server->connected());
    CountingWake wake;
    {
      DtlsTransport::Recv pending = p.client->recv();
      EXPECT_FALSE(pending.poll(rt::Waker(&wake)));
      p.server->close();
      for (int i = 0; i < 16 && wake.count.load() == 0; ++i) co_await rt::yield_now();
      EXPECT_GT(wake.count.load(), 0);                     // the close_notify came for the reader
      EXPECT_EQ(p.client->state(), DtlsState::connected);  // which has not read it
    }
    for (int i = 0; i < 16 && p.client->state() != DtlsState::closed; ++i) co_await rt::yield_now();
    EXPECT_EQ(p.client->state(), DtlsState::closed);
    EXPECT_FALSE(co_await p.client->recv());
  }());
}

rt::Task<int> write_numbered(DtlsTransport& t, std::uint8_t writer, int count, std::shared_ptr<Journal> journal) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<Bytes> packets = transport_packets(Bytes{writer, static_cast<std::uint8_t>(i)});
    auto custody = std::make_shared<RecordingCustody>(journal);
    auto n = co_await t.write_packets_with_custody(std::move(packets), std::move(custody));
    if (n) ++ok;
  }
  co_return ok;
}

// Writers on several threads at once, through a small queue: each message
// arrives once and each custody is asked once and finishes once as written,
// whether the writer's own task or the connection task sent it.
TEST(DtlsTransportTest, ConcurrentWritersEachArriveOnceWithTheirCustody) {
  rt::Runtime runtime = rt::Runtime::multi_thread(4);
  runtime.block_on([]() -> rt::Task<void> {
    constexpr int kWriters = 6;
    constexpr int kEach = 50;
    Pair p = start_pair(nullptr, false, 30s, /*write_queue_capacity=*/2, /*receive_queue_capacity=*/1024);
    EXPECT_TRUE(co_await p.client->connected());
    EXPECT_TRUE(co_await p.server->connected());
    auto journal = std::make_shared<Journal>();
    std::vector<rt::JoinHandle<int>> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(rt::spawn(write_numbered(*p.client, static_cast<std::uint8_t>(w), kEach, journal)));
    }
    int written = 0;
    for (auto& h : writers) {
      auto r = co_await h;
      EXPECT_EQ(r.value_or(-1), kEach);
      written += r.value_or(0);
    }
    std::set<std::pair<int, int>> seen;
    while (seen.size() < static_cast<std::size_t>(written)) {
      auto m = co_await rt::timeout(60s, p.server->recv());  // generous: a loaded machine
      CO_ASSERT(m && *m && (*m)->size() == 2);
      EXPECT_TRUE(seen.insert({(**m)[0], (**m)[1]}).second);
    }
    std::lock_guard lk(journal->mu);
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "finish written"), kWriters * kEach);
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "prepare 39"), kWriters * kEach);
    EXPECT_EQ(journal->lines.size(), std::size_t{2} * kWriters * kEach);
  }());
}

}  // namespace
}  // namespace platform::webrtc
