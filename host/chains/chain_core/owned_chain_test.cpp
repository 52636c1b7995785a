#include "host/chains/chain_core/owned_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/ladder_ports.h"
#include "host/chains/chain_core/testing/recording_facts.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/testing/fake_policy.h"

namespace tavric_host::chain_core {
namespace {

using namespace std::chrono_literals;
using chain_spawn::Readiness;
using chain_spawn::testing::FakeSpawner;
using testing::RecordingFacts;
using testing::VirtualClock;

video_au::BaseAu unit(bool key, std::uint64_t gen, std::string codec = "avc1.640028") {
  video_au::BaseAu au;
  au.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  au.src_gen = gen;
  au.codec = std::move(codec);
  au.width = 1280;
  au.height = 720;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

// What a scripted test's clock hook shares with the test: the run it plays
// on once the test holds it, and the promise it keeps when it is over.
struct ChainScript {
  std::mutex mu;
  std::weak_ptr<OwnedChain> chain;
  bool sent = false, done = false;
  std::promise<void> finished;

  // At each of the hook's steps, under `mu`: sends the stream's first key
  // until the producer takes it, and gives the run (none before the test
  // holds it, nor once the script is over).
  std::shared_ptr<OwnedChain> step(FakeSpawner& fake, std::uint32_t sid) {
    if (done) return nullptr;
    if (!sent) sent = fake.send(sid, unit(true, 0));
    return chain.lock();
  }
  void finish() {
    done = true;
    finished.set_value();
  }
};

struct ChainFixture : ::testing::Test {
  void TearDown() override {
    spawner->release_all();
    for (auto& c : chains) {
      c->request_stop();
      (void)c->join_within(std::chrono::hours(1));
      c->retire();
    }
  }
  // Time stands still until the chain is built: its watch thread starts
  // before the producer, and must not count the readiness bound down while
  // this thread is still starting it.
  std::shared_ptr<OwnedChain> start(std::uint32_t sid, SourceSel source = SourceSel::display(1)) {
    VirtualClock::Frozen frozen(*clock);
    auto made = construct(sid, source, 8'000'000, 2'000'000, std::nullopt, facts, sinks, spawner, clock);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (!made) return nullptr;
    chains.push_back(*made);
    return *made;
  }
  // Starts `sid` for `script`, with time standing still until the script
  // holds the run (its instants count from then), and waits until it is over.
  std::shared_ptr<OwnedChain> start_scripted(std::uint32_t sid, ChainScript& script) {
    auto finished = script.finished.get_future();
    std::shared_ptr<OwnedChain> run;
    {
      VirtualClock::Frozen frozen(*clock);
      run = start(sid);
      std::lock_guard lock(script.mu);
      script.chain = run;
    }
    finished.wait();
    return run;
  }
  // Waits (without a time bound of its own) until the watch thread ended the
  // readiness or reported the given number of facts.
  void await_facts(std::size_t n) {
    auto seen = std::make_shared<std::promise<void>>();
    auto future = seen->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto* sink = facts.get();
    facts->set_after([sink, seen, once, n](const std::string&) {
      if (sink->lines().size() >= n && !once->exchange(true)) seen->set_value();
    });
    if (facts->lines().size() >= n && !once->exchange(true)) seen->set_value();
    future.wait();
    facts->set_after(nullptr);
  }

  // The capture chains the runs start on.
  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains = capture_mac::chain::ChainRegistry::make();
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>(capture_chains);
  std::shared_ptr<RecordingFacts> facts = std::make_shared<RecordingFacts>();
  // The table the runs install their facts in.
  std::shared_ptr<chain_facts::SinkTable> sinks = std::make_shared<chain_facts::SinkTable>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<std::shared_ptr<OwnedChain>> chains;
};

TEST_F(ChainFixture, ReadinessFollowsTheFirstUnitOrItsAbsence) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> unit_at;
    Readiness expected;
    std::vector<std::string> facts;
  };
  const std::vector<Case> cases{
      {"a key after 9 s is ready", 9000ms, Readiness::ready(), {"ready Display(1)", "frame key 0"}},
      {"nothing within 10 s",
       std::nullopt,
       Readiness::failed("no frame produced within the readiness bound"),
       {"start_failed no frame produced within the readiness bound"}},
  };
  std::uint32_t sid = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts = std::make_shared<RecordingFacts>();
    clock = std::make_shared<VirtualClock>();
    const std::uint32_t this_sid = ++sid;
    auto sent = std::make_shared<std::atomic<bool>>(false);
    clock->set_hook([fake = spawner, sent, at = c.unit_at, this_sid](std::chrono::milliseconds now) {
      if (at && now >= *at && !sent->load() && fake->send(this_sid, unit(true, 0))) sent->store(true);
    });
    auto chain = start(this_sid);
    await_facts(c.facts.size());
    EXPECT_EQ(facts->lines(), c.facts);
    EXPECT_EQ(chain->readiness(), c.expected);
  }
}

