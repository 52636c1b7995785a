// The release tick on virtual time: what it tells the controller (Y, H, G,
// P, T), when it admits a probe, and how the start-up probe times out or
// expires.
#include <gtest/gtest.h>

#include <functional>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_release/testing/padding_fixture.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_release {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
using platform::runtime::Task;
using tavric_googcc::Response;
using testing::run;

// The opening response puts the next send 1,000 s ahead while the longest sleep in these tests is
// 5 s, so the pacer schedule it sets never falls due during a test.
Response opening(std::vector<tavric_googcc::probe::ProbeRequest> requests = {}) {
  Response r;
  r.event = "C";
  r.next_send_time_us = 1'000'000'000;  // the pacer has nothing due
  r.probe_requests = std::move(requests);
  return r;
}

Response opening_with(tavric_googcc::probe::ProbeRequest request) {
  Response r = opening();
  r.probe_requests.push_back(request);
  return r;
}

// Each test builds one of these inside its coroutine, calls start, then drives the owner by hand
// through tick and reads back what the scripted session was told.
struct TickFixture : testing::PaddingFixture {
  testing::Chain chain;
  // Empty until start has run, because the owner needs a session that only an awaited call yields.
  // Using it earlier would dereference an empty optional.
  std::optional<ReleaseOwner> owner;

  Task<void> start(Response first = opening()) {
    gs::Session session = co_await gs::testing::Scripted(script);
    owner.emplace(session, first, nullptr);
    owner->set_active_writes(chain.writes);
  }
  // Whether the owner took probe transactions on `opening`, as the session's
  // start enables them (TWCC id, 28 bytes of overhead, a 1,500-byte MTU).
  bool enable_probes(const Response& opening) {
    // The probe owner holds the statistics weakly, so the fixture's pointer is what keeps them
    // alive. Tests reset it to make them disappear under a queued probe.
    return owner->enable_probe_transactions(opening, stats, testing::kTwccId, 28, 1'500).has_value();
  }
  // Returns the script lines of one command in the order they were sent. The space after the
  // letter is part of the match, so a longer word starting with the same letter is not counted.
  std::vector<std::string> lines(std::string_view letter) {
    std::vector<std::string> out;
    for (const std::string& l : script->lines()) {
      if (l.starts_with(std::string(letter) + " ")) out.push_back(l);
    }
    return out;
  }
  // A retained original the slot makes its current padding template of.
  void publish(std::size_t payload = 1'000, std::uint16_t seq = 40,
               platform::runtime::Duration life = std::chrono::seconds(30)) {
    // The second argument follows from seq: 40 gives 1 and 42 gives 3, so successive originals
    // stay distinct. The subtraction is unsigned, so a seq below 39 would wrap to a huge value.
    const native_padding_policy::ParentDescriptor d =
        retained_parent(seq, seq - 39U, payload, platform::runtime::now(), life);
    // A failed ASSERT_TRUE returns only from publish; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(slot->publish_kind(d, false).has_value());
  }
};

// `at` is in microseconds of controller time. The request asks for 2 Mbit/s over 15 ms, which is
// 30,000 bits or 3,750 bytes.
tavric_googcc::probe::ProbeRequest probe_request(std::int32_t id, std::uint64_t at) {
  return tavric_googcc::probe::ProbeRequest{id, at, 2'000'000, 15'000, 1'000, 5};
}

TEST(ReleaseTick, AConstraintChangeIsSentOnce) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    // The returned cell packs both rates into one atomic word, the first in the high 32 bits and
    // the second in the low 32, so a reader never sees one new rate beside an old one. Storing
    // 100,000 and 3,000,000 must come out as the Y line ending in those two numbers.
    auto cell = f.owner->install_rate_constraints(100'000, 2'000'000);
    CO_ASSERT_TRUE(cell.has_value());
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(f.lines("Y").empty());  // the installed value is the controller's already
    (*cell)->store((std::uint64_t{100'000} << 32U) | 3'000'000U, std::memory_order_release);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    // The cell has not changed since the previous tick, so this one must add no second Y line.
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    const auto y = f.lines("Y");
    CO_ASSERT_EQ(y.size(), 1U);
    EXPECT_TRUE(y[0].ends_with(" 100000 3000000")) << y[0];
  });
}

TEST(ReleaseTick, TheRecoveryGateIsSentOnChangeAndLoggedAtMost1800Times) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The recorder replaces the process-wide log, which is why the test resets it at the end;
  // otherwise later tests would keep writing into it.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    f.owner->set_source_work(native_source_work::Work{});
    auto held = std::make_shared<bool>(false);
    // The callback shares the flag with the loop below, so flipping it changes what the next tick
    // reads. True means the gate is closed.
    f.owner->set_gate(true, [held](const native_source_work::Snapshot&) { return *held; });
    // Closed and open again between two ticks: the state at the tick is what was sent.
    *held = true;
    *held = false;
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(f.lines("H").empty());
    // One change more than the log limit: all 1,801 reach the controller as H lines, and only the
    // last goes unlogged. The first flip goes from false to true, hence the front line ending in
    // 1.
    for (int change = 1; change <= 1'801; ++change) {
      *held = !*held;
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    }
    EXPECT_EQ(f.lines("H").size(), 1'801U);
    EXPECT_TRUE(f.lines("H").front().ends_with(" 1"));
  });
  EXPECT_EQ(log->count("native recovery padding gate changed"), 1'800U);
  // The same count for the longer text shows that each logged change carries the controller time
  // as its first field.
  EXPECT_EQ(log->count("native recovery padding gate changed controller_time_us="), 1'800U);
  platform::log::testing::reset_global();
}

TEST(ReleaseTick, TheGateStaysOpenUnlessEnabled) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    f.owner->set_source_work(native_source_work::Work{});
    // The callback would close the gate if its answer were used, so the absence of an H line shows
    // that the false switch overrides it.
    f.owner->set_gate(false, [](const native_source_work::Snapshot&) { return true; });
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(f.lines("H").empty());
  });
}

