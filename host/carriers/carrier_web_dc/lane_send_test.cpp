#include "host/carriers/carrier_web_dc/lane_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_lane_channel.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/media/chain_api/chain_hints.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using carrier::LanePriority;
using testing::FakeLaneChannel;
using Bytes = std::vector<std::uint8_t>;

struct SendFixture {
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  std::shared_ptr<testing::FakeFeedback> fb = std::make_shared<testing::FakeFeedback>();
  std::shared_ptr<AssociationAdmission> adm = AssociationAdmission::create(port);
  std::shared_ptr<FakeLaneChannel> channel = std::make_shared<FakeLaneChannel>();
  std::shared_ptr<chain_api::ChainHints> hints = std::make_shared<chain_api::ChainHints>();
  SendFixture() { adm->bind_feedback(fb); }
  // Binds a selected route on `pair` to the admission and prices it.
  std::shared_ptr<SelectedRoute> routed(const char* pair) const {
    auto route = std::make_shared<SelectedRoute>();
    adm->bind_route(route);
    route->note_pair(pair);
    adm->refresh_physical_accounting();
    return route;
  }
};

MessageSend message(const SendFixture& f, std::size_t bytes, rt::Instant deadline) {
  return MessageSend{.channel = f.channel,
                     .message = std::vector<std::uint8_t>(bytes, 1),
                     .deadline = deadline,
                     .priority = LanePriority::Video};
}

carrier::MediaWritePlan plan_until(rt::Instant deadline, const std::shared_ptr<std::atomic<bool>>& wanted) {
  return carrier::MediaWritePlan{
      .still_wanted = std::make_shared<const std::function<bool()>>([wanted] { return wanted->load(); }),
      .deadline = deadline};
}

TEST(LaneSend, PacerSpacesBackToBackMessages) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    // 8,000,000 bit/s with gain 1 is 1,000,000 B/s; a 20 ms burst holds 20,000 bytes.
    f.hints->target_bitrate.store(8'000'000);
    auto pacer = DcPacer::create(f.adm, true, 1.0, 20.0, f.hints);
    std::vector<std::uint64_t> waits;
    std::vector<rt::Duration> at;
    const rt::Instant start = rt::now();
    for (int i = 0; i < 3; ++i) {
      auto m = message(f, 16384, start + 10s);
      m.pacer = pacer;
      auto sent = co_await send_message(std::move(m));
      EXPECT_TRUE(sent);
      if (!sent) co_return;
      waits.push_back(sent->paced_us);
      at.push_back(rt::now() - start);
    }
    EXPECT_EQ(waits[0], 0u);
    EXPECT_NEAR(static_cast<double>(waits[1]), 12768.0, 2.0);  // 16,384 - 3,616 tokens left
    EXPECT_NEAR(static_cast<double>(waits[2]), 16384.0, 2.0);  // a whole message's worth
    const double third_ms = std::chrono::duration<double, std::milli>(at[2]).count();
    EXPECT_NEAR(third_ms, 29.152, 0.01);
    // Audio and bulk are never paced, even with a pacer.
    for (auto lane : {LanePriority::Audio, LanePriority::Bulk}) {
      auto m = message(f, 16384, rt::now() + 10s);
      m.pacer = pacer;
      m.priority = lane;
      auto sent = co_await send_message(std::move(m));
      EXPECT_TRUE(sent && sent->paced_us == 0);
    }
    EXPECT_EQ(f.channel->sizes().size(), 5u);
  }());
}

TEST(LaneSend, PacingPastTheDeadlineRetiresTheWrite) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.hints->target_bitrate.store(8'000'000);
    auto pacer = DcPacer::create(f.adm, true, 1.0, 20.0, f.hints);
    // 30,000 bytes pass a 20,000-byte bucket (its ceiling is the message)
    // after 10 ms: a deadline exactly then is too early, 1 µs later is not.
    auto m = message(f, 30000, rt::now() + 10ms);
    m.pacer = pacer;
    auto late = co_await send_message(std::move(m));
    EXPECT_FALSE(late);
    if (late) co_return;
    EXPECT_EQ(late.error().text, "datachannel pacing would outlive the media deadline");
    EXPECT_TRUE(carrier::media_write_retired(late.error()));
    auto m2 = message(f, 30000, rt::now() + 10ms + 1us);
    m2.pacer = pacer;
    auto ok = co_await send_message(std::move(m2));
    EXPECT_TRUE(ok);
    EXPECT_EQ(f.channel->sizes(), std::vector<std::size_t>{30000});
  }());
}