TEST_F(ChainFixture, AProducerThatEndsIsReportedOnceByPhase) {
  // Before its first unit the end is a failed start ...
  std::shared_ptr<OwnedChain> early;
  std::atomic<OwnedChain*> watched{nullptr};
  clock->set_hook([&](std::chrono::milliseconds now) {
    if (now == 400ms) {
      // Only a producer that has started can be released.
      while (watched.load() == nullptr) std::this_thread::yield();
      spawner->release(50);
      while (!watched.load()->producer_finished()) std::this_thread::yield();
    }
  });
  early = start(50);
  watched = early.get();
  await_facts(1);
  EXPECT_EQ(facts->lines(), (std::vector<std::string>{"start_failed capture producer exited before its first frame"}));
  clock->set_hook(nullptr);

  // ... after it, an exited producer.
  facts = std::make_shared<RecordingFacts>();
  auto late_clock = std::make_shared<VirtualClock>();
  clock = late_clock;
  std::atomic<OwnedChain*> late_watched{nullptr};
  auto late_sent = std::make_shared<std::atomic<bool>>(false);
  late_clock->set_hook([&, late_sent](std::chrono::milliseconds now) {
    if (!late_sent->load() && spawner->send(51, unit(false, 2))) late_sent->store(true);
    if (late_sent->load() && now >= 100ms && late_watched.load() != nullptr &&
        !late_watched.load()->producer_finished()) {
      spawner->release(51);
      while (late_watched.load() == nullptr || !late_watched.load()->producer_finished()) std::this_thread::yield();
    }
  });
  auto late = start(51);
  late_watched = late.get();
  await_facts(3);
  EXPECT_EQ(facts->lines(), (std::vector<std::string>{"ready Display(1)", "frame delta 2", "producer_exited"}));
  EXPECT_EQ(late->readiness(), Readiness::failed("capture producer exited"));
  late_clock->set_hook(nullptr);
}

TEST_F(ChainFixture, ARefusedStartFailsWithTheSpawnersTextAndLeavesNoSink) {
  spawner->refuse_next(chain_spawn::NO_CAPTURABLE_DISPLAY);
  auto made = construct(60, SourceSel::display(0), 8'000'000, 0, std::nullopt, facts, sinks, spawner, clock);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), chain_spawn::NO_CAPTURABLE_DISPLAY);
  EXPECT_EQ(sinks->sink(60), nullptr);
  EXPECT_TRUE(facts->lines().empty());  // the watch thread left without a fact
}

TEST_F(ChainFixture, AStartWithoutASpawnerIsRefusedBeforeAnythingStarts) {
  auto made = construct(61, SourceSel::display(1), 8'000'000, 0, std::nullopt, facts, sinks, nullptr, clock);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "no spawner was given to start the chain's producer");
  EXPECT_EQ(sinks->sink(61), nullptr);
  EXPECT_TRUE(spawner->starts().empty());
}

TEST_F(ChainFixture, JoinAnswersByProducerState) {
  spawner->set_detached(true);
  auto detached = start(70);
  EXPECT_EQ(detached->producer_state(), Producer::State::Detached);
  EXPECT_TRUE(detached->join_within(0ms));

  spawner->set_detached(false);
  auto live = start(71);
  EXPECT_EQ(live->producer_state(), Producer::State::Running);
  EXPECT_FALSE(live->join_within(0ms));
  live->request_stop();
  spawner->release(71);
  EXPECT_TRUE(live->join_within(std::chrono::hours(1)));
  EXPECT_EQ(live->producer_state(), Producer::State::Joined);
  EXPECT_TRUE(capture_chains->chain(71)->run_gate().should_stop());
}

