#include "platform/webrtc/peer_connection/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::peer_connection {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::DataChannelMessage;
using datachannel::ReadyState;

constexpr auto kLimit = 30s;

// What one side's callbacks saw, under a lock: they run on the connection's tasks.
struct Seen {
  std::mutex mu;
  std::vector<Candidate> candidates;
  bool gathering_done = false;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<DataChannelMessage> messages;
  std::vector<std::string> pairs;
  rt::Notify changed;

  template <typename F>
  auto with(F f) {
    std::lock_guard l(mu);
    return f();
  }
};

void watch(PeerConnection& pc, Seen& seen) {
  pc.on_ice_candidate([&seen](std::optional<Candidate> c) {
    seen.with([&] {
      if (c) {
        seen.candidates.push_back(*c);
      } else {
        seen.gathering_done = true;
      }
    });
    seen.changed.notify_waiters();
  });
  pc.on_connection_state_change([&seen](PeerConnectionState s) {
    seen.with([&] { seen.states.push_back(s); });
    seen.changed.notify_waiters();
  });
  pc.on_data_channel([&seen](std::shared_ptr<DataChannel> ch) {
    ch->on_message([&seen](DataChannelMessage m) {
      seen.with([&] { seen.messages.push_back(std::move(m)); });
      seen.changed.notify_waiters();
    });
    seen.with([&] { seen.channels.push_back(ch); });
    seen.changed.notify_waiters();
  });
  pc.ice()->on_selected_candidate_pair_change([&seen](const CandidatePair& p) {
    seen.with([&] { seen.pairs.push_back(p.to_string()); });
    seen.changed.notify_waiters();
  });
}

rt::Task<bool> until(Seen& seen, std::function<bool()> done) {
  auto deadline = rt::now() + kLimit;
  for (;;) {
    auto n = seen.changed.notified();
    n.enable();
    if (seen.with(done)) co_return true;
    if (rt::now() > deadline) co_return false;
    rt::Sleep tick(rt::now() + 50ms);
    co_await rt::select_biased(n, tick);
  }
}