// A work whose pending loss tail, under the dependency limit, spans `tail`
// frames.
native_source_work::Work pending_tail(std::uint32_t tail) {
  native_source_work::Work work;
  work.publish_loss_tail(2, tail);
  // EXPECT_TRUE is needed here because ASSERT_TRUE returns without a value and does not compile in
  // a function that returns one.
  EXPECT_TRUE(work.enable_dependency_limit());
  return work;
}

// Only the exact value "1" turns the gate on; "true" counts as off, just like an unset variable.
// With it on, a tail of 8 frames closes the gate and a tail of 7 does not.
TEST(ReleaseTick, TheGateSwitchClosesTheGateOverAPendingLossTailOfMoreThanSevenFrames) {
  struct Case {
    std::optional<std::string> gate;
    std::uint32_t tail;
    bool sent;
  };
  for (const Case& c :
       std::vector<Case>{{"1", 8, true}, {"1", 7, false}, {"true", 8, false}, {std::nullopt, 8, false}}) {
    // Scoped to one iteration and set before the fixture is built, so no case inherits the value
    // of the case before it.
    platform::env::ScopedVar gate("TAVRIC_NATIVE_RECOVERY_PADDING_GATE", c.gate);
    run([c]() -> Task<void> {
      TickFixture f;
      co_await f.start();
      f.owner->set_source_work(pending_tail(c.tail));
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      const std::vector<std::string> h = f.lines("H");
      EXPECT_EQ(h.size(), c.sent ? 1U : 0U) << c.gate.value_or("(unset)") << " " << c.tail;
      if (!h.empty()) EXPECT_TRUE(h.front().ends_with(" 1")) << h.front();
    });
  }
}

TEST(ReleaseTick, AnUnfinishedTickMarksTheProcessTimelineWhenTheOwnerWasGivenNone) {
  auto rows = std::make_shared<testing::Rows>();
  native_recovery_timeline::install(rows);
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    // The null timeline makes the owner fall back to the one installed for the process, which is
    // where the rows below are looked for.
    f.owner->set_timeline(7, nullptr);
    CO_ASSERT_TRUE(f.enable_probes(opening_with(probe_request(3, 0))));
    // With a probe request queued, losing the statistics makes the tick fail, which is the
    // unfinished tick this test needs.
    f.stats.reset();
    CO_ASSERT_TRUE(!(co_await f.owner->tick()).has_value());
  });
  // Uninstalled before the first ASSERT, since an early return there would leave this test's rows
  // installed for later tests.
  native_recovery_timeline::install(nullptr);
  const std::vector<testing::Rows::Row> closed = rows->of(27, 81);
  ASSERT_EQ(closed.size(), 1U);
  // The single value is the id of the probe request that was still queued when the tick failed.
  EXPECT_EQ(closed.front().values, std::vector<std::int64_t>{3});
  EXPECT_TRUE(rows->frozen);
}