TEST_F(ChainFixture, RetireReleasesOnceAndOnlyItsOwnSink) {
  auto chain = start(80);
  ASSERT_EQ(sinks->sink(80), facts);
  EXPECT_TRUE(chain->retire());
  EXPECT_FALSE(chain->retire());
  EXPECT_EQ(sinks->sink(80), nullptr);
  EXPECT_EQ(spawner->stops(), (std::vector<std::uint32_t>{80}));

  // A newer run's sink stays when the older run retires.
  auto older = start(81);
  auto newer_facts = std::make_shared<RecordingFacts>();
  sinks->install(81, newer_facts);
  EXPECT_TRUE(older->retire());
  EXPECT_EQ(sinks->sink(81), newer_facts);
  sinks->uninstall(81, newer_facts);
}

// A run arms its stream's ladder and retires it when it retires or fails to
// start; an old run retired after its stream started again leaves the new
// run's ladder alone.
TEST_F(ChainFixture, AStreamsLadderLastsAsLongAsTheRunThatArmedIt) {
  ladder_alloc::AllocRegistry registry;
  const auto table =
      chain_ladder::ChainLadderTable::make(registry, std::make_shared<capture_mac::chain::LadderPorts>(capture_chains));
  const auto custody = std::make_shared<LadderCustody>();
  const auto has_ladder = [&](std::uint32_t sid) {
    const auto rows = table->snapshot();
    return std::any_of(rows.begin(), rows.end(), [sid](const chain_ladder::LadderRow& r) { return r.sid == sid; });
  };
  const auto run = [&](std::uint32_t sid) {
    VirtualClock::Frozen frozen(*clock);
    auto made = construct(sid, SourceSel::display(1), 8'000'000, 0, std::nullopt, facts, sinks, spawner, clock, nullptr,
                          {}, chain_ladder::ChainLadders(table), nullptr, nullptr, custody);
    if (made) chains.push_back(*made);
    return made;
  };

  auto retired = run(110);
  ASSERT_TRUE(retired.has_value());
  EXPECT_TRUE(has_ladder(110));
  (*retired)->request_stop();
  EXPECT_TRUE((*retired)->retire());
  EXPECT_FALSE(has_ladder(110));

  spawner->refuse_next(chain_spawn::NO_CAPTURABLE_DISPLAY);
  EXPECT_FALSE(run(111).has_value());
  EXPECT_FALSE(has_ladder(111));

  auto older = run(112);
  auto newer = run(112);
  ASSERT_TRUE(older.has_value() && newer.has_value());
  EXPECT_TRUE((*older)->retire());
  EXPECT_TRUE(has_ladder(112)) << "the stream's new run lost its ladder to the old run's retirement";
  EXPECT_TRUE((*newer)->retire());
  EXPECT_FALSE(has_ladder(112));
}

TEST_F(ChainFixture, RetireFromAFactOnTheWatchThreadDoesNotSelfJoin) {
  std::promise<bool> retired;
  std::shared_ptr<OwnedChain> chain;
  std::promise<void> built;
  auto built_future = built.get_future().share();
  facts->set_after([&, built_future](const std::string& line) {
    if (line.rfind("ready", 0) == 0) {
      built_future.wait();
      retired.set_value(chain->retire());
    }
  });
  auto sent = std::make_shared<std::atomic<bool>>(false);
  clock->set_hook([fake = spawner, sent](std::chrono::milliseconds) {
    if (!sent->load() && fake->send(90, unit(true, 0))) sent->store(true);
  });
  chain = start(90);
  built.set_value();
  EXPECT_TRUE(retired.get_future().get());
  facts->set_after(nullptr);
  clock->set_hook(nullptr);
}

