/*
 * Drives key-frame claims against a real coordinator and chains port, with a fake spawner, a
 * virtual clock and a queue of held jobs beneath them. The fixture starts one chain on a stream
 * other than the primary and waits until it is ready. Tests then take a producer through a
 * subscription, prepare claims, and change the record directly or begin a retarget before they
 * arm. Retarget work stays queued until the jobs are run, which lets a test look at the in-flight
 * state for as long as it needs. Whether a key was really forced is read back from the capture
 * chain. The last test needs no chain and weighs evidence with a recovery owner alone.
 */
#include "host/chains/chain_adapter/prepared_keyframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/chains/chain_adapter/production_chains.h"
#include "host/chains/chain_adapter/production_recovery.h"
#include "host/chains/chain_adapter/testing/actor_side.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/policy/tier_select/forced_keys.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::chain_adapter {
namespace {

namespace ms = tavric_host_control::model::stream;
using testing::await_task;

// Wraps a fixed answer as a session check. A check that answers false differs from a null `Check`:
// prepare reports the first as "not-admitted" and the second as "no-admission".
Check check(bool answer) {
  return std::make_shared<const std::function<bool()>>([answer] { return answer; });
}

// One started, ready chain per test, reached through the chains handle.
struct ClaimFixture : ::testing::Test {
  // Nonzero on purpose for these tests: stream 0 is the primary, and native keys, the start-up
  // cursor and chroma are refused or absent on any other stream.
  static constexpr std::uint32_t kSid = 9;

  void SetUp() override {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    // Feeds the chain the key unit it needs to become ready. A send can fail, so the hook tries
    // again on each call until one succeeds and then stays quiet. The flag sits behind a shared
    // pointer so that copies of the hook agree on it.
    clock->set_hook([fake = spawner, sent](std::chrono::milliseconds) {
      video_au::BaseAu au;
      au.kind = wire::KIND_KEY;
      if (!sent->load() && fake->send(kSid, au)) sent->store(true);
    });
    coordinator = std::make_shared<Coordinator>(jobs.runner(), spawner->chains());
    ChainsOptions options;
    options.clock = clock;
    options.spawner = spawner;
    options.switcher = std::make_shared<PlatformSourceSwitch>(spawner->chains());
    port = std::make_unique<ProductionChains>(coordinator, options);
    // The tests name this record as stream 9, generation 1, lease 501, secure epoch 4. The lease
    // is not part of the request: it is the last argument of the sink passed to `start`.
    pd::ChainStartRequest request;
    request.ids.sid = ids::StreamId{kSid};
    request.ids.generation = ids::Generation{1};
    request.ids.secure_epoch = ids::SecureEpoch{4};
    request.source = ms::SourceSel::window(30);
    {
      // The chain's watch thread starts before its producer: no time passes
      // until the chain is built, or a loaded machine could spend the
      // readiness bound before the producer exists.
      chain_core::testing::VirtualClock::Frozen frozen(*clock);
      started.emplace(port->start(request, actor.sink(kSid, 1, 501)));
    }
    // Every test needs the started chain: one that failed to start would
    // leave its retirement waiting on a producer the fake never ends.
    const auto ready = await_task(started->readiness);
    ASSERT_TRUE(ready.outcome && std::holds_alternative<pd::ChainStarted>(*ready.outcome));
  }
  // GoogleTest calls this even when an ASSERT in SetUp failed, so the fake producers are let go in
  // that case too. They are released before the join, which would otherwise wait on producers that
  // are still held. The queued jobs run last, after the port is gone.
  void TearDown() override {
    spawner->release_all();
    if (coordinator) testing::join_released_producers(*coordinator);
    port.reset();
    jobs.run_all();
  }
  // Takes the producer the way a session does, then installs its checks; the withhold check
  // answers false, so a refusal is not reported as withheld. If the subscription fails, the
  // expectation records it and a hand-made producer with the same identity stands in, so the
  // caller does not read an empty optional.
  RetainedProducer bound_producer(bool admitted = true) {
    auto sub = ChainsHandle(coordinator).subscribe_bound(StreamBinding{kSid, ids::Generation{1}});
    EXPECT_TRUE(sub.has_value());
    RetainedProducer producer =
        sub ? std::move(sub->producer) : RetainedProducer(coordinator, ids::ChainLease{501}, kSid, ids::Generation{1});
    producer.set_checks(check(admitted), check(false));
    return producer;
  }
  // Starts a move from generation 1 and lease 501 to generation 2 and lease 502. The switch waits
  // in `jobs`, so the retarget counts as in flight until the caller runs `jobs.run_all()`.
  pd::TaskHandle<pd::RetargetOutcome> begin_retarget() {
    pd::ChainRetargetRequest request;
    request.ids.sid = ids::StreamId{kSid};
    request.ids.lease = ids::ChainLease{501};
    request.ids.from_generation = ids::Generation{1};
    request.ids.to_generation = ids::Generation{2};
    request.source = ms::SourceSel::window(31);
    return port->retarget(request, actor.sink(kSid, 2, 502));
  }
  // Runs `f` with the record lock held, so `f` must not call into anything that takes that lock,
  // such as preparing or arming a claim. When the record is absent the ASSERT leaves just this
  // helper: `f` is skipped and the test body carries on.
  template <typename F>
  void with_record(F&& f) {
    auto lock = coordinator->lock_records();
    auto* r = coordinator->first(kSid);
    ASSERT_NE(r, nullptr);
    f(*r);
  }
  std::shared_ptr<capture_mac::chain::CaptureChain> capture() { return spawner->chains()->chain(kSid); }

