/*
 * Drives the lease on a virtual clock, so deadlines of 10 s, 70 s or 100 s can be compared for
 * exact equality. The earlier tests call the lease directly, issuing challenges by hand or through
 * a spawned outbox and letting `run` act as the watcher that notices missed deadlines. The last
 * two place it inside the whole control task over an in-memory carrier. The fixture counts
 * retirements and captures the log, so tests can check that expiry acts once and each grace warns
 * once.
 */
#include "host/viewer_control/control/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control_liveness {
namespace {

namespace rt = platform::runtime;
using control::SessionFrame;
using control::authority::ControlError;
using control::authority::ControlResult;
using namespace std::chrono_literals;

// gtest's ASSERT_* return from a void function; these end a test coroutine.
#define CO_ASSERT_TRUE(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

// Unwraps a frame and checks that its big-endian length covers exactly the bytes behind the
// prefix.
std::string json_of(const SessionFrame& item) {
  const auto& bytes = *std::get<SessionFrame::Frame>(item.item).frame;
  EXPECT_GE(bytes.size(), 4U);
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  EXPECT_EQ(n, bytes.size() - 4);
  return {bytes.begin() + 4, bytes.end()};
}

// The expected text is spelled out here and not taken from the lease, so a changed key order,
// length or version shows up as a failure.
std::string offer(const Lease& l) {
  return R"({"binding":")" + l.binding() + R"(","lease_ms":10000,"t":"control_cap","version":1})";
}
std::string challenge(const Lease& l, std::uint64_t id) {
  return R"({"binding":")" + l.binding() + R"(","id":")" + std::to_string(id) + R"(","t":"control_challenge"})";
}

// Work that never finishes by itself, so a `run` over it can end only through the lease.
rt::Task<ControlResult> forever() {
  co_await rt::sleep_forever();
  co_return ControlResult{};
}

// Its error text differs from both lease errors, which lets a test tell whether the work or the
// lease ended the run.
rt::Task<ControlResult> finishes_after(rt::Duration d) {
  co_await rt::sleep(d);
  co_return std::unexpected(ControlError{"viewer closed"});
}

class LeaseTest : public ::testing::Test {
 protected:
  // The pattern reaches past the shared expiry text into "holding", so it counts the start of a
  // grace and not other uses of that text.
  std::size_t grace_warnings() const { return log_.count("negotiated control liveness expired — holding"); }

  int retired_ = 0;
  std::shared_ptr<Retirement> retirement_ = Retirement::make([this] { ++retired_; });
  platform::log::testing::ScopedCapture log_{"info"};
};

TEST_F(LeaseTest, BindingIsFreshLowercaseHex) {
  Lease a(retirement_);
  Lease b(retirement_);
  // Sixteen random bytes, two hex digits each.
  EXPECT_EQ(a.binding().size(), 32U);
  EXPECT_EQ(a.binding().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.binding(), b.binding());
}

TEST_F(LeaseTest, OffersEveryTwoSecondsUntilReadyThenChallengesAtOnce) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Lease lease(retirement_);
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(8);
    // Declared after the lease and the channel, so it is destroyed first and the outbox task is
    // aborted while both still exist.
    rt::AbortOnDrop<void> branch(rt::spawn(lease.outbox(tx)));
    const rt::Instant t0 = rt::now();
    for (int i = 0; i < 3; ++i) {
      auto f = co_await rx.recv();
      EXPECT_EQ(rt::now() - t0, i * 2s);
      EXPECT_EQ(json_of(*f), offer(lease));
    }
    // A silent viewer that never accepts is never expired.
    co_await rt::sleep(1s);
    // Right binding with the wrong version; the next call has the right version with another
    // binding. Neither may make the lease ready or disturb the pace of offers: the last came at 4
    // s, so the next is due at 6 s.
    EXPECT_FALSE(lease.ready(2, lease.binding()));
    EXPECT_FALSE(lease.ready(1, std::string(32, '0')));
    auto refused_offer = co_await rx.recv();
    EXPECT_EQ(rt::now() - t0, 6s) << "offers go on after a refused ready";
    EXPECT_EQ(json_of(*refused_offer), offer(lease));
    EXPECT_FALSE(lease.expire());