// Two data-only connections over loopback: candidates by type, connected,
// the selected pair told, a channel each way with a message, then one side
// closes (twice: one close) and the other sees its association end.
TEST(PeerConnectionTest, TwoConnectionsOverLoopbackCarryChannelsAndCloseOnce) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Seen seen_a, seen_b;
    auto a = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
    auto b = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = false, .dtls_role = DtlsRole::client});
    watch(*a, seen_a);
    watch(*b, seen_b);
    EXPECT_EQ(a->connection_state(), PeerConnectionState::new_);
    auto early = a->create_data_channel("early", {.ordered = false, .max_packet_lifetime = 1000});
    EXPECT_TRUE(early.has_value());
    EXPECT_TRUE(a->gather());
    EXPECT_TRUE(b->gather());
    bool gathered_a = co_await until(seen_a, [&] { return seen_a.gathering_done; });
    bool gathered_b = co_await until(seen_b, [&] { return seen_b.gathering_done; });
    if (!gathered_a || !gathered_b) {
      ADD_FAILURE() << "gathering did not finish";
      co_return;
    }
    EXPECT_FALSE(seen_a.candidates.empty());
    EXPECT_EQ(seen_a.candidates.at(0).type, CandidateType::host);
    EXPECT_TRUE(a->set_remote({.ice = b->local_credentials(), .fingerprint = b->local_fingerprint()}));
    EXPECT_TRUE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
    EXPECT_FALSE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
    for (const auto& c : seen_b.candidates) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
    for (const auto& c : seen_a.candidates) EXPECT_TRUE(b->add_remote_candidate(c.sdp));
    auto connected = [](Seen& s) {
      return [&s] { return !s.states.empty() && s.states.back() == PeerConnectionState::connected; };
    };
    bool up_a = co_await until(seen_a, connected(seen_a));
    bool up_b = co_await until(seen_b, connected(seen_b));
    if (!up_a || !up_b) {
      ADD_FAILURE() << "not connected";
      co_return;
    }
    EXPECT_EQ(seen_a.with([&] { return seen_a.states; }),
              (std::vector<PeerConnectionState>{PeerConnectionState::connecting, PeerConnectionState::connected}));
    std::regex form(R"(\(local\) udp host 127\.0\.0\.1:\d+ <-> \(remote\) udp (host|prflx) 127\.0\.0\.1:\d+)");
    EXPECT_FALSE(seen_a.with([&] { return seen_a.pairs; }).empty());
    auto pair = a->ice()->selected_pair();
    EXPECT_TRUE(pair && std::regex_match(pair->to_string(), form));
    EXPECT_TRUE(a->dtls() && a->dtls()->cipher_suite());
    EXPECT_TRUE(b->dtls() && b->dtls()->peer_certificate_der());

    // The channel asked for before the connection opens now; one from b too.
    auto opened = co_await (*early)->opened();
    EXPECT_TRUE(opened.has_value());
    EXPECT_EQ((*early)->id() % 2, 1);  // a is the DTLS server: odd ids
    auto from_b = *b->create_data_channel("control", {});
    auto b_open = co_await from_b->opened();
    EXPECT_TRUE(b_open.has_value());
    std::string hi = "hi";
    auto sent_a = co_await (*early)->send_text(hi);
    auto sent_b = co_await from_b->send_text(hi);
    EXPECT_TRUE(sent_a && sent_b);
    bool got = co_await until(seen_b, [&] { return seen_b.messages.size() == 1; });
    got = got && co_await until(seen_a, [&] { return seen_a.messages.size() == 1; });
    EXPECT_TRUE(got);
    EXPECT_EQ(seen_b.with([&] { return seen_b.channels.size(); }), 1u);  // a's only: b's own is not announced
    EXPECT_EQ(seen_b.with([&] { return seen_b.channels.at(0)->label(); }), "early");

    // The association's outage observation: a stream of ours is watched.
    auto outages = a->outages();
    EXPECT_TRUE(outages && outages->observe((*early)->id(), true));
    EXPECT_TRUE(outages && outages->observing((*early)->id()));
    EXPECT_EQ(loop->live_agents(), 2u);

    // Two closes at once are one close.
    auto c1 = rt::spawn(a->close());
    auto c2 = rt::spawn(a->close());
    (void)co_await std::move(c1);
    (void)co_await std::move(c2);
    (void)co_await a->close();
    EXPECT_EQ(a->connection_state(), PeerConnectionState::closed);
    auto states_a = seen_a.with([&] { return seen_a.states; });
    EXPECT_EQ(std::count(states_a.begin(), states_a.end(), PeerConnectionState::closed), 1);
    EXPECT_EQ((*early)->ready_state(), ReadyState::closed);
    EXPECT_FALSE(a->ice()->selected_pair());  // the agent is gone
    EXPECT_EQ(loop->live_agents(), 1u);       // back with its loop
    EXPECT_FALSE(outages->observing((*early)->id()));
    EXPECT_FALSE(a->create_data_channel("late", {}));
    bool b_down = co_await until(seen_b, [&] {
      return !seen_b.states.empty() && (seen_b.states.back() == PeerConnectionState::closed ||
                                        seen_b.states.back() == PeerConnectionState::failed);
    });
    EXPECT_TRUE(b_down);
    EXPECT_EQ(seen_b.with([&] { return seen_b.states.back(); }), PeerConnectionState::closed);  // our SHUTDOWN
    EXPECT_EQ(from_b->ready_state(), ReadyState::closed);
    // a's close_notify reached b before a gave its agent back.
    auto deadline = rt::now() + kLimit;
    while (b->dtls()->state() != DtlsState::closed && rt::now() < deadline) co_await rt::sleep(20ms);
    EXPECT_EQ(b->dtls()->state(), DtlsState::closed);
    co_await b->close();
    EXPECT_EQ(loop->live_agents(), 0u);
    // One dropped without a close gives its agent back too.
    auto dropped = *PeerConnection::create(loop, {.local_addresses = {"127.0.0.1"}});
    EXPECT_TRUE(dropped->gather());
    EXPECT_EQ(loop->live_agents(), 1u);
    dropped.reset();
    EXPECT_EQ(loop->live_agents(), 0u);
  }());
}

