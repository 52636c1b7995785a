// The release owner's state, commands and reply application, against a
// controller session whose scripted engine answers every line.
#include "host/policy/native_googcc_release/owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_release {
namespace {

namespace gs = tavric_googcc::session;
using platform::runtime::Task;
using tavric_googcc::Emission;
using tavric_googcc::Response;

using testing::run;

// The two times drive the deadline tests: the pacer's next send is 5,000, and the first periodic
// process falls at 1,000 + 25,000 = 26,000.
Response first_reply(std::vector<tavric_googcc::probe::ProbeRequest> requests = {}) {
  Response r;
  r.event = "C";
  r.time_us = 1'000;
  r.next_send_time_us = 5'000;
  r.probe_requests = std::move(requests);
  return r;
}

tavric_googcc::probe::ProbeRequest request(std::int32_t id, std::uint64_t at = 0) {
  return tavric_googcc::probe::ProbeRequest{id, at, 1'000'000, 15'000, 1'000, 5};
}

Emission media(std::uint64_t id, std::int64_t packet) {
  Emission e;
  e.emission_id = id;
  e.packet_id = packet;
  e.size_ip_bytes = 1'200;
  return e;
}

// Packet ids are negative here (emission 1 gets -2, emission 5 gets -6), so they cannot collide
// with the non-negative ids the tests give to media. Without a permit argument the emission
// carries none, which is what the missing-permit cases rely on.
Emission generated(std::uint64_t id, std::optional<std::int64_t> permit = std::nullopt) {
  Emission e;
  e.emission_id = id;
  e.packet_id = -static_cast<std::int64_t>(id) - 1;
  e.type = 2;
  e.size_ip_bytes = 300;
  e.optional_permit_id = permit;
  return e;
}

Response with(std::vector<Emission> emissions) {
  Response r;
  r.event = "T";
  r.emissions = std::move(emissions);
  return r;
}

// Bundles a release owner with what it depends on. `start` has to finish before `enable` or any
// use of `owner`, which is an empty optional until then. The fixture holds `stats` strongly
// because the probe owner keeps just a weak pointer; if the fixture let go, that pointer would no
// longer lock.
struct Owner {
  std::shared_ptr<gs::testing::Script> script = std::make_shared<gs::testing::Script>();
  std::optional<ReleaseOwner> owner;
  std::shared_ptr<SessionStatistics> stats = std::make_shared<SessionStatistics>(
      std::make_shared<adaptive::NativeTxStats>(), std::make_shared<native_padding_policy::Slot>(), 1);