TEST(ReleaseTick, ProcessAndPacerTickRunOnlyWhenDue) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(f.lines("P").empty());
    EXPECT_TRUE(f.lines("T").empty());  // the pacer's next send lies ahead
    // The process tick has a 25 ms period: nothing is due at time 0, one P line goes out at 25 ms,
    // and the next deadline becomes 50,000 us.
    co_await platform::runtime::sleep(25ms);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.lines("P").size(), 1U);
    EXPECT_EQ(f.owner->release_deadline(), 50'000U);
  });
}

TEST(ReleaseTick, AProbeRequestExpiresAtFiveSeconds) {
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  run([]() -> Task<void> {
    // The limit is inclusive. After 5 s a request made at 0 is exactly 5,000,000 us old and
    // expires, while one made at 1 is 4,999,999 us old and stays queued.
    const std::vector<std::pair<std::uint64_t, bool>> cases = {{0, true}, {1, false}};
    for (const auto& c : cases) {
      const std::uint64_t at = c.first;
      const bool expires = c.second;
      // Each case gets a new session although both run on one virtual clock. The second starts 5 s
      // into the run, so its request time has to count from its own session's start for the
      // boundary to hold.
      TickFixture f;
      co_await f.start(opening_with(probe_request(3, at)));
      CO_ASSERT_TRUE(f.enable_probes(opening_with(probe_request(3, at))));
      co_await platform::runtime::sleep(5s);
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      const ProbeOwner& probe = *f.owner->probe_owner();
      EXPECT_EQ(probe.requests.empty(), expires) << at;
      EXPECT_EQ(probe.startup_resolved, expires) << at;
      if (expires) {
        EXPECT_EQ(f.owner->telemetry().dispositions,
                  std::vector<ProbeDisposition>(1, ProbeDisposition{3, 5'000'000, disposition::kExpired}));
      } else {
        EXPECT_EQ(f.owner->telemetry().last_guard, std::optional<std::uint8_t>(6));  // no template yet
      }
    }
  });
}

TEST(ReleaseTick, AProbeRequestIsAdmittedThroughItsEnvelope) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    CO_ASSERT_TRUE(f.enable_probes(opening_with(probe_request(3, 0))));
    f.publish();
    native_source_work::Work work;
    // The owner and the test share one budget through this object, so the bytes the admission
    // reserves show up in the test's own snapshot below.
    f.owner->set_source_work(work);
    // The quote is set far above what the train needs, so it is not what limits the admission.
    f.owner->set_optional_quote([](const native_source_work::Snapshot&, platform::runtime::Instant) {
      return std::optional<std::uint64_t>(1'000'000);
    });
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    const auto g = f.lines("G");
    CO_ASSERT_EQ(g.size(), 1U);
    const ProbeOwner& probe = *f.owner->probe_owner();
    CO_ASSERT_TRUE(probe.active_probe.has_value());
    EXPECT_EQ(probe.active_probe->cluster, 3);
    EXPECT_TRUE(probe.requests.empty());
    // The envelope of a 1,050-byte packet train: 2 Mbit/s for 15 ms, the train's bytes reserved.
    const std::uint16_t ip = 28 + 20 + 1'002;
    // The size is 28 bytes of overhead, a 20-byte RTX header and 1,002 bytes of payload: the 1,000
    // published bytes plus the two-byte original sequence number. Together they make 1,050.
    auto envelope = probe_request(3, 0).envelope(ip, 10'000);
    CO_ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(work.snapshot().total, envelope->max_ip_bytes);
    const std::string want =
        "G 0 3 " + std::to_string(envelope->max_train_us) + " " + std::to_string(envelope->max_ip_bytes) + " ";
    // Only the leading fields are compared; the rest of the line is left open.
    EXPECT_TRUE(g[0].starts_with(want)) << g[0] << " / " << want;
    // While the probe is active no other request is examined, and a steady permit is not admitted.
    EXPECT_EQ(f.owner->telemetry().last_guard, std::nullopt);
  });
}