  // Members are destroyed in reverse order, so the spawner, clock, jobs and actor declared here
  // outlive the fixture's coordinator, port and started runtime, which are built on them.
  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  std::shared_ptr<chain_core::testing::VirtualClock> clock = std::make_shared<chain_core::testing::VirtualClock>();
  testing::HeldJobs jobs;
  testing::ActorSide actor;
  std::shared_ptr<Coordinator> coordinator;
  std::unique_ptr<ProductionChains> port;
  std::optional<pd::ChainTaskRuntime> started;
};

// Reading the force flag also clears it. The test therefore drains it before each step it
// measures, so that a later true can come only from that step and a later false means nothing was
// forced.
TEST_F(ClaimFixture, AClaimArmsOnceAndNothingAfterARetarget) {
  auto producer = bound_producer();
  (void)capture()->take_force_kf();
  auto claim = producer.prepare_with(KeyframeReason::SubscriberJoin, false);
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(claim->is_current());
  // Prepared while the record is still at generation 1 and kept across the retarget, to show that
  // a claim which was good when made is refused both during the move and after it.
  auto early = producer.prepare_with(KeyframeReason::SubscriberJoin, false);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(std::move(*claim).arm());
  EXPECT_TRUE(capture()->take_force_kf());

  // The jobs have not run yet, so the next two expectations see the retarget in flight: no new
  // claim is prepared, and the one already held stops being current.
  auto moved = begin_retarget();
  EXPECT_FALSE(producer.prepare_with(KeyframeReason::SubscriberJoin, true).has_value());  // in flight
  EXPECT_FALSE(early->is_current());
  jobs.run_all();
  EXPECT_EQ(await_task(moved).outcome->disposition, ms::RetargetDisposition::AcceptedMayHaveMoved);
  (void)capture()->take_force_kf();  // the switch itself forces a key
  EXPECT_FALSE(producer.prepare_with(KeyframeReason::SubscriberJoin, false).has_value());  // stale record
  // The record now carries generation 2 and lease 502, while this claim still names 1 and 501. The
  // arm returns false, and the flag read after it shows the chain was left untouched.
  EXPECT_FALSE(std::move(*early).arm());
  EXPECT_FALSE(capture()->take_force_kf());
}

// Keeps the recorded order, so a caller can compare counts before and after a call and take the
// last entry as the newest refusal.
std::vector<platform::log::testing::RecordedEvent> refusals(const platform::log::testing::RecordingReceiver& log) {
  std::vector<platform::log::testing::RecordedEvent> out;
  for (auto& e : log.events()) {
    if (e.payload.starts_with("retained producer refused prepare")) out.push_back(std::move(e));
  }
  return out;
}

// Each refusal is named in the log (a warning when the caller is loud), and
// only a stale record names the generation it looked for.
TEST_F(ClaimFixture, PrepareRefusesInItsOrder) {
  struct Case {
    const char* name;
    Check admission;
    Check withhold;
    bool closed;
    bool retiring;
    const char* refusal;
  };
  // Several cases meet more than one ground for refusal, and the expected name shows which is
  // tested first. With admission false and withhold true the answer is "withheld"; on a closed
  // coordinator with no admission check it is "no-admission", not "closed".
  const std::vector<Case> cases{
      {"withheld", check(false), check(true), false, false, "withheld"},
      {"not admitted", check(false), check(false), false, false, "not-admitted"},
      {"retiring record counts as absent", check(true), nullptr, false, true, "stale-record"},
      // Closing is for good, so the closed cases come last.
      {"closed before asking admission", check(true), nullptr, true, false, "closed"},
      {"no admission check, even when closed", nullptr, nullptr, true, false, "no-admission"},
  };
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The filter has to admit debug, because a refusal for a quiet caller is logged at that level
  // and would otherwise not be recorded.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  // Restores the global log on every way out, including the early return of the ASSERT inside the
  // loop. It is declared after `log`, so it is destroyed first and the recorder is still alive
  // when it is unhooked.
  struct Reset {
    ~Reset() { platform::log::testing::reset_global(); }
  } reset;
  // The control case: with admission granted and nothing withheld a claim is prepared and no
  // refusal is logged, so the lines counted below come from the cases themselves.
  auto admitted = bound_producer();
  EXPECT_TRUE(admitted.prepare_with(KeyframeReason::BaseLag, false).has_value());
  EXPECT_TRUE(refusals(*log).empty());
  bool loud = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alternates the level across the cases: the first, third and fifth are loud and expect a
    // warning, the second and fourth are quiet and expect debug.
    loud = !loud;
    RetainedProducer producer(coordinator, ids::ChainLease{501}, kSid, ids::Generation{1});
    producer.set_checks(c.admission, c.withhold);
    // The lock is dropped again before prepare is called, since prepare checks the record under
    // that same lock. The flag is cleared right after the call so that it does not reach the next
    // case or the teardown.
    with_record([&](ChainRecord& r) { r.retiring = c.retiring; });
    if (c.closed) coordinator->close();
    const auto before = refusals(*log).size();
    EXPECT_FALSE(producer.prepare_with(KeyframeReason::BaseLag, loud).has_value());
    with_record([&](ChainRecord& r) { r.retiring = false; });
    const auto seen = refusals(*log);
    ASSERT_EQ(seen.size(), before + 1);
    const auto& e = seen.back();
    EXPECT_EQ(e.level, loud ? platform::log::Level::warn : platform::log::Level::debug);
    EXPECT_NE(e.payload.find(std::string("refusal=\"") + c.refusal + "\""), std::string::npos) << e.payload;
    // For a case that is not retiring the expected position is `npos`, so the payload must not
    // contain "generation=" at all.
    EXPECT_EQ(e.payload.find("generation="), c.retiring ? e.payload.find("generation=1") : std::string::npos)
        << e.payload;
  }
}