    co_await rt::sleep(500ms);
    // Accepted at 6.5 s, while the next offer was due at 8 s. The first challenge goes out at once
    // and restarts the interval, which puts the second at 8.5 s.
    CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
    auto first = co_await rx.recv();
    EXPECT_EQ(rt::now() - t0, 6500ms) << "the first challenge does not wait for the interval";
    EXPECT_EQ(json_of(*first), challenge(lease, 1));
    auto second = co_await rx.recv();
    EXPECT_EQ(rt::now() - t0, 8500ms);
    EXPECT_EQ(json_of(*second), challenge(lease, 2));

    // Accepted at 6.5 s, so this deadline is 16.5 s. The second ready comes at 9.5 s and would
    // move it to 19.5 s if it counted as a renewal.
    const auto deadline = lease.snapshot().deadline;
    co_await rt::sleep(1s);
    EXPECT_TRUE(lease.ready(1, lease.binding())) << "a second ready is accepted";
    EXPECT_EQ(lease.snapshot().deadline, deadline) << "and leaves the deadline alone";
  }());
}

TEST_F(LeaseTest, PongIdsAndTheReplyWindow) {
  struct Case {
    std::string name;
    std::string id;  // "" on its own: an empty id
    bool accepted;
  };
  // All are tried while challenge 1 is outstanding, so "001", "+1" and "1a" would match it under a
  // looser parser. None may use the challenge up, since it is answered properly further down.
  const std::vector<Case> ids = {
      {"leading zero", "001", false},
      {"sign", "+1", false},
      {"empty", "", false},
      {"zero", "0", false},
      {"past u64", "18446744073709551616", false},
      {"letters", "1a", false},
      {"unmatched", "99", false},
  };
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Lease lease(retirement_);
    EXPECT_FALSE(lease.pong(lease.binding(), "1")) << "no pong before ready";
    CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
    CO_ASSERT_TRUE(lease.next_frame());  // challenge 1
    for (const Case& c : ids) EXPECT_EQ(lease.pong(lease.binding(), c.id), c.accepted) << c.name;
    EXPECT_FALSE(lease.pong("other", "1")) << "another lease's binding";

    // Eight seconds is the last moment of the reply window and still inside the 10 s lease, so
    // only the window's edge is tested here.
    co_await rt::sleep(8s);
    const rt::Instant answered = rt::now();
    EXPECT_TRUE(lease.pong(lease.binding(), "1")) << "exactly 8 s after the challenge";
    // Answered at 8 s, so the deadline becomes 18 s: it counts from the pong's arrival, not from
    // the challenge or the old deadline.
    EXPECT_EQ(lease.snapshot().deadline, answered + 10s);
    EXPECT_FALSE(lease.pong(lease.binding(), "1")) << "answered once";

    CO_ASSERT_TRUE(lease.next_frame());  // challenge 2
    // Challenge 2 was sent at 8 s and is answered at 16.001 s. The lease runs until 18 s, so the
    // refusal comes from the reply window and not from a missed deadline.
    co_await rt::sleep(8001ms);
    EXPECT_FALSE(lease.pong(lease.binding(), "2")) << "8.001 s is late";
    EXPECT_TRUE(lease.snapshot().outstanding.empty()) << "the late challenge is gone";
    EXPECT_EQ(lease.snapshot().deadline, answered + 10s);
  }());
}