TEST(LaneSend, WithoutAdmissionTheChannelHoldsAtMost256KiB) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.channel->set_buffered(250'000);
    auto fits = co_await send_message(message(f, 12'000, rt::now() + 1s));
    EXPECT_TRUE(fits);
    // 13,000 more would be 263,000: retried every 2 ms until the channel drains.
    const rt::Instant start = rt::now();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto drain = rt::spawn([](std::shared_ptr<FakeLaneChannel> ch) -> rt::Task<void> {
      co_await rt::sleep(7ms);
      ch->set_buffered(0);
    }(f.channel));
    auto m = message(f, 13'000, rt::now() + 1s);
    m.probe_flag = flag;
    auto waited = co_await send_message(std::move(m));
    EXPECT_TRUE(waited);
    const auto took = rt::now() - start;
    EXPECT_GE(took, 7ms);
    EXPECT_LE(took, 9ms);
    EXPECT_FALSE(flag->load());  // raised while waiting, cleared once sent
    // Never drained: the admission times out.
    f.channel->set_buffered(262'000);
    auto stuck = co_await send_message(message(f, 13'000, rt::now() + 20ms));
    EXPECT_FALSE(stuck);
    if (!stuck) {
      EXPECT_EQ(stuck.error().text, "datachannel admission timeout");
      EXPECT_EQ(stuck.error().kind, carrier::IoErrorKind::timed_out);
      EXPECT_FALSE(carrier::media_write_retired(stuck.error()));
    }
    EXPECT_EQ(f.channel->sizes(), (std::vector<std::size_t>{12'000, 13'000}));
    (void)co_await std::move(drain);
  }());
}

// Senders without admission that decide together: each counts its message
// in the channel's buffered amount as it decides, so a burst spawned before
// any of them runs its send still stops at the window, and the one held
// back goes once the channel drains.
TEST(LaneSend, ABurstWithoutAdmissionStopsAtTheWindow) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.channel->hold(true);
    std::vector<rt::JoinHandle<std::expected<MessageSent, carrier::LaneIoError>>> burst;
    burst.reserve(3);
    for (int i = 0; i < 3; ++i) burst.push_back(rt::spawn(send_message(message(f, 100'000, rt::now() + 1s))));
    co_await rt::sleep(10ms);
    // Two fit in 262,144 bytes; a third would be 300,000.
    EXPECT_EQ(f.channel->buffered(), 200'000u);
    EXPECT_EQ(f.channel->peak_buffered(), 200'000u);
    f.channel->hold(false);
    for (auto& h : burst) {
      auto sent = co_await std::move(h);
      EXPECT_TRUE(sent && *sent);
    }
    EXPECT_EQ(f.channel->sizes(), (std::vector<std::size_t>{100'000, 100'000, 100'000}));
    EXPECT_EQ(f.channel->buffered(), 0u);
    EXPECT_LE(f.channel->peak_buffered(), kUnadmittedWindow);
  }());
}

// The plan is asked whether its unit is still wanted before the decision
// and again right after it, before the send's own task has run: what it
// reads of the buffered amount then is what any other sender deciding at
// that moment would read. The admitted message must already be in it.
TEST(LaneSend, WithoutAdmissionTheMessageIsBufferedFromTheDecision) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.channel->set_buffered(50'000);
    auto seen = std::make_shared<std::vector<std::uint64_t>>();
    MessageSend m = message(f, 12'000, rt::now() + 1s);
    m.plan =
        carrier::MediaWritePlan{.still_wanted = std::make_shared<const std::function<bool()>>([seen, ch = f.channel] {
                                  seen->push_back(ch->buffered());
                                  return true;
                                }),
                                .deadline = rt::now() + 1s};
    auto sent = co_await send_message(std::move(m));
    EXPECT_TRUE(sent);
    EXPECT_GE(seen->size(), 2u);
    if (seen->size() < 2) co_return;
    EXPECT_EQ((*seen)[0], 50'000u);
    EXPECT_EQ((*seen)[1], 62'000u);
    EXPECT_EQ(f.channel->buffered(), 50'000u);  // given back once sent
  }());
}

TEST(LaneSend, OwnerGivingUpEndsTheAdmissionWaitWithin2ms) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    // The association has no room: the admission waiter is refused.
    f.port->set_pending(131072, 131072);
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    auto give_up = rt::spawn([](std::shared_ptr<std::atomic<bool>> w) -> rt::Task<void> {
      co_await rt::sleep(5ms);
      w->store(false);
    }(wanted));
    auto m = message(f, 16384, rt::now() + 1s);
    m.admission = f.adm;
    m.plan = plan_until(rt::now() + 1s, wanted);
    const rt::Instant start = rt::now();
    auto sent = co_await send_message(std::move(m));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().text, "media owner retired");
      EXPECT_TRUE(carrier::media_write_retired(sent.error()));
    }
    EXPECT_LE(rt::now() - start, 7ms);
    EXPECT_TRUE(f.channel->sizes().empty());
    EXPECT_EQ(f.adm->counters().reserved_bytes, 0u);
    (void)co_await std::move(give_up);
  }());
}

// A write waiting for room, or held by the association after its send
// began, ends as soon as the channel closes under it, with the channel's
// error, not at its deadline seconds later: a session's teardown waits on
// its lanes' writes, and a close of the carrier must end them.
TEST(LaneSend, AChannelClosedUnderAWaitingWriteEndsItAtOnce) {
  struct Case {
    const char* name;
    bool no_room;  // refused by the admission, else held in the stream
  };
  for (const Case c : {Case{"waiting for room", true}, Case{"held in the stream", false}}) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SendFixture f;
      if (c.no_room) f.port->set_pending(131072, 131072);
      f.channel->hold(!c.no_room);
      auto close = rt::spawn([](std::shared_ptr<FakeLaneChannel> ch) -> rt::Task<void> {
        co_await rt::sleep(5ms);
        ch->set_gone(carrier::LaneIoError{"DataChannel video-0 is not open", false, carrier::IoErrorKind::other});
      }(f.channel));
      auto m = message(f, 16384, rt::now() + 10s);
      m.admission = f.adm;
      const rt::Instant start = rt::now();
      auto sent = co_await send_message(std::move(m));
      EXPECT_FALSE(sent);
      if (!sent) EXPECT_EQ(sent.error().text, "DataChannel video-0 is not open");
      EXPECT_LE(rt::now() - start, 7ms);
      EXPECT_EQ(f.adm->counters().reserved_bytes, 0u);
      f.channel->hold(false);
      (void)co_await std::move(close);
    }(c));
  }
}

TEST(LaneSend, SendAllCutsTheBufferInto16KiBMessages) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    std::vector<std::uint8_t> buffer(40'000);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    auto sending = send_all(LaneIdentity(), std::nullopt, f.channel, buffer, f.adm, nullptr, 1, LanePriority::Control);
    auto done = co_await std::move(sending);
    EXPECT_TRUE(done);
    EXPECT_EQ(f.channel->sizes(), (std::vector<std::size_t>{16384, 16384, 7232}));
    std::vector<std::uint8_t> joined;
    for (const auto& m : f.channel->messages()) {
      joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
      EXPECT_FALSE(m.accounted);  // no route bound: no physical unit, no account
    }
    EXPECT_EQ(joined, buffer);
    const auto c = f.adm->counters();
    EXPECT_EQ(c.reserved_bytes, 0u);
    EXPECT_EQ(c.committed_work_bytes, 0u);
    auto sending_none =
        send_all(LaneIdentity(), std::nullopt, f.channel, Bytes(), f.adm, nullptr, 1, LanePriority::Control);
    auto empty = co_await std::move(sending_none);
    EXPECT_TRUE(empty);
    EXPECT_EQ(f.channel->sizes().size(), 3u);
  }());
}

// A viewer that takes smaller messages gets the buffer cut to its size;
// a larger or absent limit leaves the 16,384-byte cut.
TEST(LaneSend, SendAllCutsToTheViewersMaxMessageSize) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t piece;
  };
  for (const Case c : {Case{1024, 1024}, Case{16383, 16383}, Case{65536, 16384}, Case{std::nullopt, 16384}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SendFixture f;
      f.channel->viewer_max_message_size = c.limit;
      std::vector<std::uint8_t> buffer(40'000);
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
      auto sending =
          send_all(LaneIdentity(), std::nullopt, f.channel, buffer, f.adm, nullptr, 1, LanePriority::Control);
      EXPECT_TRUE(co_await std::move(sending));
      std::vector<std::uint8_t> joined;
      for (const auto& m : f.channel->messages()) {
        EXPECT_LE(m.bytes.size(), c.piece);
        joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
      }
      EXPECT_EQ(f.channel->sizes().size(), (buffer.size() + c.piece - 1) / c.piece) << c.piece;
      EXPECT_EQ(joined, buffer);
    }(c));
  }
}