  Task<void> start(Response first = first_reply()) {
    gs::Session session = co_await gs::testing::Scripted(script);
    owner.emplace(session, first, nullptr);
  }
  // The literals are, in order, the RTX configuration, the per-packet overhead and the IP MTU.
  Result<void> enable(const Response& first) { return owner->enable_probe_transactions(first, stats, 3, 28, 1'500); }
};

TEST(ReleaseOwnerConstraints, AreCheckedAndInstalledOnce) {
  run([]() -> Task<void> {
    struct Case {
      std::uint32_t min, max;
      const char* error;
    };
    // The first case is ordered correctly and fails on its zero maximum alone; the second fails
    // because the minimum is above the maximum; the third shows that equal bounds are valid.
    for (const Case c : {Case{0, 0, "invalid target constraints"}, Case{5'000, 4'000, "invalid target constraints"},
                         Case{4'000, 4'000, nullptr}}) {
      Owner o;
      co_await o.start();
      auto cell = o.owner->install_rate_constraints(c.min, c.max);
      if (c.error) {
        EXPECT_EQ(cell.error().message, c.error);
        continue;
      }
      CO_ASSERT_TRUE(cell.has_value());
      EXPECT_EQ((*cell)->load(), (std::uint64_t{4'000} << 32U) | 4'000U);
      // The range 1 to 2 would be valid by itself, so the error proves that the earlier
      // installation is what blocks it.
      EXPECT_EQ(o.owner->install_rate_constraints(1, 2).error().message, "target constraints already installed");
    }
  });
}

TEST(ReleaseOwnerStartup, AFirstReplyWithoutProbeRequestSettlesTheLatchAtOnce) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    CO_ASSERT_TRUE(o.enable(first_reply()).has_value());
    EXPECT_FALSE(o.owner->probe_owner()->startup_armed);
    EXPECT_TRUE(o.owner->probe_owner()->startup_resolved);
    EXPECT_TRUE(o.stats->startup_latch_settled());

    // The counterpart: a queued request arms the start-up probe under the id of the first request,
    // and the latch stays open until that probe has an outcome.
    Owner armed;
    co_await armed.start();
    CO_ASSERT_TRUE(armed.enable(first_reply({request(7)})).has_value());
    EXPECT_TRUE(armed.owner->probe_owner()->startup_armed);
    EXPECT_EQ(armed.owner->probe_owner()->startup_probe_id, 7);
    EXPECT_FALSE(armed.stats->startup_latch_settled());
  });
  // Two owners were enabled but one line is expected, because the armed one does not settle its
  // latch during `enable`.
  EXPECT_EQ(log->count("native start-up probe latch settled reservation=0 reason=\"no-request\""), 1U);
  platform::log::testing::reset_global();
}

TEST(ReleaseOwnerTiming, IsOnOnlyForExactlyOne) {
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {"1 ", false}, {"0", false}, {std::nullopt, false}}) {
    // Set before the owner is built, since the constructor is what reads the switch. The scope is
    // one loop pass, so each value starts without the previous one.
    platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", value);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    run([on = on]() -> Task<void> {
      Owner o;
      co_await o.start();
      EXPECT_EQ(o.owner->telemetry().timing, on);
      // Off, the probe telemetry is not even allocated.
      EXPECT_EQ(o.owner->probe_telemetry() != nullptr, on);
      EXPECT_EQ(o.owner->service_trace() != nullptr, on);
      EXPECT_EQ(o.owner->steady_telemetry().has_value(), on);
    });
    platform::log::testing::reset_global();
    // The owner's drop writes the probe telemetry's final row and the
    // witness summary only when the switch was on.
    const std::size_t dropped_rows = on ? 1U : 0U;
    const std::string shown = value.value_or("(unset)");
    EXPECT_EQ(log->count("native probe request disposition window"), dropped_rows) << shown;
    EXPECT_EQ(log->count("native GoogCC service witness summary"), dropped_rows) << shown;
  }
}

TEST(ReleaseOwnerCommand, AppliesTheReplyOrFailsBeforeSending) {
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    ReleaseOwner::Responses replies;
    // The largest 64-bit packet id is refused while the command is being prepared, ahead of
    // `submit`. That is why the script has seen no line and the caller's list is still empty.
    tavric_googcc::command::Enqueue bad;
    bad.packets.push_back(tavric_googcc::command::EnqueuedPacket{.packet_id = ~std::uint64_t{0}});
    auto refused = co_await o.owner->command(bad, replies);
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(o.script->lines().empty());

    const tavric_googcc::Command next1 = tavric_googcc::command::PacerTick{};
    CO_ASSERT_TRUE((co_await o.owner->command(next1, replies)).has_value());
    CO_ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].event, "T");
  });
}