TEST_F(ChainFixture, TheStartupCursorGoesToTheFirstFittingSubscriberOnly) {
  auto sent = std::make_shared<std::atomic<bool>>(false);
  clock->set_hook([fake = spawner, sent](std::chrono::milliseconds) {
    if (!sent->load() && fake->send(0, unit(true, 7))) sent->store(true);
  });
  auto primary = start(0);
  await_facts(2);
  clock->set_hook(nullptr);
  CursorRequest request;
  request.expected = SourceSel::display(1);
  request.current_generation = 7;
  auto first = primary->subscribe_base_inner(false, 0, request);
  ASSERT_EQ(first.kind, Subscription::Kind::StartupCursor);
  auto seen = first.receiver->try_recv();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->is_key());
  EXPECT_EQ(primary->subscribe_base_inner(false, 0, request).kind, Subscription::Kind::Fresh);
  EXPECT_EQ(primary->subscribe_base_inner(true, 1, request).kind, Subscription::Kind::Refused);
  EXPECT_EQ(primary->subscriptions(), 2u);
  EXPECT_TRUE(primary->has_chroma());

  auto secondary = start(3);
  EXPECT_EQ(secondary->subscribe_base_inner(false, 0, request).kind, Subscription::Kind::Fresh);
  EXPECT_FALSE(secondary->has_chroma());
}