TEST_F(LeaseTest, UnansweredChallengesAreCappedAndAged) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Lease lease(retirement_);
    CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
    // The calls run past the 10 s deadline, but nothing here calls `expire`, and `next_frame` does
    // not judge the deadline itself, so challenges keep coming.
    for (int i = 0; i < 12; ++i) {
      CO_ASSERT_TRUE(lease.next_frame());
      const State st = lease.snapshot();
      EXPECT_LE(st.outstanding.size(), kMaxOutstanding);
      // With 3 s between calls, the challenge from 0 s is 9 s old at the fourth call and is
      // dropped there.
      for (const Challenge& c : st.outstanding) EXPECT_LE(rt::now() - c.sent_at, 8s);
      co_await rt::sleep(3s);
    }
    // The sequence counts every challenge issued, including those dropped unanswered, so ids are
    // not reused.
    EXPECT_EQ(lease.snapshot().seq, 12U);
  }());
}

TEST_F(LeaseTest, SilentViewerExpiresSeventySecondsAfterItsLastPongAndRetiresOnce) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Lease lease(retirement_);
    // Nobody reads after the first challenge. At one frame per 2 s some 36 are sent in 71 s, so 64
    // places keep the outbox from blocking.
    auto [tx, rx] = rt::mpsc::channel<SessionFrame>(64);
    rt::AbortOnDrop<void> branch(rt::spawn(lease.outbox(tx)));
    CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
    (void)co_await rx.recv();  // challenge 1
    co_await rt::sleep(1s);
    CO_ASSERT_TRUE(lease.pong(lease.binding(), "1"));
    const rt::Instant last_pong = rt::now();

    // The pong at 1 s moves the deadline to 11 s. This run is what notices it, starts the grace
    // there and expires the lease at 71 s, 70 s after the pong.
    ControlResult r = co_await lease.run(forever());
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kLeaseExpired);
    EXPECT_EQ(rt::now() - last_pong, 70s);
    EXPECT_EQ(retired_, 1);
    EXPECT_EQ(grace_warnings(), 1U);

    // Expired is terminal: nothing is accepted or sent any more.
    EXPECT_TRUE(lease.expire());
    EXPECT_FALSE(lease.ready(1, lease.binding()));
    // Uses the newest challenge's number, so the refusal is due to the expiry and not to an id
    // that was never sent.
    EXPECT_FALSE(lease.pong(lease.binding(), std::to_string(lease.snapshot().seq)));
    EXPECT_FALSE(lease.next_frame());
    // Empties the queue of challenges sent before the expiry; otherwise the check after the sleep
    // would find one of those.
    while (rx.try_recv()) {
    }
    co_await rt::sleep(30s);
    EXPECT_FALSE(rx.try_recv()) << "the outbox sends nothing after expiry";
    EXPECT_EQ(retired_, 1) << "retired once";
  }());
}

// The lapse hook hears each grace begin and the pong that ends it, at once.
TEST_F(LeaseTest, PongInGraceRenewsTenSecondsFromItsArrival) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    const rt::Instant t0 = rt::now();
    std::vector<std::pair<rt::Duration, bool>> lapses;
    Lease lease(retirement_, [&](bool lapsed) { lapses.emplace_back(rt::now() - t0, lapsed); });
    CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
    // Spawned so that something watches the deadlines while the test itself sleeps.
    auto watcher = rt::spawn(lease.run(forever()));
    co_await rt::sleep(12s);
    EXPECT_EQ(lease.snapshot().grace, t0 + 10s + 60s) << "the grace started when the lease ran out";
    // No outbox runs in this test, so challenge 1 is issued by hand, at 12 s and already in the
    // grace.
    CO_ASSERT_TRUE(lease.next_frame());
    co_await rt::sleep(1s);
    CO_ASSERT_TRUE(lease.pong(lease.binding(), "1"));
    EXPECT_FALSE(lease.snapshot().grace);
    // The pong at 13 s gives a full new lease to 23 s; nothing of the old deadline or the grace
    // carries over.
    EXPECT_EQ(lease.snapshot().deadline, t0 + 13s + 10s);
    // Silent again: a new grace from the new deadline, expiry 70 s after the pong.
    auto end = co_await watcher;
    // The outer value says that the spawned task completed; the lease's own error is inside it.
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->error().text, kLeaseExpired);
    EXPECT_EQ(rt::now() - t0, 13s + 70s);
    EXPECT_EQ(grace_warnings(), 2U);
    EXPECT_EQ(retired_, 1);
    using Lapse = std::pair<rt::Duration, bool>;
    // Grace at 10 s, pong at 13 s, second grace at 23 s. The expiry at 83 s adds no entry: the
    // hook reports lapses and renewals, while the end goes to the retirement.
    EXPECT_EQ(lapses, (std::vector<Lapse>{{10s, true}, {13s, false}, {23s, true}}));
  }());
}