// A frame's last original is often a short tail: the current template then
// copies a few dozen bytes, and a probe train of such copies cannot be
// written before the probe's deadline. The probe copies the largest template
// the owner saw while it is still valid, and the current one otherwise.
TEST(ReleaseTick, AProbeCopiesTheLargestValidTemplateNotTheLastShortOriginal) {
  struct Case {
    const char* name;
    std::function<void(TickFixture&)> between;  // after the full original was seen, before the short one
    // Counted from the publication at the start of the case. A life of 40 ms still covers the
    // admission at 20 ms but not the end of a 37 ms train at about 57 ms, so the short original
    // must be copied instead.
    platform::runtime::Duration full_life;
    std::size_t copied_payload;  // the RTX payload the probe's packets carry
  };
  const std::vector<Case> cases = {
      {"the full original still retained", [](TickFixture&) {}, 30s, 1'188 + 2},
      {"the full original retired", [](TickFixture& f) { f.history.retire(41); }, 30s, 9 + 2},
      // 2 Mbit/s for 15 ms of 1,238-byte packets: a train of about 37 ms from the admission at 20 ms.
      {"the full original expiring within the train", [](TickFixture&) {}, 40ms, 9 + 2},
  };
  for (const Case& c : cases) {
    run([&c]() -> Task<void> {
      TickFixture f;
      co_await f.start();
      // No request is queued yet, so the first two ticks can only look at templates and cannot
      // admit a probe early.
      CO_ASSERT_TRUE(f.enable_probes(opening()));
      native_source_work::Work work;
      f.owner->set_source_work(work);
      f.owner->set_optional_quote([](const native_source_work::Snapshot&, platform::runtime::Instant) {
        return std::optional<std::uint64_t>(1'000'000);
      });
      f.publish(1'188, 41, c.full_life);
      // This tick lets the owner see the full original while it is the current template. Without
      // it the short one would replace it unseen, and there would be nothing larger to fall back
      // on.
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      c.between(f);
      co_await platform::runtime::sleep(10ms);
      f.publish(9, 42);
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      ProbeOwner& probe = *f.owner->probe_owner();
      // Queued by hand with the time of the tick that will examine it, two sleeps of 10 ms after
      // the start, so the request has no age and cannot have expired.
      probe.requests.push_back(probe_request(3, 20'000));
      co_await platform::runtime::sleep(10ms);
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      const auto g = f.lines("G");
      SCOPED_TRACE(c.name);
      CO_ASSERT_EQ(g.size(), 1U);
      CO_ASSERT_TRUE(probe.active_probe.has_value());
      EXPECT_EQ(probe.active_probe->lease.entry().rtx_payload_bytes, c.copied_payload) << c.name;
      // The command names the copied template: its header, payload and no padding.
      const std::string shape = " 20 " + std::to_string(c.copied_payload) + " 0 ";
      EXPECT_NE(g[0].find(shape), std::string::npos) << c.name << ": " << g[0];
    });
  }
}

TEST(ReleaseTick, StatisticsGoneWithAProbeQueuedFailTheTickAndCloseTheSession) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    CO_ASSERT_TRUE(f.enable_probes(opening_with(probe_request(3, 0))));
    f.stats.reset();
    auto ticked = co_await f.owner->tick();
    CO_ASSERT_TRUE(!ticked.has_value());
    EXPECT_EQ(ticked.error().message, "probe policy retired");
    EXPECT_TRUE(f.owner->session().is_closed());
    ReleaseOwner::Responses replies;
    // The failed tick closed the session for good, so even a plain clock command has to be refused
    // afterwards.
    const tavric_googcc::Command next1 = tavric_googcc::command::ClockTick{};
    EXPECT_FALSE((co_await f.owner->command(next1, replies)).has_value());
  });
}

TEST(ReleaseTick, ACompletedStartupProbeTimesOutOneSecondLater) {
  run([]() -> Task<void> {
    TickFixture f;
    co_await f.start();
    CO_ASSERT_TRUE(f.enable_probes(opening_with(probe_request(3, 0))));
    ProbeOwner& probe = *f.owner->probe_owner();
    // The queued request is swapped for a hand-made active probe with an empty lease, as if
    // cluster 3 had been admitted. Nothing in this test copies a template, so the lease is never
    // needed.
    probe.requests.clear();
    probe.active_probe = ActiveProbe{native_padding_policy::TemplateLease(nullptr), std::nullopt, 3};
    Response done;
    done.probe_events.push_back({3, "complete", 0, 10'000});
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(f.owner->apply(done, replies).has_value());
    // The timeout falls at 10,000 + 1,000,000 = 1,010,000 us, but the process tick at 25,000 us
    // comes first and therefore sets the deadline.
    EXPECT_EQ(f.owner->release_deadline(), 25'000U);
    // Stops 1 us short of the timeout. The tick there also handles the overdue process work, which
    // moves that deadline past the timeout and leaves 1,010,000 as the nearest one.
    co_await platform::runtime::sleep(1'009'999us);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_FALSE(probe.startup_resolved);
    EXPECT_EQ(f.owner->release_deadline(), 1'010'000U);
    co_await platform::runtime::sleep(1us);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(probe.startup_resolved);
    EXPECT_EQ(probe.startup_phase, 0);
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