// Viewers come and go on the watch thread's own time line: a ready run whose
// last viewer left keeps capturing for the linger, then idles its capture
// chain; the next viewer resumes it at once; a stopped run gives its idle
// back.
TEST_F(ChainFixture, ARunIdlesItsCaptureChainOnceItsLastViewerIsGoneForTheLinger) {
  constexpr std::uint32_t kSid = 61;
  const auto capture = capture_chains->chain(kSid);
  struct Script : ChainScript {
    std::vector<BaseReceiver> viewers;
    std::vector<std::pair<std::int64_t, std::size_t>> counts;  // (ms, viewers) at each change
    std::vector<std::pair<std::int64_t, bool>> idle;           // (ms, idle) at each change
    std::set<std::int64_t> acted;
  };
  auto script = std::make_shared<Script>();
  const auto subscribe = [](OwnedChain& chain) {
    return std::move(*chain.subscribe_base_inner(false, 0, CursorRequest{}).receiver);
  };
  clock->set_hook([fake = spawner, script, capture, subscribe](std::chrono::milliseconds now) {
    std::lock_guard lock(script->mu);
    auto chain = script->step(*fake, kSid);
    if (!chain) return;
    const auto t = now.count();
    // Two viewers from 1 s, one leaves at 2 s, the other at 3 s; a third
    // comes at 9 s and leaves at 10 s (each at the first poll from then on,
    // one change a poll and in this order, so each count is seen even when
    // another thread's sleep moves the clock past two of them at once).
    const auto at = [&](std::int64_t when) {
      if (t < when || script->acted.contains(when)) return false;
      script->acted.insert(when);
      return true;
    };
    if (at(1000)) {
      script->viewers.push_back(subscribe(*chain));
      script->viewers.push_back(subscribe(*chain));
    } else if (script->acted.contains(3000) && at(9000)) {
      script->viewers.push_back(subscribe(*chain));
    } else if (at(2000) || at(3000) || at(10'000)) {
      script->viewers.erase(script->viewers.begin());
    }
    const std::size_t viewers = chain->viewers();
    if (script->counts.empty() || script->counts.back().second != viewers) script->counts.emplace_back(t, viewers);
    const bool idle = capture->run_gate().should_idle();
    if (script->idle.empty() || script->idle.back().second != idle) script->idle.emplace_back(t, idle);
    if (t >= 16'000) {
      script->finish();
    }
  });
  auto run = start_scripted(kSid, *script);
  std::unique_lock lock(script->mu);
  // Every subscription is counted while it lives and released with it.
  std::vector<std::size_t> counts;
  for (const auto& [t, n] : script->counts) counts.push_back(n);
  if (!counts.empty() && counts.front() == 0) counts.erase(counts.begin());  // before the first viewer
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 0, 1, 0}));
  // Idle once the last viewer has been gone for the linger (3 s + 5 s),
  // resumed by the next viewer within a poll of the idle watch, idle again
  // the linger after it left (10 s + 5 s); an idled watch is seen at its
  // next, slower poll.
  const std::int64_t poll = WATCH_POLL.count();
  const std::int64_t idle_poll = IDLE_WATCH_POLL.count();
  ASSERT_EQ(script->idle.size(), 4u);
  EXPECT_FALSE(script->idle[0].second);
  EXPECT_TRUE(script->idle[1].second);
  EXPECT_GE(script->idle[1].first, 8000);
  EXPECT_LE(script->idle[1].first, 8000 + idle_poll);
  EXPECT_FALSE(script->idle[2].second);
  EXPECT_GE(script->idle[2].first, 9000);
  EXPECT_LE(script->idle[2].first, 9000 + idle_poll + poll);
  EXPECT_TRUE(script->idle[3].second);
  EXPECT_GE(script->idle[3].first, 15'000);
  EXPECT_LE(script->idle[3].first, 15'000 + idle_poll);
  lock.unlock();

  run->request_stop();
  EXPECT_TRUE(run->retire());  // joins the watch
  EXPECT_FALSE(capture->run_gate().should_idle()) << "a stopped run gives back the idle it set";
}

// The viewer that comes to an idled chain has its capture resumed by its
// subscription itself: the capture run is not left idle until the watch's
// next look.
TEST_F(ChainFixture, AnIdledChainsCaptureResumesWithTheSubscriptionThatEndsTheIdle) {
  constexpr std::uint32_t kSid = 62;
  const auto capture = capture_chains->chain(kSid);
  struct Script : ChainScript {
    std::optional<BaseReceiver> viewer;
    std::optional<bool> idle_after_subscribe;
  };
  auto script = std::make_shared<Script>();
  clock->set_hook([fake = spawner, script, capture](std::chrono::milliseconds now) {
    std::lock_guard lock(script->mu);
    auto chain = script->step(*fake, kSid);
    if (!chain) return;
    if (capture->run_gate().should_idle()) {
      script->viewer = std::move(chain->subscribe_base_inner(false, 0, CursorRequest{}).receiver);
      script->idle_after_subscribe = capture->run_gate().should_idle();
    }
    if (script->idle_after_subscribe || now > 10 * IDLE_LINGER) {
      script->finish();
    }
  });
  auto run = start_scripted(kSid, *script);
  {
    std::lock_guard lock(script->mu);
    ASSERT_TRUE(script->idle_after_subscribe.has_value()) << "the chain never idled";
    ASSERT_TRUE(script->viewer.has_value());
    EXPECT_FALSE(*script->idle_after_subscribe) << "the subscription left the capture chain idle";
  }
  run->request_stop();
  EXPECT_TRUE(run->retire());
}

// A viewer that comes to an idled chain and leaves before the idle watch's
// next look (a page closed within one idle poll) resumes the capture through
// its subscription alone; the watch must still idle the chain again the
// linger after it left, or the chain captures and encodes for nobody.
TEST_F(ChainFixture, AViewerGoneBeforeTheIdleWatchLooksStillLetsTheChainIdleAgain) {
  constexpr std::uint32_t kSid = 63;
  const auto capture = capture_chains->chain(kSid);
  struct Script : ChainScript {
    std::optional<std::int64_t> left;   // when the brief viewer came and went
    bool resumed = false;               // its subscription ended the idle
    std::optional<std::int64_t> idled;  // the next idle after it left
  };
  auto script = std::make_shared<Script>();
  clock->set_hook([fake = spawner, script, capture](std::chrono::milliseconds now) {
    std::lock_guard lock(script->mu);
    auto chain = script->step(*fake, kSid);
    if (!chain) return;
    const auto t = now.count();
    if (!script->left && capture->run_gate().should_idle()) {
      // Subscribed and dropped within this one step of the watch's time.
      (void)chain->subscribe_base_inner(false, 0, CursorRequest{});
      script->resumed = !capture->run_gate().should_idle();
      script->left = t;
    } else if (script->left && !script->idled && capture->run_gate().should_idle()) {
      script->idled = t;
    }
    if (script->idled || t > 10 * std::chrono::milliseconds(IDLE_LINGER).count()) {
      script->finish();
    }
  });
  auto run = start_scripted(kSid, *script);
  {
    std::lock_guard lock(script->mu);
    ASSERT_TRUE(script->left.has_value()) << "the chain never idled";
    EXPECT_TRUE(script->resumed) << "the brief viewer's subscription left the chain idle";
    ASSERT_TRUE(script->idled.has_value()) << "the chain kept capturing after its brief viewer left";
    const std::int64_t linger = std::chrono::milliseconds(IDLE_LINGER).count();
    EXPECT_GE(*script->idled, *script->left + linger);
    EXPECT_LE(*script->idled, *script->left + linger + IDLE_WATCH_POLL.count());
  }
  run->request_stop();
  EXPECT_TRUE(run->retire());
}

// Two viewers watch one chain; the second's publication to the allocation
// registry was dropped (its quality claim was not current yet), so when the
// first leaves the chain ladder finds no session serving the stream and
// idles it. The second viewer is still subscribed: its capture must go on,
// not wait for that viewer's allocation to be counted. The ladder's idle is
// not applied at all; an idle set before the watch saw the subscription (a
// ladder pass that read the chain's viewer flag first) is given back at the
// watch's next look.
TEST_F(ChainFixture, AViewerStillSubscribedKeepsTheChainCapturingWhenTheLadderIdlesIt) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool stale;  // the idle is set on the chain behind the viewer flag
  };
  for (const Case& c : {Case{"ladder pass", 64, false}, Case{"idle set before the watch looked", 65, true}}) {
    SCOPED_TRACE(c.name);
    const std::uint32_t sid = c.sid;
    const std::uint64_t first_id = 1'000 + (2 * sid);
    const std::uint64_t second_id = first_id + 1;
    const auto capture = capture_chains->chain(sid);
    ladder_alloc::AllocRegistry registry;
    const auto ladders = chain_ladder::ChainLadderTable::make(
        registry, std::make_shared<capture_mac::chain::LadderPorts>(capture_chains));
    ladders->ensure(sid, 8'000'000, 2'000'000);
    auto pending = std::make_shared<ladder_alloc::testing::FakeClaim>();
    pending->current_flag = false;
    pending->lanes[sid] = 1;
    struct Script : ChainScript {
      std::optional<std::int64_t> origin;
      std::optional<BaseReceiver> first, second;
      std::optional<std::int64_t> left;  // the first viewer left and the ladder ticked
      bool idle_at_leave = false;
      std::optional<std::int64_t> idle_until;  // the first look that found the chain capturing
      bool idle_again = false;                 // idle at a later look while the second viewer stays
    };
    auto script = std::make_shared<Script>();
    const auto subscribe = [](OwnedChain& chain) {
      return std::move(*chain.subscribe_base_inner(false, 0, CursorRequest{}).receiver);
    };
    clock->set_hook([&, fake = spawner, script](std::chrono::milliseconds now) {
      std::lock_guard lock(script->mu);
      auto chain = script->step(*fake, sid);
      if (!chain) return;
      if (!script->origin) script->origin = now.count();  // the cases share one clock
      const auto t = now.count() - *script->origin;
      const std::uint64_t now_us = 1'000'000'000 + (static_cast<std::uint64_t>(now.count()) * 1'000);
      const std::vector<ladder_alloc::Allocation> allocations{
          ladder_alloc::Allocation{.sid = sid, .epoch = 1, .bps = 3'000'000}};
      if (t >= 1000 && !script->second) {
        script->first = subscribe(*chain);
        script->second = subscribe(*chain);
        EXPECT_TRUE(registry.publish_claimed_intent(first_id, allocations, now_us, true, {}, {}, {}));
        EXPECT_FALSE(registry.publish_claimed_intent(second_id, allocations, now_us, true, {}, pending, {}));
        ladders->tick_all_at(now_us, {});
      } else if (t >= 2000 && !script->left) {
        script->first.reset();
        registry.forget(first_id);
        ladders->tick_all_at(now_us, {});
        if (c.stale) capture->run_gate().set_idle(true);
        script->idle_at_leave = capture->run_gate().should_idle();
        script->left = t;
      } else if (script->left) {
        const bool idle = capture->run_gate().should_idle();
        if (!script->idle_until && !idle) script->idle_until = t;
        if (script->idle_until && idle) script->idle_again = true;
      }
      if ((script->left && t >= *script->left + 2000) || t > 10 * std::chrono::milliseconds(IDLE_LINGER).count()) {
        script->finish();
      }
    });
    auto run = start_scripted(sid, *script);
    {
      std::lock_guard lock(script->mu);
      ASSERT_TRUE(script->left.has_value()) << "the first viewer never left";
      EXPECT_EQ(script->idle_at_leave, c.stale) << "the ladder's idle reached a chain with a viewer";
      ASSERT_TRUE(script->idle_until.has_value()) << "the viewer that stayed was left with an idle chain";
      EXPECT_LE(*script->idle_until, *script->left + (2 * WATCH_POLL.count()));
      EXPECT_FALSE(script->idle_again);
      script->done = true;
    }
    clock->set_hook(nullptr);
    run->request_stop();
    EXPECT_TRUE(run->retire());
    ladders->retire(sid);
  }
}