// A silent page whose transport still answers (a stalled page) is held for
// the whole grace; one whose transport fell silent too (a dead viewer) ends
// 20 s after it was last heard, in its grace.
TEST_F(LeaseTest, AViewerWhoseTransportFellSilentEndsInItsGrace) {
  struct Case {
    const char* name;
    std::optional<rt::Duration> heard_until;  // none: heard all along
    rt::Duration ends_after_last_pong;
    bool logged;
  };
  // The pong comes at 1 s, so the grace starts at 11 s. In the second row the count last moves at
  // the read at 1 s, and 20 s of silence end the lease at 21 s. In the third, reads fall at 1, 3,
  // 5 and 7 s; the count stops at 6 s, is seen to have moved at 7 s, and the lease ends at 27 s.
  const std::vector<Case> cases = {
      {"transport alive", std::nullopt, 70s, false},
      {"transport silent from the last pong", 1s, 20s, true},
      {"transport silent 5 s after it", 6s, 26s, true},  // last seen moving at the 2 s read 6 s after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log capture is shared by all rows, so each row compares against the count before it.
    const std::size_t logged_before = log_.count("control liveness: the viewer's transport is silent");
    int retired = 0;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      const rt::Instant t0 = rt::now();
      // The count of datagrams heard: one a second while the transport lives.
      auto heard = [&]() -> std::optional<std::uint64_t> {
        rt::Duration alive = rt::now() - t0;
        // Once the transport falls silent the count stays at its last value and does not turn
        // empty, since it is an unchanged count that the lease takes for silence.
        if (c.heard_until && alive > *c.heard_until) alive = *c.heard_until;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(alive).count());
      };
      Lease lease(Retirement::make([&] { ++retired; }), {}, heard);
      CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
      CO_ASSERT_TRUE(lease.next_frame());
      co_await rt::sleep(1s);
      // Renews the lease in every row, so the rows differ only in what the transport reports.
      CO_ASSERT_TRUE(lease.pong(lease.binding(), "1"));
      const rt::Instant last_pong = rt::now();
      ControlResult r = co_await lease.run(forever());
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, kLeaseExpired);
      EXPECT_EQ(rt::now() - last_pong, c.ends_after_last_pong);
    }());
    EXPECT_EQ(retired, 1);
    EXPECT_EQ(log_.count("control liveness: the viewer's transport is silent") - logged_before, c.logged ? 1U : 0U);
  }
}

