#include "platform/webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/runtime/runtime.h"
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
                rt::Duration handshake_timeout = 30s) {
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
       .handshake_timeout = handshake_timeout},
      std::make_shared<LoopLink>(to_server, client_journal), std::move(ci)));
  p.server = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = sc, .remote_fingerprint = cc->fingerprint()},
       .handshake_timeout = handshake_timeout},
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
    EXPECT_EQ(*co_await p.server->recv(), Bytes(5, 5));
    auto closed = co_await p.client->connected();
    EXPECT_FALSE(closed);
    EXPECT_EQ(p.client->state(), DtlsState::closed);
    // close_notify is a record of its own: 13 + 8 + 2 + 16 bytes under AES-GCM.
    EXPECT_EQ(journal->lines,
              (std::vector<std::string>{"prepare 42", "finish written", "prepare 39", "finish written"}));
    EXPECT_FALSE(co_await p.server->recv());  // the server saw close_notify
    EXPECT_EQ(p.server->state(), DtlsState::closed);
    auto late = co_await p.client->write_packets_with_custody(transport_packets(Bytes(1, 1)),
                                                              std::make_shared<RecordingCustody>(journal));
    EXPECT_FALSE(late);
    EXPECT_EQ(journal->lines.back(), "finish failed");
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

}  // namespace
}  // namespace platform::webrtc