TEST(ReleaseOwnerDeadline, IsNowWhilePacketsArePending) {
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    EXPECT_EQ(o.owner->release_deadline(), 5'000U);  // pacer next send before the process time 26,000
    CO_ASSERT_TRUE(o.enable(first_reply()).has_value());
    // Phase 1 is what makes the start-up deadline count. At 3,000 it comes before the pacer's
    // 5,000; once the phase is back to 0 the same stored value is ignored.
    o.owner->probe_owner()->startup_phase = 1;
    o.owner->probe_owner()->startup_deadline = 3'000;
    EXPECT_EQ(o.owner->release_deadline(), 3'000U);
    o.owner->probe_owner()->startup_phase = 0;
    ReleaseOwner::Responses replies;
    // The pacer's next send moves out to 90,000, yet the deadline is 0, because an emission
    // waiting to be written outranks every timer.
    Response r = with({media(1, 10)});
    r.next_send_time_us = 90'000;
    CO_ASSERT_TRUE(o.owner->apply(r, replies).has_value());
    EXPECT_EQ(o.owner->release_deadline(), 0U);
    Response none;
    // Returning emission 1 empties the pending queue, so the 0 that follows comes from clamping -4
    // and no longer from waiting work.
    none.returned_emission_ids = {1};
    none.next_send_time_us = -4;
    CO_ASSERT_TRUE(o.owner->apply(none, replies).has_value());
    EXPECT_EQ(o.owner->release_deadline(), 0U);  // a negative next send counts as now
    // A reply without a send time clears the stored one, which leaves the periodic process time of
    // 26,000. Emission 1 is returned a second time here, and that has no effect.
    none.next_send_time_us = std::nullopt;
    CO_ASSERT_TRUE(o.owner->apply(none, replies).has_value());
    EXPECT_EQ(o.owner->release_deadline(), 26'000U);
  });
}

TEST(ReleaseOwnerApply, HoldsAtMost64PendingEmissions) {
  // The second reply brings ten emissions: 54 + 10 reaches the limit of 64 exactly, while 55 + 10
  // = 65 goes over it. The reply that goes over is refused whole, so the 55 held before stay, none
  // of the ten is added, and the reply is not appended to the caller's list.
  for (const auto& [held, ok] : {std::pair{54, true}, {55, false}}) {
    run([held = held, ok = ok]() -> Task<void> {
      Owner o;
      co_await o.start();
      ReleaseOwner::Responses replies;
      std::vector<Emission> first;
      first.reserve(static_cast<std::size_t>(held));
      for (int i = 0; i < held; ++i) first.push_back(media(i, i));
      CO_ASSERT_TRUE(o.owner->apply(with(first), replies).has_value());
      std::vector<Emission> more;
      more.reserve(10);
      for (int i = 0; i < 10; ++i) more.push_back(media(100 + i, 100 + i));
      auto applied = o.owner->apply(with(more), replies);
      EXPECT_EQ(applied.has_value(), ok);
      if (!ok) EXPECT_EQ(applied.error().message, "release ownership bound exceeded");
      EXPECT_EQ(o.owner->pending_count(), ok ? 64U : static_cast<std::size_t>(held));
      EXPECT_EQ(replies.size(), ok ? 2U : 1U);
    });
  }
}

TEST(ReleaseOwnerApply, ReturnedEmissionsLeaveAndUnknownOnesChangeNothing) {
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(o.owner->apply(with({media(1, 1), media(2, 2), media(3, 3)}), replies).has_value());
    Response back;
    // Emission 2 is taken from the middle of the queue, which shows that returns need not follow
    // release order. Id 99 was never pending and is passed over, so 3 - 1 = 2 remain.
    back.returned_emission_ids = {2, 99};
    CO_ASSERT_TRUE(o.owner->apply(back, replies).has_value());
    EXPECT_EQ(o.owner->pending_count(), 2U);
  });
}

TEST(ReleaseOwnerApply, DiscardedPacketsAreAnsweredOnce) {
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    struct Case {
      std::int64_t id;
      bool withdrawable, repair_retired;
      Answer want;
    };
    // The four rows cover each pairing of the two flags. A retired repair decides the answer
    // whether or not the packet is withdrawable; otherwise a withdrawable packet is answered as
    // withdrawn, and any other gets the error text.
    const std::vector<Case> cases = {
        {1, true, true, RepairRetired{}},
        {2, false, true, RepairRetired{}},
        {3, true, false, Withdrawn{}},
        {4, false, false, std::unexpected(std::string("packet discarded before physical write"))},
    };
    std::vector<platform::runtime::oneshot::Receiver<Answer>> answers;
    Response discard;
    for (const Case& c : cases) {
      // Each packet gets its own one-shot channel, so an answer sent to the wrong writer would
      // show up under that packet's id.
      auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
      o.owner->queue(c.id, Queued{WirePacket{}, std::move(tx), c.withdrawable});
      answers.push_back(std::move(rx));
      discard.discarded_packet_ids.push_back(static_cast<std::uint64_t>(c.id));
      if (c.repair_retired) discard.repair_retired.push_back(tavric_googcc::RepairRetired{.packet_id = c.id});
    }
    // An id without a queue entry has no writer to answer and must not make the reply fail.
    discard.discarded_packet_ids.push_back(77);  // never queued
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(o.owner->apply(discard, replies).has_value());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto got = co_await std::move(answers[i]);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, cases[i].want) << cases[i].id;
    }
    EXPECT_EQ(o.owner->queued_count(), 0U);
  });
}