TEST(LaneSend, ChannelErrorIsALaneFailure) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.channel->fail_with = carrier::LaneIoError{"DataChannel is not open"};
    auto sent = co_await send_message(message(f, 10, rt::now() + 1s));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().text, "DataChannel is not open");
      EXPECT_FALSE(carrier::media_write_retired(sent.error()));
    }
  }());
}

TEST(LaneSend, HeldSendTimesOutAtTheDeadline) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SendFixture f;
    f.channel->hold(true);
    const rt::Instant start = rt::now();
    auto sent = co_await send_message(message(f, 10, start + 50ms));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().text, "datachannel send timeout");
      EXPECT_EQ(sent.error().kind, carrier::IoErrorKind::timed_out);
    }
    EXPECT_EQ(rt::now() - start, 50ms);
    f.channel->hold(false);
    co_await rt::sleep(1ms);
    EXPECT_TRUE(f.channel->sizes().empty());  // the dropped send never reached the stream
  }());
}

// The stack prices an accounted message again as it enters the stream. A
// unit that stopped being current between its admission and that moment
// (its owner gave it up, its deadline passed, the route moved) is refused
// there: the write is retired, the lane lives on. A channel error while the
// unit is still current stays a lane failure.
TEST(LaneSend, AUnitRetiredAsItEntersTheStreamRetiresTheWrite) {
  struct Case {
    const char* name;
    bool give_up;     // the owner gives the unit up just before the stack reserves
    bool move_route;  // the selected route changes instead
    bool channel_fails;
    const char* text;  // the send's error
    bool retired;
  };
  const Case cases[] = {
      {"the owner gives the unit up", true, false, false, "media owner retired", true},
      {"the route moves", false, true, false, "physical unit retired", true},
      {"the channel fails", false, false, true, "DataChannel is not open", false},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SendFixture f;
      auto route = f.routed("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
      auto wanted = std::make_shared<std::atomic<bool>>(true);
      const auto plan = plan_until(rt::now() + 1s, wanted);
      auto work = f.adm->commit(1000, plan);
      EXPECT_TRUE(work);
      if (!work) co_return;
      LaneIdentity identity{.current = [] { return true; }};
      auto unit = co_await lane_physical_unit(std::move(identity), plan.deadline, &*work, plan, 1000, 0);
      EXPECT_TRUE(unit && *unit);
      if (!unit || !*unit) co_return;
      f.channel->reserve_custody = true;
      if (c.channel_fails) f.channel->fail_with = carrier::LaneIoError{"DataChannel is not open"};
      f.channel->before_reserve = [&] {
        if (c.give_up) wanted->store(false);
        if (c.move_route) route->note_pair("(local) udp relay 10.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
      };
      MessageSend m = message(f, 1000, plan.deadline);
      m.admission = f.adm;
      m.plan = plan;
      m.unit = *unit;
      auto sent = co_await send_message(std::move(m));
      EXPECT_FALSE(sent) << c.name;
      if (!sent) {
        EXPECT_EQ(sent.error().text, c.text) << c.name;
        EXPECT_EQ(carrier::media_write_retired(sent.error()), c.retired) << c.name;
      }
      EXPECT_TRUE(f.channel->sizes().empty()) << c.name;
    }(c));
  }
}