// Two connections whose association is up and which are never closed: the
// test ends early and its runtime goes with their tasks in whatever order it
// cancels them. Nothing may outlive what it uses (ASan sees it if it does).
TEST(PeerConnectionTest, RuntimeTornDownMidAssociationIsSafe) {
  for (int round = 0; round < 4; ++round) {
    // Outlive the runtime and both connections: a callback already under
    // way when the test lets go of it still finishes with them.
    Seen seen_a, seen_b;
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    std::shared_ptr<PeerConnection> kept;
    runtime.block_on([&kept, &seen_a, &seen_b]() -> rt::Task<void> {
      auto loop = IceLoop::start();
      auto a = *PeerConnection::create(
          loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
      auto b = *PeerConnection::create(
          loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = false, .dtls_role = DtlsRole::client});
      watch(*a, seen_a);
      watch(*b, seen_b);
      EXPECT_TRUE(a->gather() && b->gather());
      bool gathered = co_await until(seen_a, [&] { return seen_a.gathering_done; });
      gathered = gathered && co_await until(seen_b, [&] { return seen_b.gathering_done; });
      if (!gathered) {
        ADD_FAILURE() << "gathering did not finish";
        co_return;
      }
      EXPECT_TRUE(a->set_remote({.ice = b->local_credentials(), .fingerprint = b->local_fingerprint()}));
      EXPECT_TRUE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
      for (const auto& c : seen_b.candidates) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
      for (const auto& c : seen_a.candidates) EXPECT_TRUE(b->add_remote_candidate(c.sdp));
      auto connected = [](Seen& s) {
        return [&s] { return !s.states.empty() && s.states.back() == PeerConnectionState::connected; };
      };
      bool up = co_await until(seen_a, connected(seen_a));
      up = up && co_await until(seen_b, connected(seen_b));
      if (!up) {
        ADD_FAILURE() << "not connected";
        co_return;
      }
      // No new calls once the frame is gone.
      a->on_connection_state_change({});
      b->on_connection_state_change({});
      // One dropped here, its tasks cancelled as the runtime ends; the other
      // after the runtime stopped running them.
      kept = b;
    }());
  }
}

// A connection released while its ICE task is delivering a candidate: by
// another thread (the callback holds its task until the release has
// returned), or by the callback itself on the task's own thread. Neither may
// leave the task reading a freed connection (ASan) or hang.
TEST(PeerConnectionTest, ReleasedWhileItsIceTaskDeliversAnEvent) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    for (bool from_callback : {false, true}) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(::testing::Message() << "from_callback=" << from_callback << " round=" << round);
        auto pc = std::make_shared<std::shared_ptr<PeerConnection>>(
            *PeerConnection::create(loop, {.local_addresses = {"127.0.0.1"}}));
        auto [entered_tx, entered_rx] = rt::oneshot::channel<bool>();
        auto entered = std::make_shared<std::optional<rt::oneshot::Sender<bool>>>(std::move(entered_tx));
        auto in_callback = std::make_shared<std::atomic<bool>>(false);
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto once = std::make_shared<std::atomic<bool>>(false);
        (*pc)->on_ice_candidate([=](const std::optional<Candidate>&) {
          if (once->exchange(true)) return;
          if (from_callback) {
            pc->reset();  // the last reference, on the connection's own task
          } else {
            in_callback->store(true);
            in_callback->notify_all();
            released->wait(false);  // the release runs meanwhile, on another thread
          }
          (void)(*entered)->send(true);
        });
        std::thread releaser;
        if (!from_callback) {
          releaser = std::thread([pc, in_callback, released] {
            in_callback->wait(false);
            pc->reset();
            released->store(true);
            released->notify_all();
          });
        }
        EXPECT_TRUE((*pc)->gather());
        EXPECT_TRUE(co_await std::move(entered_rx));
        if (releaser.joinable()) releaser.join();
      }
    }
  }());
}