TEST(ReleaseOwnerApply, ProbeRequestsKeepTheNewestFive) {
  // Dispositions and both telemetry objects exist only with timing on, so the switch has to be set
  // before the owner is built.
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    CO_ASSERT_TRUE(o.enable(first_reply()).has_value());
    Response r;
    r.time_us = 4'000;
    // Seven distinct requests against room for five push out the two oldest, 1 and 2. The repeated
    // 3 is recognised as already queued, so it neither takes a second place nor pushes out another
    // request.
    for (std::int32_t id = 1; id <= 7; ++id) r.probe_requests.push_back(request(id));
    r.probe_requests.push_back(request(3));  // already queued
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(o.owner->apply(r, replies).has_value());
    std::vector<std::int32_t> ids;
    for (const auto& q : o.owner->probe_owner()->requests) ids.push_back(q.id);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 4, 5, 6, 7}));
    // Both entries carry 4,000, the time of the reply that caused the trimming.
    EXPECT_EQ(o.owner->telemetry().dispositions,
              (std::vector<ProbeDisposition>{{1, 4'000, disposition::kTrimmed}, {2, 4'000, disposition::kTrimmed}}));
    // The probe telemetry saw the same output: eight exposures, one of a
    // request it tracks already, and the two trimmed requests' details.
    const probe_telemetry::Telemetry* probes = o.owner->probe_telemetry();
    CO_ASSERT_TRUE(probes != nullptr);
    EXPECT_EQ(probes->total().exposed, 8U);
    EXPECT_EQ(probes->total().duplicate_exposures, 1U);
    EXPECT_EQ(probes->total().trimmed, 2U);
    // The argument is a position counted from 0, not a probe id, so position 1 is the second
    // trimmed request, id 2.
    CO_ASSERT_TRUE(probes->detail(1).has_value());
    EXPECT_EQ(probes->detail(1)->id, 2);
    // And the flight recorder holds its Response row.
    CO_ASSERT_TRUE(o.owner->service_trace() != nullptr);
    EXPECT_GE(o.owner->service_trace()->row_count(), 1U);
  });
}

TEST(ReleaseOwnerApply, GeneratedEmissionsNeedTheirOwner) {
  run([]() -> Task<void> {
    struct Case {
      Emission emission;
      const char* error;
    };
    Emission wide_cluster = generated(5);
    // The value 2^32 does not fit in 32 bits, and cutting it down would give 0, a plausible
    // cluster id. The generated emission is therefore judged by the steady padding rules and fails
    // for want of a permit, while the media emission with the same value is accepted.
    wide_cluster.pacing_info.probe_cluster_id = std::int64_t{1} << 32U;  // not a probe
    Emission probe_media = media(6, 6);
    probe_media.pacing_info.probe_cluster_id = 4;
    Emission wide_media = media(7, 7);
    wide_media.pacing_info.probe_cluster_id = std::int64_t{1} << 32U;
    const std::vector<Case> cases = {
        {generated(1), "steady emission missing permit"},
        {generated(2, 9), "steady emission has no admitted owner"},
        {wide_cluster, "steady emission missing permit"},
        {probe_media, "emission has no finite probe owner"},
        {wide_media, nullptr},
        {media(8, 8), nullptr},
    };
    // A fresh owner for each row, because a refused reply can leave emissions behind that would
    // upset the next count.
    for (const Case& c : cases) {
      Owner o;
      co_await o.start();
      CO_ASSERT_TRUE(o.enable(first_reply()).has_value());
      ReleaseOwner::Responses replies;
      // The plain media emission comes first to show that emissions are taken one at a time: it
      // stays pending when the next one is refused. This differs from the limit of 64, which is
      // checked before any is added.
      auto applied = o.owner->apply(with({media(100, 100), c.emission}), replies);
      EXPECT_EQ(applied.has_value(), c.error == nullptr) << c.emission.emission_id;
      if (c.error) EXPECT_EQ(applied.error().message, c.error);
      // The emission before the failing one stays pending.
      EXPECT_EQ(o.owner->pending_count(), c.error ? 1U : 2U);
    }
  });
}