TEST_F(LeaseTest, RunEndsWithTheWorkOrWhenTheLeaseGoes) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    {  // The work finishing in the grace gives its own result.
      Lease lease(retirement_);
      CO_ASSERT_TRUE(lease.ready(1, lease.binding()));
      // The lease runs out at 10 s and its grace would last until 70 s, so work ending at 40 s
      // falls inside it. The lapse alone neither replaces the work's result nor retires the
      // control.
      ControlResult r = co_await lease.run(finishes_after(40s));
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "viewer closed");
      EXPECT_TRUE(lease.snapshot().grace.has_value());
      EXPECT_EQ(retired_, 0);
    }
    {  // Every copy dropped: the run ends with "control lease closed".
      // Held in an optional so that the only copy can be dropped while the task made from it lives
      // on.
      std::optional<Lease> lease(std::in_place, retirement_);
      // The task keeps the core but not the signal. It has not been awaited yet when the lease
      // goes, and must still notice the close. The lease was never ready, so no deadline could end
      // the run instead.
      auto running = lease->run(forever());
      lease.reset();
      ControlResult r = co_await std::move(running);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, kLeaseClosed);
    }
    {  // A lease never accepted never expires, however long the work runs.
      Lease lease(retirement_);
      // Without a ready there is no deadline, so an hour passes without even a grace.
      ControlResult r = co_await lease.run(finishes_after(1h));
      EXPECT_EQ(r.error().text, "viewer closed");
      EXPECT_FALSE(lease.expire());
    }
  }());
  // Holds for all three endings above: finished work, a dropped lease and a lease that was never
  // accepted do not retire the control.
  EXPECT_EQ(retired_, 0);
}

TEST_F(LeaseTest, ControlTaskEndsWhenTheAcceptedLeaseExpires) {
  using control::testing::RecordingAuthority;
  using Frame = std::vector<std::uint8_t>;
  using Start = control::ControlStart<carrier::testing::MemoryCarrier, RecordingAuthority, Frame>;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  RecordingAuthority authority(control::testing::Mode::actor);
  ControlResult result;
  rt::Duration took{};
  runtime.block_on([&]() -> rt::Task<void> {
    carrier::testing::MemoryCarrier carrier;
    // Kept in a variable for the whole run, so the viewer's stream stays open and the lease is
    // what ends the task.
    auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);  // open, and silent
    control::ControlTaskInputs in;
    in.lease_in_use = true;
    const rt::Instant t0 = rt::now();
    result = co_await control::run_control_with_authority<Frame>(carrier, authority, std::move(in), [&](Start& s) {
      // Called from the setup callback, so the lease runs from the start of the task. No outbox
      // branch is set here, hence no challenge is sent and no pong can arrive.
      EXPECT_TRUE(s.lease.ready(1, s.lease.binding()));  // as the loop's "control_ready" handler does
      control::ControlBranches b;
      b.handlers = std::make_shared<control::testing::RecordingHandlers>();
      b.permissions = std::make_shared<control::testing::FixedPermissions>();
      b.lease_enabled = true;
      return b;
    });
    took = rt::now() - t0;
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kLeaseExpired);
  // 10 s of lease and 60 s of grace, with nothing renewing it.
  EXPECT_EQ(took, 70s);
  EXPECT_EQ(authority.retired, 1);
}