// The throttle is applied at arming, not at preparing: both claims are prepared although a client
// arm is on record. Times are in microseconds and passed in, so the edge can be tested exactly:
// 249,999 after the last arm is too early and 250,000 is enough. Native client requests are held
// back by the same stamp.
TEST_F(ClaimFixture, ClientRequestsWaitAQuarterSecondAfterTheLastArm) {
  auto producer = bound_producer();
  const std::uint64_t t = 1'000'000'000;
  with_record([&](ChainRecord& r) { r.last_client_arm_us = t; });
  auto claim = producer.prepare_with(KeyframeReason::ClientRequest, false);
  ASSERT_TRUE(claim.has_value());
  EXPECT_FALSE(claim->ready_to_arm(t + 249'999));
  EXPECT_TRUE(claim->ready_to_arm(t + 250'000));
  auto native = producer.prepare_with(KeyframeReason::NativeClientRequest, false);
  EXPECT_FALSE(native->ready_to_arm(t + 1));
  EXPECT_TRUE(native->ready_to_arm(t + 250'000));
}

TEST_F(ClaimFixture, AnArmedClaimNotesWhyTheKeyWasForced) {
  auto producer = bound_producer();
  auto claim = producer.prepare_with(KeyframeReason::ClientRequest, false);
  ASSERT_TRUE(claim.has_value());
  ASSERT_TRUE(std::move(*claim).arm());
  const auto ring = spawner->chains()->forced_key_ring();
  ASSERT_NE(ring, nullptr);
  // The emptiness check must stop the test, because `back()` on an empty snapshot is undefined.
  // The last entry is the one the arm above added.
  const auto noted = ring->snapshot();
  ASSERT_FALSE(noted.empty());
  EXPECT_EQ(noted.back().chain, kSid);
  EXPECT_EQ(noted.back().reason, tier_select::KeyReason::ClientRequest);
}

TEST_F(ClaimFixture, AClaimAheadOfTheRecordRaisesItsEpochEvenWhenRefused) {
  // Built by hand because a prepared claim would carry the record's own epoch, 4. At 6 it is
  // ahead, and the admission check then refuses it. The record still ends at 6: the raise comes
  // before the admission check and is not undone by the refusal.
  const ClaimIdentity claim{ids::ChainLease{501}, ids::SecureEpoch{6}, kSid, ids::Generation{1},
                            KeyframeReason::SubscriberJoin};
  EXPECT_FALSE(arm_checked(*coordinator, claim, check(false), std::nullopt, false).armed);
  with_record([](ChainRecord& r) { EXPECT_EQ(r.secure_epoch, ids::SecureEpoch{6}); });
  // A native key is the primary's only.
  const ClaimIdentity native{ids::ChainLease{501}, ids::SecureEpoch{6}, kSid, ids::Generation{1},
                             KeyframeReason::NativeLag};
  // The epoch now matches, admission is granted and lag is a native reason, so what is left to
  // refuse this claim is its stream, 9 rather than 0.
  EXPECT_FALSE(arm_checked(*coordinator, native, check(true), std::nullopt, true).armed);
}

// A binding that is missing or names generation 2 yields no subscription, as the record is at
// generation 1. The matching one reports the source the chain was started with, window 30.
TEST_F(ClaimFixture, ABoundSubscriptionNeedsTheRecordsGeneration) {
  ChainsHandle chains(coordinator);
  EXPECT_FALSE(chains.subscribe_bound(std::nullopt).has_value());
  EXPECT_FALSE(chains.subscribe_bound(StreamBinding{kSid, ids::Generation{2}}).has_value());
  auto sub = chains.subscribe_bound(StreamBinding{kSid, ids::Generation{1}});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->source, SourceSel::window(30));
  EXPECT_EQ(chains.source(kSid), SourceSel::window(30));
  EXPECT_FALSE(chains.subscribe_chroma().has_value());  // only the primary has one
}

TEST_F(ClaimFixture, TheRecoveryPortAnswersOnlyWhatItDid) {
  ProductionRecovery recovery(coordinator);
  auto epoch_request = [](std::uint64_t epoch) {
    return pd::SecureEpochRequest{ids::StreamId{kSid}, ids::Generation{1}, ids::ChainLease{501},
                                  ids::SecureEpoch{epoch}};
  };
  auto key_request = [](std::uint64_t epoch, KeyframeReason reason) {
    return pd::KeyframeRequest{reason, ids::StreamId{kSid}, ids::Generation{1}, ids::ChainLease{501},
                               ids::SecureEpoch{epoch}};
  };
  // The record stands at epoch 4. Asking for 4 again succeeds, asking for 3 loses the task because
  // an epoch does not go back, and asking for 5 answers with the epoch reached.
  auto same = recovery.advance_secure_epoch(epoch_request(4));
  EXPECT_FALSE(await_task(same).lost());
  auto older = recovery.advance_secure_epoch(epoch_request(3));
  EXPECT_TRUE(await_task(older).lost());
  auto higher = recovery.advance_secure_epoch(epoch_request(5));
  EXPECT_EQ(await_task(higher).outcome->secure_epoch, ids::SecureEpoch{5});

  // The record is at epoch 5 by now, so a key request made for 4 is behind it and is lost, while
  // the same request at 5 goes through and forces a key on the chain.
  auto stale_key = recovery.request_keyframe(key_request(4, KeyframeReason::PrimaryStartup));
  EXPECT_TRUE(await_task(stale_key).lost());
  (void)capture()->take_force_kf();
  auto key = recovery.request_keyframe(key_request(5, KeyframeReason::PrimaryStartup));
  EXPECT_FALSE(await_task(key).lost());
  EXPECT_TRUE(capture()->take_force_kf());

  auto moved = begin_retarget();
  auto during = recovery.advance_secure_epoch(epoch_request(6));
  EXPECT_TRUE(await_task(during).lost());
  jobs.run_all();
  (void)await_task(moved);

  // The request below names generation 2 and lease 502, the record's identity after the move, so
  // that the retiring mark rather than a stale identity is what loses it.
  with_record([](ChainRecord& r) { r.retiring = true; });
  auto retiring =
      recovery.request_keyframe(pd::KeyframeRequest{KeyframeReason::PrimaryStartup, ids::StreamId{kSid},
                                                    ids::Generation{2}, ids::ChainLease{502}, ids::SecureEpoch{6}});
  EXPECT_TRUE(await_task(retiring).lost());
  with_record([](ChainRecord& r) { r.retiring = false; });
}

TEST_F(ClaimFixture, SourceClaimsStandAtTheClaimsSecureEpoch) {
  auto producer = bound_producer();
  auto first = producer.prepare_with(KeyframeReason::ClientRequest, false);
  auto second = producer.prepare_with(KeyframeReason::ClientRequest, false);
  ASSERT_TRUE(first && second);
  // The largest possible time puts any earlier client arm far more than 250 ms in the past. When
  // the same call answers false further down, the throttle is not the cause: the standing source
  // claim is.
  EXPECT_TRUE(second->ready_to_arm(UINT64_MAX));
  auto claim = std::move(*first).arm_source_recovery();
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->token.source(), capture()->generation());
  EXPECT_LT(claim->window.first, claim->window.second);
  EXPECT_EQ(claim->view.identity().secure_epoch, ids::SecureEpoch{4});
  // While the claim stands a client request is not ready; joining it is.
  EXPECT_FALSE(second->ready_to_arm(UINT64_MAX));
  // Joining returns a token with the same serial, so both lanes share one claim instead of opening
  // a second. It is a const call, which leaves `second` usable for the refusals tried next.
  auto joined = second->adopt_source_recovery(claim->token.source());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->token.serial(), claim->token.serial());

  // Joining needs the record's very epoch, in either direction.
  for (const std::uint64_t moved : {3U, 5U}) {
    // The claim was prepared at epoch 4, so a record at 3 makes it ahead and a record at 5 makes
    // it behind. Unlike arming, joining does not raise the record and refuses both.
    with_record([&](ChainRecord& r) { r.secure_epoch = ids::SecureEpoch{moved}; });
    EXPECT_FALSE(second->adopt_source_recovery(claim->token.source()).has_value());
  }
  with_record([](ChainRecord& r) { r.secure_epoch = ids::SecureEpoch{4}; });

  // A claim ahead of the record raises it and drops the older recovery work
  // before claiming anew.
  auto ahead = producer.prepare_with(KeyframeReason::ClientRequest, false);
  ASSERT_TRUE(ahead.has_value());
  // Lowering the record to 3 after the claim was prepared at 4 is how the test gets a claim that
  // is ahead. Arming brings the record back to 4, ends the old token and issues one with a new
  // serial.
  with_record([](ChainRecord& r) { r.secure_epoch = ids::SecureEpoch{3}; });
  auto renewed = std::move(*ahead).arm_source_recovery();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_FALSE(claim->token.is_current());
  EXPECT_NE(renewed->token.serial(), claim->token.serial());
  with_record([](ChainRecord& r) { EXPECT_EQ(r.secure_epoch, ids::SecureEpoch{4}); });

  // Nothing is claimed behind the record's epoch or during a retarget.
  auto behind = producer.prepare_with(KeyframeReason::ClientRequest, false);
  with_record([](ChainRecord& r) { r.secure_epoch = ids::SecureEpoch{9}; });
  EXPECT_FALSE(std::move(*behind).arm_source_recovery().has_value());
  with_record([](ChainRecord& r) { r.secure_epoch = ids::SecureEpoch{4}; });
  // Has to be prepared before the retarget begins, since prepare itself refuses once one is in
  // flight and there would be no claim left to arm.
  auto during = producer.prepare_with(KeyframeReason::ClientRequest, false);
  auto moved = begin_retarget();
  EXPECT_FALSE(std::move(*during).arm_source_recovery().has_value());
  jobs.run_all();
  (void)await_task(moved);
}

TEST_F(ClaimFixture, NativeKeysArmOnlyOnThePrimaryAndOnlyForNativeReasons) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The key units now go to stream 0, so that the primary can become ready; the fixture's own
  // chain already is.
  clock->set_hook([fake = spawner, sent](std::chrono::milliseconds) {
    video_au::BaseAu au;
    au.kind = wire::KIND_KEY;
    if (!sent->load() && fake->send(0, au)) sent->store(true);
  });
  pd::ChainStartRequest request;
  request.ids.sid = ids::StreamId{0};
  request.ids.generation = ids::Generation{1};
  request.ids.secure_epoch = ids::SecureEpoch{4};
  request.source = ms::SourceSel::display(1);
  // The lambda limits how long the clock is frozen: time stands still while the chain is built and
  // runs again before readiness is awaited, which depends on the hook being called.
  auto primary = [&] {
    chain_core::testing::VirtualClock::Frozen frozen(*clock);
    return port->start(request, actor.sink(0, 1, 700));
  }();
  (void)await_task(primary.readiness);
  spawner->await_running(2);  // both producers live

  auto identity = [](KeyframeReason reason) {
    return ClaimIdentity{ids::ChainLease{700}, ids::SecureEpoch{4}, 0, ids::Generation{1}, reason};
  };
  struct Case {
    KeyframeReason reason;
    bool armed;
  };
  // All six run on the primary with a matching identity and granted admission, so the reason alone
  // decides. Start-up, cadence and picture-loss reasons are turned away even here.
  const Case cases[] = {
      {KeyframeReason::NativeStartup, false}, {KeyframeReason::NativeCadence, false},
      {KeyframeReason::RtcpPli, false},       {KeyframeReason::NativeLag, true},
      {KeyframeReason::StaleNack, true},      {KeyframeReason::NativeClientRequest, true},
  };
  std::optional<recovery_publication::NativeReceipt> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(pd::name_of(c.reason));
    auto outcome = arm_checked(*coordinator, identity(c.reason), check(true), std::nullopt, true);
    EXPECT_EQ(outcome.armed, c.armed);
    EXPECT_EQ(outcome.receipt.has_value(), c.armed);
    if (!outcome.receipt) continue;
    EXPECT_EQ(outcome.receipt->snapshot().source, spawner->chains()->primary_chain()->generation());
    // Keeps the receipt of the first armed case, lag, as the reference for the later ones and for
    // the prepared claim at the end of the test.
    if (!first) first = outcome.receipt;
    EXPECT_TRUE(outcome.receipt->same(*first));  // one receipt stands for the generation
  }
  std::optional<std::uint64_t> client_arm;
  {
    // Locks by hand because `with_record` is tied to the fixture's stream. The value is copied out
    // and the lock released at the end of the block, before the subscription and claim below go
    // back to the coordinator.
    auto lock = coordinator->lock_records();
    client_arm = coordinator->first(0)->last_client_arm_us;
  }
  EXPECT_TRUE(client_arm.has_value());  // a native client request throttles the next
  // A prepared claim hands the receipt back with its view.
  auto sub = ChainsHandle(coordinator).subscribe_bound(StreamBinding{0, ids::Generation{1}});
  ASSERT_TRUE(sub.has_value());
  sub->producer.set_checks(check(true), check(false));
  auto claim = sub->producer.prepare_with(KeyframeReason::NativeLag, false);
  ASSERT_TRUE(claim.has_value());
  auto armed = std::move(*claim).arm_native();
  ASSERT_TRUE(armed.has_value());
  EXPECT_TRUE(armed->first.same(*first));
  EXPECT_EQ(armed->second.identity().reason, KeyframeReason::NativeLag);
}

TEST_F(ClaimFixture, InputTargetsFollowTheRecordsSource) {
  namespace cg = platform::mac::coregraphics;
  // The fake window server is global state, so it is cleared here and again at the end to keep
  // displays and windows from leaking between tests.
  cg::testing::reset();
  cg::testing::add_display({.id = 5, .bounds = {1512, 0, 1920, 1080}});
  const auto window = cg::testing::add_window({.owner_pid = 42, .owner_name = "Notes", .bounds = {10, 20, 800, 600}});
  struct Case {
    const char* name;
    SourceSel source;
    ids::Generation generation;
    std::optional<InputTarget> target;
  };
  // A window's target carries its bounds, owner process and window id; a display's carries bounds
  // alone, with false and zeros in the other places. In the last case display 5 does exist, so it
  // is the generation that denies the target.
  const Case cases[] = {
      {"a window", SourceSel::window(window), ids::Generation{1}, InputTarget{10, 20, 800, 600, true, 42, window}},
      {"a window that is gone", SourceSel::window(window + 1), ids::Generation{1}, std::nullopt},
      {"a display", SourceSel::display(5), ids::Generation{1}, InputTarget{1512, 0, 1920, 1080, false, 0, 0}},
      {"a display without bounds", SourceSel::display(6), ids::Generation{1}, std::nullopt},
      {"another generation", SourceSel::display(5), ids::Generation{2}, std::nullopt},
  };
  ChainsHandle chains(coordinator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the source straight into the record without a retarget, so the generation stays 1
    // through all the cases.
    with_record([&](ChainRecord& r) { r.source = c.source; });
    EXPECT_EQ(chains.resolve(kSid, c.generation), c.target);
  }
  // The primary is aimed at only once its source resolved.
  EXPECT_EQ(chains.resolve(0, ids::Generation{1}), std::nullopt);
  cg::testing::reset();
}

TEST_F(ClaimFixture, ANativeAv1LaneNeedsTheExclusiveAudienceAndOrdinaryLanesKeepTheirProducer) {
  ChainsHandle chains(coordinator);
  EXPECT_FALSE(chains.subscribe_native_av1(std::nullopt).has_value());
  // No run is started for a native AV1 start-up here, so none is exclusive.
  EXPECT_FALSE(chains.subscribe_native_av1(StreamBinding{kSid, ids::Generation{1}}).has_value());
  EXPECT_FALSE(chains.av1_exclusive(kSid));
  auto sub = chains.subscribe_bound(StreamBinding{kSid, ids::Generation{1}});
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(sub->startup);  // the start-up cursor is the primary's only
  // The binding holds just a stream and a generation; the lease, 501, is filled in from the
  // record. A binding for generation 2 finds no match and yields no producer.
  auto producer = chains.retained_producer(StreamBinding{kSid, ids::Generation{1}});
  ASSERT_TRUE(producer.has_value());
  EXPECT_EQ(producer->lease(), ids::ChainLease{501});
  EXPECT_FALSE(chains.retained_producer(StreamBinding{kSid, ids::Generation{2}}).has_value());
}

}  // namespace
}  // namespace tavric_host::chain_adapter