// A connection released by another thread while its channel reader is
// announcing a channel the peer opened (the callback holds the reader until
// the release has returned and the association's own task has had time to
// let go of it). The reader finishes its step without touching a freed
// registry or association (ASan, TSan), and the channel closes.
TEST(PeerConnectionTest, ReleasedWhileItsChannelReaderAnnouncesAChannel) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Seen seen_a, seen_b;
    auto a = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
    auto b = std::make_shared<std::shared_ptr<PeerConnection>>(*PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = false, .dtls_role = DtlsRole::client}));
    watch(*a, seen_a);
    watch(**b, seen_b);
    EXPECT_TRUE(a->gather() && (*b)->gather());
    bool gathered = co_await until(seen_a, [&] { return seen_a.gathering_done; });
    gathered = gathered && co_await until(seen_b, [&] { return seen_b.gathering_done; });
    if (!gathered) {
      ADD_FAILURE() << "gathering did not finish";
      co_return;
    }
    EXPECT_TRUE(a->set_remote({.ice = (*b)->local_credentials(), .fingerprint = (*b)->local_fingerprint()}));
    EXPECT_TRUE((*b)->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
    for (const auto& c : seen_b.candidates) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
    for (const auto& c : seen_a.candidates) EXPECT_TRUE((*b)->add_remote_candidate(c.sdp));
    bool up = co_await until(
        seen_b, [&] { return !seen_b.states.empty() && seen_b.states.back() == PeerConnectionState::connected; });
    if (!up) {
      ADD_FAILURE() << "not connected";
      co_return;
    }
    (*b)->on_connection_state_change({});
    auto [announced_tx, announced_rx] = rt::oneshot::channel<std::shared_ptr<DataChannel>>();
    auto announced =
        std::make_shared<std::optional<rt::oneshot::Sender<std::shared_ptr<DataChannel>>>>(std::move(announced_tx));
    auto in_callback = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    (*b)->on_data_channel([=](std::shared_ptr<DataChannel> ch) {
      in_callback->store(true);
      in_callback->notify_all();
      released->wait(false);
      (void)(*announced)->send(std::move(ch));
    });
    std::thread releaser([b, in_callback, released] {
      in_callback->wait(false);
      b->reset();
      std::this_thread::sleep_for(200ms);  // the association's task lets go of it meanwhile
      released->store(true);
      released->notify_all();
    });
    EXPECT_TRUE(a->create_data_channel("control", {}));
    auto ch = co_await std::move(announced_rx);
    releaser.join();
    EXPECT_TRUE(ch && *ch && (*ch)->ready_state() == ReadyState::closed);
    co_await a->close();
  }());
}

// A connection whose peer went before connecting: the peer's candidates
// answer nothing (or there were none, and no checks ever come). ICE would
// check for ever; the connect timeout fails the connection instead, once,
// after it was connecting. One that connected in time is left alone.
TEST(PeerConnectionTest, AConnectionNotConnectedByItsTimeoutFails) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    enum class Peer { gone, no_candidates, connects };
    for (Peer peer : {Peer::gone, Peer::no_candidates, Peer::connects}) {
      // (Each check names the case: a trace would not follow the task across threads.)
      const char* what = peer == Peer::gone ? "peer gone" : peer == Peer::no_candidates ? "no candidates" : "connects";
      Seen seen_a, seen_b;
      auto a = *PeerConnection::create(
          loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
      auto b = *PeerConnection::create(loop, {.local_addresses = {"127.0.0.1"},
                                              .ice_controlling = false,
                                              .dtls_role = DtlsRole::client,
                                              .connect_timeout = 1s});
      watch(*a, seen_a);
      watch(*b, seen_b);
      EXPECT_TRUE(a->gather());
      EXPECT_TRUE(b->gather());
      EXPECT_TRUE(co_await until(seen_a, [&] { return seen_a.gathering_done; }));
      EXPECT_TRUE(co_await until(seen_b, [&] { return seen_b.gathering_done; }));
      EXPECT_TRUE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
      if (peer != Peer::no_candidates) {
        for (const auto& c : seen_a.candidates) EXPECT_TRUE(b->add_remote_candidate(c.sdp));
      }
      if (peer == Peer::connects) {
        EXPECT_TRUE(a->set_remote({.ice = b->local_credentials(), .fingerprint = b->local_fingerprint()}));
        for (const auto& c : seen_b.candidates) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
      } else {
        a.reset();  // its port closes; nothing of it answers
      }
      const auto settled = rt::now();
      bool ended = co_await until(seen_b, [&] {
        return !seen_b.states.empty() && (seen_b.states.back() == PeerConnectionState::failed ||
                                          seen_b.states.back() == PeerConnectionState::connected);
      });
      EXPECT_TRUE(ended) << what << ": neither failed nor connected";
      if (peer == Peer::connects) {
        // Connected within its timeout: still connected once the timeout has passed.
        co_await rt::sleep(settled + 1500ms - rt::now());
        EXPECT_EQ(b->connection_state(), PeerConnectionState::connected) << what;
      } else {
        EXPECT_GE(rt::now() - settled, 900ms) << what << ": failed before its timeout";
        const auto states = seen_b.with([&] { return seen_b.states; });
        EXPECT_EQ(states.back(), PeerConnectionState::failed) << what;
        EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::failed), 1) << what;
      }
      if (a) co_await a->close();
      co_await b->close();
    }
  }());
}
}  // namespace
}  // namespace platform::webrtc::peer_connection
