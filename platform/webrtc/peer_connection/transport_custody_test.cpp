/*
 * Connects two peers over loopback and checks that what the DTLS client sends is under a custody
 * from its first flight on. One journal, shared by the hooks and the custodies they return,
 * records the client's writes, while the test coroutine swaps credentials and candidates and waits
 * on a notifier that the peers' callbacks fire. The hooks go in before the client learns its
 * remote, and the balance of unfinished custodies is read only after both peers have closed.
 */
#include "platform/webrtc/peer_connection/transport_custody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace platform::webrtc::peer_connection {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// What the custody saw of one side's writes, in order.
struct Journal {
  // Guards the counters and the vector. The connected flag is atomic instead, because the state
  // callback sets it without this lock.
  std::mutex mu;
  std::atomic<bool> connected{false};
  std::size_t control_writes_before_connected = 0;
  std::size_t control_datagrams = 0;
  std::vector<std::uint8_t> first_chunk_types;  // one per SCTP packet
  // Custodies made but not yet finished, of both kinds. Being unsigned, it would wrap to a huge
  // value if one finished twice, so the final check for 0 catches that as well.
  std::size_t unfinished = 0;
};

class JournalCustody final : public WriteCustody {
 public:
  JournalCustody(std::shared_ptr<Journal> j, bool control) : j_(std::move(j)), control_(control) {
    std::lock_guard l(j_->mu);
    ++j_->unfinished;
  }
  std::expected<void, std::string> prepare(std::span<const std::size_t> sizes) override {
    std::lock_guard l(j_->mu);
    if (control_) {
      j_->control_datagrams += sizes.size();
      if (!j_->connected.load()) ++j_->control_writes_before_connected;
    }
    return {};
  }
  // The outcome is ignored: a write that failed settles its custody just as one that went out.
  void finish(WriteOutcome) override {
    std::lock_guard l(j_->mu);
    --j_->unfinished;
  }

 private:
  std::shared_ptr<Journal> j_;
  bool control_;
};

TransportCustody journal_custody(const std::shared_ptr<Journal>& j) {
  return {.dtls_control = [j] { return std::make_shared<JournalCustody>(j, true); },
          .sctp_packets =
              [j](const sctp::Packet& p) {
                {
                  std::lock_guard l(j->mu);
                  j->first_chunk_types.push_back(p.chunks.empty() ? 0xff : sctp::chunk_type(p.chunks.front()));
                }
                // Made outside the block above because the constructor locks the same mutex, which
                // is not recursive; with the lock still held this would deadlock.
                return std::make_shared<JournalCustody>(j, false);
              }};
}

// The custody given before the peer is known reaches the transports as they
// are made: the DTLS client's handshake flights (its first datagram on)
// are under the control observer, and the association's very first packet,
// our INIT, under the packet hook.
TEST(TransportCustodyTest, EveryWriteFromTheFirstFlightIsUnderCustody) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    auto a = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
    auto b = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = false, .dtls_role = DtlsRole::client});
    auto journal = std::make_shared<Journal>();
    // Set on the client, whose ClientHello opens the handshake, and before set_remote gives it a
    // peer to send to.
    b->set_transport_custody(journal_custody(journal));
    rt::Notify changed;
    std::mutex mu;
    std::vector<Candidate> ca, cb;
    bool done_a = false, done_b = false;
    a->on_ice_candidate([&](std::optional<Candidate> c) {
      {
        std::lock_guard l(mu);
        if (c)
          ca.push_back(*c);
        else
          done_a = true;
      }
      changed.notify_waiters();
    });
    b->on_ice_candidate([&](std::optional<Candidate> c) {
      {
        std::lock_guard l(mu);
        if (c)
          cb.push_back(*c);
        else
          done_b = true;
      }
      changed.notify_waiters();
    });
    b->on_connection_state_change([&](PeerConnectionState s) {
      // Stored before the notify, so that a waiter woken by it finds the flag already true.
      if (s == PeerConnectionState::connected) journal->connected.store(true);
      changed.notify_waiters();
    });
    // Waits until the predicate holds, checking it under mu, and yields false after 30 seconds.
    // The predicate is taken by value so that it lives in the coroutine's frame across
    // suspensions.
    auto until = [&](auto done) -> rt::Task<bool> {
      auto deadline = rt::now() + 30s;
      for (;;) {
        auto n = changed.notified();
        // Enabled before the predicate is checked, to cover a change that lands between the check
        // and the await. The 50 ms tick has the predicate looked at again in any case.
        n.enable();
        {
          std::lock_guard l(mu);
          if (done()) co_return true;
        }
        if (rt::now() > deadline) co_return false;
        rt::Sleep tick(rt::now() + 50ms);
        co_await rt::select_biased(n, tick);
      }
    };
    EXPECT_TRUE(a->gather());
    EXPECT_TRUE(b->gather());
    // Candidates are handed over in one go, so both lists must be complete; they are read below
    // without mu.
    if (!co_await until([&] { return done_a && done_b; })) {
      ADD_FAILURE() << "gathering did not finish";
      co_return;
    }
    EXPECT_TRUE(a->set_remote({.ice = b->local_credentials(), .fingerprint = b->local_fingerprint()}));
    EXPECT_TRUE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
    for (const auto& c : cb) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
    for (const auto& c : ca) EXPECT_TRUE(b->add_remote_candidate(c.sdp));
    if (!co_await until([&] { return journal->connected.load(); })) {
      ADD_FAILURE() << "not connected";
      co_return;
    }
    {
      // Scoped so that the lock is gone before the closes below, whose writes need it for their
      // own custodies.
      std::lock_guard l(journal->mu);
      // ClientHello (and its repeat with the cookie, when asked) and the
      // client's second flight.
      EXPECT_GE(journal->control_writes_before_connected, 2u);
      // An EXPECT does not end the test, hence the second emptiness check before front() is
      // called.
      EXPECT_FALSE(journal->first_chunk_types.empty());
      if (!journal->first_chunk_types.empty())
        EXPECT_EQ(journal->first_chunk_types.front(), static_cast<std::uint8_t>(sctp::ChunkType::init));
    }
    co_await b->close();
    co_await a->close();
    std::lock_guard l(journal->mu);
    EXPECT_EQ(journal->unfinished, 0u);
  }());
}

}  // namespace
}  // namespace platform::webrtc::peer_connection