namespace tavric_host::chain_adapter {
namespace {

// A chain whose recovery is managed (a viewer is registered with its owner)
// weighs a forced key by the evidence the funnel hands it: a picture-loss
// indication is receiver damage and is granted a full key, while an
// undamaged lag request is refused and a refused rate stays refused.
TEST(ManagedEvidenceTest, APictureLossIsReceiverDamageTheOwnerGrants) {
  using Kind = chain_facts::Decision::Kind;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> lost;
    std::string refused;
    KeyframeReason reason;
    bool permission;
    Kind kind;
  };
  // The first and third rows differ only in reason, which shows that a picture loss counts as
  // damage without a frame number and lag does not. The second shows that damage does not override
  // a refused rate, and the fourth that a lost frame, 12, turns the lag refusal into a full key.
  const Case cases[] = {
      {"PLI", std::nullopt, "", KeyframeReason::RtcpPli, true, Kind::Full},
      {"PLI over the rate", std::nullopt, "rate-limit", KeyframeReason::RtcpPli, false, Kind::Refused},
      {"lag without a lost frame", std::nullopt, "no-receiver-damage", KeyframeReason::NativeLag, true, Kind::Refused},
      {"lag with a lost frame", 12, "", KeyframeReason::NativeLag, true, Kind::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new owner for each case keeps a key granted in one from influencing the decision in the
    // next. Registering a reporter is what makes the owner managed, so it has to come before the
    // request.
    chain_facts::ChainRecovery owner(recovery_publication::Owner::make());
    owner.register_reporter(7, 1);
    ASSERT_TRUE(owner.managed());
    const auto evidence = managed_evidence(c.reason, c.permission, c.lost);
    EXPECT_EQ(evidence.rate_admitted, c.permission);
    const auto decision = owner.request_for_source([] { return std::uint64_t{1}; }, chain_facts::LaneFact{0, 0, false},
                                                   c.reason, evidence);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.refused_reason, c.refused);
  }
}

}  // namespace
}  // namespace tavric_host::chain_adapter