// A reliable lane's write (no plan: control, bulk, an unchunked lane) whose
// message the stack refuses only because the selected route moved sends that
// message again, priced for the new route: the viewer gets every byte once,
// in order. A unit also given up by its owner, or a route that keeps moving,
// still ends the write as before.
TEST(LaneSend, SendAllSendsAMessageAgainWhenOnlyTheRouteMoved) {
  struct Case {
    const char* name;
    int move_at;       // the stack's reserve (0-based) at which the route moves; -1: at every one
    bool owner_quits;  // at the same moment
    bool sent;
    std::size_t messages;  // in the stream afterwards
  };
  const Case cases[] = {
      {"the route moves under the second message", 1, false, true, 3},
      {"the route moves under the first message", 0, false, true, 3},
      {"the route moves and the owner gives the unit up", 1, true, false, 1},
      {"the route keeps moving", -1, false, false, 0},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SendFixture f;
      auto route = f.routed("(local) udp host 192.0.2.2:1 <-> (remote) udp prflx 192.0.2.2:2");
      auto live = std::make_shared<std::atomic<bool>>(true);
      f.channel->reserve_custody = true;
      int reserves = 0;
      bool ipv6 = false;
      f.channel->before_reserve = [&] {
        if (c.move_at < 0 || reserves == c.move_at) {
          ipv6 = !ipv6;
          route->note_pair(ipv6 ? "(local) udp host fd00::2:1 <-> (remote) udp prflx fd00::2:2"
                                : "(local) udp host 192.0.2.2:1 <-> (remote) udp prflx 192.0.2.2:2");
          if (c.owner_quits) live->store(false);
        }
        ++reserves;
      };
      Bytes buffer(40'000);
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
      auto sending = send_all(LaneIdentity{.current = [live] { return live->load(); }}, std::nullopt, f.channel, buffer,
                              f.adm, nullptr, 1, LanePriority::Control);
      auto done = co_await std::move(sending);
      EXPECT_EQ(done.has_value(), c.sent) << c.name;
      if (!done) EXPECT_EQ(done.error().text, "physical unit retired") << c.name;
      const auto messages = f.channel->messages();
      EXPECT_EQ(messages.size(), c.messages) << c.name;
      if (c.sent) {
        Bytes joined;
        for (const auto& m : messages) joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
        EXPECT_EQ(joined, buffer) << c.name << ": every byte once, in order";
      }
    }(c));
  }
}