// `enable` is deliberately not called. Without a probe owner, a generated emission needs no
// permit, and its 300 bytes are charged to the source work instead.
TEST(ReleaseOwnerApply, WithoutProbeOwnerPaddingIsPaidByTheSourceWork) {
  run([]() -> Task<void> {
    Owner o;
    co_await o.start();
    native_source_work::Work work;
    o.owner->set_source_work(work);
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(o.owner->apply(with({generated(1)}), replies).has_value());
    // The total is visible through the test's own `work`, so the handle given to the owner shares
    // its state; closing it through this handle therefore also stops the owner's next charge.
    EXPECT_EQ(work.snapshot().total, 300U);
    work.close_because("test");
    auto closed = o.owner->apply(with({generated(2)}), replies);
    CO_ASSERT_TRUE(!closed.has_value());
    EXPECT_EQ(closed.error().message, "padding work owner closed or cost invalid");
  });
}

TEST(ReleaseOwnerApply, ProbeEventsResolveTheStartupProbe) {
  run([]() -> Task<void> {
    for (const std::string state : {"failed", "complete", "awaiting-physical"}) {
      Owner o;
      co_await o.start();
      CO_ASSERT_TRUE(o.enable(first_reply({request(4)})).has_value());
      ProbeOwner& probe = *o.owner->probe_owner();
      probe.active_probe = ActiveProbe{native_padding_policy::TemplateLease(nullptr), std::nullopt, 4};
      Response other;
      // Probe 5 does not match the active probe 4, so even a failure leaves the start-up probe
      // armed.
      other.probe_events.push_back({5, "failed", 0, 2'000});  // names no active probe
      ReleaseOwner::Responses replies;
      CO_ASSERT_TRUE(o.owner->apply(other, replies).has_value());
      EXPECT_TRUE(probe.startup_armed);
      Response r;
      r.probe_events.push_back({4, state, 0, 2'000});
      CO_ASSERT_TRUE(o.owner->apply(r, replies).has_value());
      // All three states end the active probe; they differ in what happens to the start-up state.
      EXPECT_FALSE(probe.active_probe.has_value());
      // A failure resolves the start-up probe at once. The other two states move it to phase 1
      // with a deadline 1,000,000 µs after the event, 2,000 + 1,000,000 = 1,002,000, and
      // `release_deadline` takes that into account.
      if (state == "failed") {
        EXPECT_TRUE(probe.startup_resolved) << state;
        EXPECT_FALSE(probe.startup_armed);
      } else {
        EXPECT_FALSE(probe.startup_resolved) << state;
        EXPECT_EQ(probe.startup_phase, 1);
        EXPECT_EQ(probe.startup_deadline, 1'002'000U);
      }
    }
  });
}

TEST(ReleaseOwnerApply, AProbeResultAmongControllerEventsResolvesTheStartupProbe) {
  run([]() -> Task<void> {
    // Id 9 resolves the start-up probe although the request was id 4, so the result is not matched
    // by id. It does have to be a number from 0 up to the 32-bit signed maximum: -1 is below the
    // range, 2^31 is one past its end, and the string "9" is not converted.
    for (const auto& [value, resolves] : {std::pair{nlohmann::json{{"probeId", 9}}, true},
                                          {nlohmann::json{{"probeId", -1}}, false},
                                          {nlohmann::json{{"probeId", std::int64_t{1} << 31U}}, false},
                                          {nlohmann::json{{"probeId", "9"}}, false}}) {
      Owner o;
      co_await o.start();
      CO_ASSERT_TRUE(o.enable(first_reply({request(4)})).has_value());
      Response r;
      r.other["controllerEvents"] = value;
      ReleaseOwner::Responses replies;
      CO_ASSERT_TRUE(o.owner->apply(r, replies).has_value());
      EXPECT_EQ(o.owner->probe_owner()->startup_resolved, resolves) << value.dump();
    }
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