TEST(CursorUnit, FitsOnlyAUsableKeyOfTheStreamsCodecAndGeneration) {
  struct Case {
    const char* name;
    video_au::BaseAu au;
    CursorRequest request;
    std::size_t queued;
    bool fits;
  };
  CursorRequest h264;
  h264.current_generation = 3;
  CursorRequest hevc = h264;
  hevc.wants_hevc = true;
  hevc.hevc_built = true;
  CursorRequest hevc_unbuilt = hevc;
  hevc_unbuilt.hevc_built = false;
  CursorRequest av1 = h264;
  av1.policy_av1 = true;
  CursorRequest asks_4 = h264;
  asks_4.requested_generation = 4;
  auto empty = unit(true, 3);
  empty.data = {};
  auto sizeless = unit(true, 3);
  sizeless.height = 0;
  const std::vector<Case> cases{
      {"h264 key", unit(true, 3), h264, 1, true},
      {"avc3 key", unit(true, 3, "avc3.42E01F"), h264, 1, true},
      {"hevc unit on an h264 stream", unit(true, 3, "hvc1.1.6.L93"), h264, 1, false},
      {"unknown codec", unit(true, 3, "vp09.00.10.08"), h264, 1, false},
      {"delta", unit(false, 3), h264, 1, false},
      {"empty payload", empty, h264, 1, false},
      {"no size", sizeless, h264, 1, false},
      {"hevc wanted, avc unit", unit(true, 3), hevc, 1, false},
      {"hevc key", unit(true, 3, "hvc1.1.6.L93"), hevc, 1, true},
      {"hev1 key", unit(true, 3, "hev1.1.6.L93"), hevc, 1, true},
      {"hevc wanted but not built", unit(true, 3, "hvc1.1.6.L93"), hevc_unbuilt, 1, false},
      {"av1 key", unit(true, 3, "av01.0.08M.08"), av1, 1, true},
      {"older generation", unit(true, 2), h264, 1, false},
      {"other requested generation", unit(true, 3), asks_4, 1, false},
      {"more queued behind it", unit(true, 3), h264, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_unit_fits(c.request, c.au, c.queued), c.fits);
  }
}

TEST_F(ChainFixture, RecoveryArmsNothingOnceTheRunIsOverOrSuperseded) {
  auto live = start(100);
  auto chain = capture_chains->chain(100);
  (void)chain->take_force_kf();
  EXPECT_EQ(live->arm_keyframe_kind(false, std::nullopt), std::optional<bool>(true));
  EXPECT_TRUE(chain->take_force_kf());
  EXPECT_EQ(live->arm_keyframe_kind(true, std::nullopt), std::nullopt);

  auto superseding = std::make_shared<RecordingFacts>();
  sinks->install(100, superseding);
  EXPECT_EQ(live->arm_keyframe_kind(false, std::nullopt), std::nullopt);
  sinks->install(100, facts);

  EXPECT_TRUE(live->retire());
  EXPECT_EQ(live->arm_keyframe_kind(false, std::nullopt), std::nullopt);
  EXPECT_FALSE(chain->take_force_kf());
  EXPECT_FALSE(live->native_key_pending());
}

}  // namespace
}  // namespace tavric_host::chain_core