// The admission wait judges the plan and its own deadline at one instant. A
// thread held up between the two (the clock jumps while the plan is asked
// whether its unit is still wanted) must not find the deadline passed while
// the plan was in time: the planned write is retired at its plan's deadline,
// not timed out as a failure of the lane.
TEST(LaneSend, AWaitHeldUpAcrossItsPlansDeadlineRetiresTheWrite) {
  auto runtime = rt::Runtime::virtual_time();
  rt::Runtime* clock = &runtime;
  runtime.block_on([](rt::Runtime* clock) -> rt::Task<void> {
    SendFixture f;
    f.channel->set_buffered(262'144);  // no room without admission: the message waits
    const rt::Instant deadline = rt::now() + 10ms;
    auto jumped = std::make_shared<bool>(false);
    MessageSend m = message(f, 1000, deadline);
    m.plan = carrier::MediaWritePlan{.still_wanted = std::make_shared<const std::function<bool()>>([=] {
                                       // The last check before the deadline is held up past it.
                                       if (!*jumped && rt::now() + 2ms >= deadline) {
                                         *jumped = true;
                                         clock->advance(5ms);
                                       }
                                       return true;
                                     }),
                                     .deadline = deadline};
    auto sent = co_await send_message(std::move(m));
    EXPECT_TRUE(*jumped);
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().text, "original media deadline expired");
      EXPECT_TRUE(carrier::media_write_retired(sent.error()));
    }
    EXPECT_TRUE(f.channel->sizes().empty());
  }(clock));
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