// The viewer's "control_ready" and "control_pong" reach the lease through the
// message loop: the lease is ready from the viewer's answer, and a pong to
// the first challenge moves the expiry.
TEST_F(LeaseTest, ViewerReadyAndPongReachTheLeaseThroughTheLoop) {
  using control::testing::RecordingAuthority;
  using Frame = std::vector<std::uint8_t>;
  using Start = control::ControlStart<carrier::testing::MemoryCarrier, RecordingAuthority, Frame>;
  struct Step {
    rt::Duration after;  // since the previous step
    std::string json;    // "$B" stands for the lease's binding
  };
  struct Case {
    std::string name;
    // The close lies after the latest expected expiry, 75 s, so it cannot end a row that should
    // expire.
    std::vector<Step> viewer;                // then the viewer closes its stream at 100 s
    std::optional<rt::Duration> expires_at;  // none: the viewer's close ends the task
  };
  const std::string ready = R"({"t":"control_ready","version":1,"binding":"$B"})";
  // A pong that counts at 5 s moves the deadline to 15 s and the end to 75 s. By then challenges
  // 1, 2 and 3 have gone out at 0, 2 and 4 s, so id 9 matches none of them. Rows whose pong is
  // refused must end at 70 s, just as if the viewer had stayed silent.
  const std::vector<Case> cases = {
      {"ready, then silent", {{0s, ready}}, 70s},
      {"ready, one pong at 5 s", {{0s, ready}, {5s, R"({"t":"control_pong","binding":"$B","id":"1"})"}}, 75s},
      {"pong to no challenge changes nothing",
       {{0s, ready}, {5s, R"({"t":"control_pong","binding":"$B","id":"9"})"}},
       70s},
      {"pong with another binding changes nothing",
       {{0s, ready}, {5s, R"({"t":"control_pong","binding":"x","id":"1"})"}},
       70s},
      {"ready with another binding is refused",
       {{0s, R"({"t":"control_ready","version":1,"binding":"x"})"}},
       std::nullopt},
      {"ready of another version is refused",
       {{0s, R"({"t":"control_ready","version":2,"binding":"$B"})"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    RecordingAuthority authority(control::testing::Mode::actor);
    ControlResult result;
    rt::Duration took{};
    runtime.block_on([&]() -> rt::Task<void> {
      carrier::testing::MemoryCarrier carrier;
      auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
      // The binding is drawn inside the control task, so the viewer's script has to wait for it
      // before it can fill in its messages.
      auto [binding_tx, binding_rx] = rt::oneshot::channel<std::string>();
      // Large enough that the outbox never blocks: 100 s at one frame per 2 s is about 50 frames.
      // The receiver stays in scope, so the channel does not close either.
      auto [lease_tx, lease_rx] = rt::mpsc::channel<SessionFrame>(256);  // the lease's frames, unread
      // Captures nothing and takes its inputs by value: they live in the coroutine's own frame,
      // while captures would belong to the lambda object.
      auto script = [](carrier::testing::MemoryUniWriter writer, rt::oneshot::Receiver<std::string> binding_rx,
                       std::vector<Step> steps) -> rt::Task<void> {
        auto binding = co_await std::move(binding_rx);
        if (!binding) co_return;
        const rt::Instant start = rt::now();
        // Steps are placed at absolute times, so the time taken by a write does not shift the ones
        // after it.
        rt::Instant at = start;
        for (const Step& step : steps) {
          at += step.after;
          co_await rt::sleep_until(at);
          std::string json = step.json;
          // Replaces the first placeholder if there is one; the rows with a foreign binding have
          // none and are sent unchanged.
          if (auto pos = json.find("$B"); pos != std::string::npos) json.replace(pos, 2, *binding);
          (void)co_await writer.write(control::authority::framed_json(json));
        }
        co_await rt::sleep_until(start + 100s);
        (void)co_await writer.shutdown();
      };
      rt::AbortOnDrop<void> viewer_task(rt::spawn(script(viewer.first, std::move(binding_rx), c.viewer)));
      control::ControlTaskInputs in;
      in.lease_in_use = true;
      const rt::Instant t0 = rt::now();
      result = co_await control::run_control_with_authority<Frame>(carrier, authority, std::move(in), [&](Start& s) {
        (void)binding_tx.send(s.lease.binding());
        control::ControlBranches b;
        // Unlike in the test above, the lease's frames are really sent here: a pong is accepted
        // only for a challenge that was issued.
        b.lease = s.lease.outbox(lease_tx);
        b.handlers = std::make_shared<control::testing::RecordingHandlers>();
        b.permissions = std::make_shared<control::testing::FixedPermissions>();
        b.lease_enabled = true;
        return b;
      });
      took = rt::now() - t0;
    }());
    if (c.expires_at) {
      // Expiry is reported as an error, while the viewer closing its stream is a normal end with a
      // value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, kLeaseExpired);
      EXPECT_EQ(took, *c.expires_at);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(took, 100s) << "a lease the viewer never accepted never expires";
    }
    // Checked for both endings: the control is retired once whether the lease expired or the
    // viewer closed.
    EXPECT_EQ(authority.retired, 1);
  }
}

}  // namespace
}  // namespace tavric_host::control_liveness
