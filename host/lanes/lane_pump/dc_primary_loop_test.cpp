// The primary base lane's pump loop on virtual time: deltas only after a key,
// an INIT before every new key format, recovery after a lag or a request (but
// not while the key already sent is on its way), and the lane's end: each
// exit's result, the session stopped with it, and a close bounded to 2 s.
#include "host/lanes/lane_pump/dc_primary_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/lanes/lane_pump/testing/chroma_lane_fakes.h"
#include "host/media/chain_api/chain_hints.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_primary {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Stop = chroma_lane::testing::FakeStop;

// A lane that keeps what it is given, and can be told to fail or to hang.
struct Lane {
  struct State {
    std::vector<std::uint8_t> bytes;
    bool fail_writes = false;
    bool fail_shutdown = false;
    bool hang_shutdown = false;
    int shutdowns = 0;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (s->fail_writes) co_return std::unexpected(carrier::LaneIoError{"lane reset"});
    s->bytes.insert(s->bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() { co_return std::expected<void, carrier::LaneIoError>{}; }
  rt::Task<std::expected<void, carrier::LaneIoError>> shutdown() {
    ++s->shutdowns;
    if (s->hang_shutdown) co_await rt::sleep(1h);
    if (s->fail_shutdown) co_return std::unexpected(carrier::LaneIoError{"fin refused"});
    co_return std::expected<void, carrier::LaneIoError>{};
  }

  // The framed messages written: kind and payload.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> messages() const {
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> out;
    std::size_t at = 0;
    while (at + 5 <= s->bytes.size()) {
      const std::uint8_t kind = s->bytes[at];
      std::uint32_t len = 0;
      for (int i = 1; i <= 4; ++i) len = (len << 8) | s->bytes[at + i];
      out.emplace_back(kind, std::vector<std::uint8_t>(s->bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                                       s->bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len)));
      at += 5 + len;
    }
    return out;
  }
  std::string kinds() const {
    std::string k;
    for (const auto& m : messages()) k += static_cast<char>('0' + m.first);
    return k;
  }
  nlohmann::json init(std::size_t nth) const {
    std::size_t seen = 0;
    for (const auto& m : messages()) {
      if (m.first != wire::KIND_INIT) continue;
      if (seen++ == nth) return nlohmann::json::parse(m.second.begin(), m.second.end());
    }
    return {};
  }
};

video_au::BaseAu unit(std::uint8_t kind, std::uint32_t fid, std::optional<std::string> codec = std::nullopt,
                      std::uint32_t w = 64, std::uint32_t h = 32) {
  video_au::BaseAu u;
  u.kind = kind;
  u.fid = fid;
  u.ts_us = fid * 1000ULL;
  u.codec = std::move(codec);
  u.width = w;
  u.height = h;
  const std::vector<std::uint8_t> data(20, static_cast<std::uint8_t>(fid));
  u.data = media_core::frame::SharedBytes::copy_of(data);
  return u;
}

rt::Task<void> settle() { co_await rt::sleep(1ms); }

// One loop over a fresh lane: the test feeds units and flags through `tx`
// (`feed` hands over a unit and lets the loop take its turn) and `run`, then
// ends it.
struct Rig {
  Lane lane;
  std::shared_ptr<Stop> stop = std::make_shared<Stop>();
  lane_gate::LaneFailure failure;
  LoopShared shared;
  int recovers = 0;
  std::vector<std::string> forced;
  std::optional<rt::broadcast::Sender<video_au::BaseAu>> tx;

  PrimaryLoopRun<Lane, Stop> make(std::optional<Seed> seed = std::nullopt, bool chroma444 = true) {
    auto [sender, receiver] = rt::broadcast::channel<video_au::BaseAu>(4);
    tx.emplace(std::move(sender));
    LoopHooks hooks{.request_recover = [this] { ++recovers; },
                    .force_key = [this](std::string_view why) { forced.emplace_back(why); }};
    return PrimaryLoopRun<Lane, Stop>{.writer = &lane,
                                      .units = std::move(receiver),
                                      .lane = {0, 3, std::nullopt},
                                      .stop = stop,
                                      .failure = failure,
                                      .shared = shared,
                                      .hooks = std::move(hooks),
                                      .chroma444 = chroma444,
                                      .seed = std::move(seed)};
  }
  static lane_gate::BudgetGate open_gate() { return lane_gate::BudgetGate(0, 0, false, false, nullptr); }
  rt::Task<void> feed(video_au::BaseAu u) {
    (void)tx->send(std::move(u));
    co_await settle();
  }
};

// A rig whose loop runs over an open budget gate once started; `end` ends
// the units and waits for the loop.
struct LoopRig : Rig {
  PrimaryLoop<Lane, Stop> loop;
  std::optional<rt::JoinHandle<LoopEnd>> running;

  explicit LoopRig(std::optional<Seed> seed = std::nullopt) : loop(make(std::move(seed)), open_gate()) {}
  LoopRig(const LoopRig&) = delete;
  LoopRig& operator=(const LoopRig&) = delete;

  void start() { running.emplace(rt::spawn(loop.run())); }
  rt::Task<void> end() {
    tx.reset();
    (void)co_await std::move(*running);
  }
};

using Logged = platform::log::testing::ScopedCapture;

TEST(PrimaryLoop, DeltasWaitForAKeyAndEachNewKeyFormatIsAnnouncedFirst) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LoopRig rig;
    rig.start();
    const std::vector<video_au::BaseAu> units = {
        unit(wire::KIND_DELTA, 1),                          // before any key: dropped
        unit(wire::KIND_KEY, 2),                            // INIT, key
        unit(wire::KIND_DELTA, 3),                          // delta
        unit(wire::KIND_KEY, 4),                            // same format: no INIT
        unit(wire::KIND_KEY, 5, std::nullopt, 128, 64),     // new size: INIT
        unit(wire::KIND_KEY, 6, "av01.0.08M.08", 128, 64),  // new codec: INIT, no 4:4:4
    };
    for (const auto& u : units) co_await rig.feed(u);
    rig.tx.reset();
    auto end = co_await std::move(*rig.running);
    EXPECT_TRUE(end && end->exit == PrimaryExit::Ended);
    if (end) EXPECT_EQ(end->written, 5u);
    EXPECT_EQ(rig.lane.kinds(), "01210101");
    EXPECT_EQ(rig.lane.init(0)["codec"], kDefaultBaseCodec);
    EXPECT_EQ(rig.lane.init(0)["chroma444"], true);
    EXPECT_EQ(rig.lane.init(1)["codedWidth"], 128);
    EXPECT_EQ(rig.lane.init(2)["codec"], "av01.0.08M.08");
    EXPECT_EQ(rig.lane.init(2)["chroma444"], false);
    // A unit is its data and 17 bytes of framing.
    EXPECT_EQ(rig.lane.messages()[1].second.size() + 5, 20u + 17u);
  }());
}

TEST(PrimaryLoop, AfterASeedTheFirstLiveKeyStillCarriesAnInit) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LoopRig rig(
        Seed{.codec = std::string(kDefaultBaseCodec), .width = 64, .height = 32, .fid = 1, .handed_at = rt::now()});
    rig.start();
    co_await rig.feed(unit(wire::KIND_DELTA, 2));  // the seed does not sync the loop
    co_await rig.feed(unit(wire::KIND_KEY, 3));
    co_await rig.end();
    EXPECT_EQ(rig.lane.kinds(), "01");
  }());
}

TEST(PrimaryLoop, ALagDropsUnitsUntilAKeyAndAsksTheChainForRecoveryOnce) {
  const Logged logged;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LoopRig rig;
    rig.shared.ack->ack.acked_fid = 1;  // the viewer has the key
    (void)rig.tx->send(unit(wire::KIND_KEY, 1));
    rig.start();
    co_await settle();
    // Seven units into a channel of four: three are lost to the loop.
    for (std::uint32_t fid = 2; fid <= 8; ++fid) (void)rig.tx->send(unit(wire::KIND_DELTA, fid));
    co_await settle();
    co_await rig.feed(unit(wire::KIND_DELTA, 9));
    co_await rig.feed(unit(wire::KIND_RKEY, 10));
    co_await rig.feed(unit(wire::KIND_DELTA, 11));
    co_await rig.end();
    EXPECT_EQ(rig.shared.lag->load(), 1u);
    EXPECT_EQ(rig.recovers, 1);
    // The key, then after the lag only the recovery key and what follows it.
    EXPECT_EQ(rig.lane.kinds(), "0142");
  }());
  EXPECT_TRUE(logged.has("B3 zero-copy(mac) subscriber lagged", "lagged=3"));
}

TEST(PrimaryLoop, ARecoveryRequestWaitsWhileTheUnacknowledgedKeyIsUnder3sOld) {
  struct Case {
    rt::Duration after_key;
    std::uint32_t acked;
    int recovers;
  };
  const Case cases[] = {{2900ms, 0, 0}, {3100ms, 0, 1}, {500ms, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after_key).count());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      LoopRig rig;
      rig.start();
      co_await rig.feed(unit(wire::KIND_KEY, 1));
      rig.shared.ack->ack.acked_fid = c.acked;
      co_await rt::sleep(c.after_key - 1ms);
      rig.shared.recovery_request->store(true);
      co_await rig.feed(unit(wire::KIND_DELTA, 2));  // a turn of the loop
      EXPECT_EQ(rig.recovers, c.recovers);
      EXPECT_EQ(rig.loop.recovery_pending(), c.recovers == 0);
      co_await rig.end();
    }(c));
  }
}

TEST(PrimaryLoop, AHeldAcknowledgementPathDropsTheUnitAndUnsyncsTheLane) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LoopRig rig;
    rig.start();
    co_await rig.feed(unit(wire::KIND_KEY, 1));
    rig.shared.ack->hold = true;
    co_await rig.feed(unit(wire::KIND_DELTA, 2));
    rig.shared.ack->hold = false;
    co_await rig.feed(unit(wire::KIND_DELTA, 3));  // not synced: dropped
    EXPECT_FALSE(rig.loop.synced());
    co_await rig.end();
    EXPECT_EQ(rig.lane.kinds(), "01");
  }());
}

// How the loop is ended, and what the lane's result is.
// `watchdog` is set and a unit follows; `watchdog_woken` is set and its
// setter wakes the loop on a screen that sends nothing more.
enum class Ending : std::uint8_t { stop, units_end, lane_failure, write_failure, watchdog, watchdog_woken };

struct EndCase {
  const char* name;
  Ending ending;
  bool fail_shutdown;
  bool hang_shutdown;
  std::optional<std::string> error;  // none: success
  const char* line;                  // the log line of a clean end, if any
  rt::Duration close_took;
};

TEST(PrimaryLoop, EveryExitStopsTheSessionClosesWithin2sAndGivesItsResult) {
  const std::string kOther = std::string(kOtherLaneFailedEnd) + "audio lane failed: reset";
  const EndCase cases[] = {
      {"the session's stop", Ending::stop, false, false, std::nullopt,
       "B3 zero-copy(mac) primary forwarder stopped (unsubscribed)", 0s},
      {"the units end", Ending::units_end, false, false, std::nullopt, "B3 zero-copy(mac) pump ended", 0s},
      {"the watchdog", Ending::watchdog, false, false, std::nullopt, "B3 zero-copy(mac) pump ended", 0s},
      {"the watchdog on a still screen", Ending::watchdog_woken, false, false, std::nullopt,
       "B3 zero-copy(mac) pump ended", 0s},
      {"another lane's failure", Ending::lane_failure, false, false, kOther, nullptr, 0s},
      {"another lane's failure, and the close fails too", Ending::lane_failure, true, false, kOther, nullptr, 0s},
      {"a failed write", Ending::write_failure, true, false, std::string(kWriteFailedEnd), nullptr, 0s},
      {"a clean stop whose close fails", Ending::stop, true, false, std::string(kCloseFailed) + "fin refused", nullptr,
       0s},
      {"a close that hangs", Ending::units_end, false, true, std::string(kCloseWedged), nullptr, 2s},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Logged logged;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const EndCase& c) -> rt::Task<void> {
      LoopRig rig;
      rig.lane.s->fail_shutdown = c.fail_shutdown;
      rig.lane.s->hang_shutdown = c.hang_shutdown;
      rig.start();
      co_await rig.feed(unit(wire::KIND_KEY, 1));
      switch (c.ending) {
        case Ending::stop: rig.stop->trigger(); break;
        case Ending::units_end: rig.tx.reset(); break;
        case Ending::lane_failure: rig.failure.fail("audio", "reset"); break;
        case Ending::watchdog:
          rig.shared.watchdog->store(true);
          (void)rig.tx->send(unit(wire::KIND_DELTA, 2));
          break;
        case Ending::watchdog_woken:
          rig.shared.watchdog->store(true);
          rig.shared.watchdog_wake->notify_one();
          break;
        case Ending::write_failure:
          rig.lane.s->fail_writes = true;
          (void)rig.tx->send(unit(wire::KIND_DELTA, 2));
          break;
      }
      auto ended = co_await rt::timeout(10s, std::move(*rig.running));
      if (!ended || !*ended) {
        ADD_FAILURE() << "the loop did not finish";
        co_return;
      }
      auto& end = *ended;
      Lane writer = rig.lane;
      const rt::Instant closing = rt::now();
      const Outcome out = co_await finish_primary(writer, *end, std::nullopt, *rig.stop);
      EXPECT_EQ(rt::now() - closing, c.close_took);
      EXPECT_TRUE(rig.stop->is_set());
      EXPECT_EQ(rig.lane.s->shutdowns, 1);
      EXPECT_EQ(out.has_value(), !c.error.has_value());
      if (!out && c.error) EXPECT_EQ(out.error(), *c.error);
    }(c));
    if (c.line) {
      EXPECT_EQ(logged.count(c.line), 1u);
      EXPECT_TRUE(logged.has(c.line, c.ending == Ending::watchdog ? "emitted=2" : "emitted=1"))
          << "the units written are reported";
    }
    const bool watchdog = c.ending == Ending::watchdog || c.ending == Ending::watchdog_woken;
    EXPECT_EQ(logged.count("B3 zero-copy(mac) pump reaped — client ACKs stalled (watchdog)"), watchdog ? 1u : 0u);
  }
}

TEST(PrimaryLoop, TheChromaWritersJoinDecidesACleanClose) {
  struct Case {
    bool closed;
    bool cancelled;
    std::optional<std::string> error;
  };
  const Case cases[] = {{true, false, std::nullopt},
                        {false, false, std::string(kChromaNotClosed)},
                        {true, true, std::string(kChromaAbnormal) + "task was cancelled"}};
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Lane writer;
      Stop stop;
      rt::JoinHandle<bool> chroma = rt::spawn([](bool closed) -> rt::Task<bool> {
        co_await rt::sleep(10ms);
        co_return closed;
      }(c.closed));
      if (c.cancelled) chroma.abort();
      const LoopEnd ended;
      auto finishing = finish_primary(writer, ended, std::move(chroma), stop);
      const Outcome out = co_await std::move(finishing);
      EXPECT_EQ(out.has_value(), !c.error.has_value());
      if (!out && c.error) EXPECT_EQ(out.error(), *c.error);
    }(c));
  }
}

video_au::BaseAu big_delta(std::uint32_t fid, std::size_t bytes) {
  video_au::BaseAu u = unit(wire::KIND_DELTA, fid);
  const std::vector<std::uint8_t> data(bytes, 7);
  u.data = media_core::frame::SharedBytes::copy_of(data);
  return u;
}

// Over a 2 Mbit/s target (the 96 KiB floor is the budget): a big delta
// engages the gate, which drops units without asking for recovery; the gate
// then either resumes (the viewer acknowledged the backlog) or, on a lossy
// lane without acknowledgement progress for 2 s, writes the backlog off, and
// both drop the unit and ask for recovery.
TEST(PrimaryLoop, TheBudgetGatesVerdictsDropUnitsAndResumeOrWriteOffAsksForRecovery) {
  struct Case {
    const char* name;
    bool lossy;
    std::size_t big;
    const char* line;
    bool recovered;  // passed to the chain at once (the viewer has the key)
  };
  const Case cases[] = {
      {"resume", false, 120'000, "recovery requested", true},
      {"write-off", true, 400'000, "budget gate drain stalled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Logged logged;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Rig rig;
      auto wall = std::make_shared<std::uint64_t>(50'000'000);
      auto hints = std::make_shared<chain_api::ChainHints>();
      hints->target_bitrate.store(2'000'000);
      PrimaryLoopRun<Lane, Stop> run = rig.make();
      run.hooks.wall_us = [wall] { return *wall; };
      rig.shared.ack->ack = lane_gate::AckSnapshot{*wall, 0};
      PrimaryLoop<Lane, Stop> loop(std::move(run),
                                   lane_gate::BudgetGate(250, 98'304, c.lossy, false, hints, [wall] { return *wall; }));
      rt::JoinHandle<LoopEnd> running = rt::spawn(loop.run());
      co_await rig.feed(unit(wire::KIND_KEY, 1));
      co_await rig.feed(big_delta(2, c.big));        // within the budget when it goes
      co_await rig.feed(unit(wire::KIND_DELTA, 3));  // over it: engaged, dropped
      EXPECT_FALSE(loop.synced());
      EXPECT_FALSE(loop.recovery_pending()) << "an engaged gate asks for nothing";
      EXPECT_EQ(rig.recovers, 0);
      if (c.lossy) {
        *wall += 2'100'000;  // no acknowledgement progress for 2.1 s
        co_await rt::sleep(2100ms);
      } else {
        std::lock_guard lock(rig.shared.ack->mu);
        rig.shared.ack->ack.acked_fid = 2;  // the viewer has everything
      }
      co_await rig.feed(unit(wire::KIND_DELTA, 4));
      EXPECT_EQ(rig.recovers, c.recovered ? 1 : 0);
      EXPECT_EQ(loop.recovery_pending(), !c.recovered);
      rig.tx.reset();
      (void)co_await std::move(running);
      EXPECT_EQ(rig.lane.kinds(), "012");
    }(c));
    EXPECT_EQ(logged.count(c.line), 1u);
  }
}

// A data-channel lane that takes write plans; a write under a plan whose
// unit is no longer wanted is retired, as the writer's custody does it.
struct PlannedLane : Lane {
  void prepare_media_write(MediaWritePlan plan) { s_plan = std::move(plan); }
  std::optional<carrier::AbandonReceipt> abandon_inflight() {
    ++abandons;
    return carrier::AbandonReceipt{.framed_bytes = 37};
  }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return std::nullopt; }
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (s_plan && s_plan->still_wanted && !(*s_plan->still_wanted)())
      co_return std::unexpected(carrier::kOwnerRetired.error());
    co_return co_await Lane::write(b);
  }
  std::optional<MediaWritePlan> s_plan;
  int abandons = 0;
};
static_assert(AbandonWrite<PlannedLane>);

// A key handed on a planned write is booked with the reason its hook gives,
// and without a hook with none: a key of unknown cause must not count as a
// recovery key.
TEST(PrimaryLoopPlanned, AHandedKeyIsBookedWithItsHooksReasonOrNone) {
  struct Case {
    std::optional<std::uint8_t> hook;
    std::uint8_t booked;
  };
  for (const Case c : {Case{std::nullopt, feedback::kNoKeyReason}, Case{4, 4}, Case{2, 2}}) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([c]() -> rt::Task<void> {
      PlannedLane lane;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      LoopShared shared;
      LoopHooks hooks{.plan_and_owner = [](const video_au::BaseAu&, rt::Instant now) {
        return std::pair{MediaWritePlan{nullptr, nullptr, now + 15s}, std::uint64_t{5}};
      }};
      if (c.hook) hooks.take_key_reason = [r = *c.hook] { return r; };
      PrimaryLoop<PlannedLane, Stop> loop({.writer = &lane,
                                           .units = std::move(rx),
                                           .lane = {0, 3, std::nullopt},
                                           .stop = std::make_shared<Stop>(),
                                           .shared = shared,
                                           .hooks = std::move(hooks),
                                           .planned = true},
                                          Rig::open_gate());
      rt::JoinHandle<LoopEnd> running = rt::spawn(loop.run());
      (void)tx.send(unit(wire::KIND_KEY, 1));
      co_await settle();
      { auto drop = std::move(tx); }
      (void)co_await std::move(running);
      EXPECT_EQ(shared.ledger->lock().ledger.key_reason(), c.booked) << int(c.hook.value_or(255));
    }());
  }
}

TEST(PrimaryLoopPlanned, RetiredWritesOwnerChangesAndDeclinedNotesEachResyncTheLane) {
  const Logged logged;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlannedLane lane;
    auto stop = std::make_shared<Stop>();
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    std::uint64_t owner = 5;
    bool wanted = true;
    bool accept = true;
    std::vector<std::uint32_t> noted;
    std::vector<std::string> forced;
    int recovers = 0;
    LoopShared shared;
    shared.ack->ack.acked_fid = 100;  // the viewer is never behind a key here
    LoopHooks hooks{
        .request_recover = [&recovers] { ++recovers; },
        .force_key = [&forced](std::string_view why) { forced.emplace_back(why); },
        .plan_and_owner =
            [&owner, &wanted](const video_au::BaseAu&, rt::Instant now) {
              const bool w = wanted;
              return std::pair{
                  MediaWritePlan{nullptr, std::make_shared<const std::function<bool()>>([w] { return w; }), now + 15s},
                  owner};
            },
        .service_note =
            [&noted, &accept](std::uint32_t fid, std::uint64_t, std::uint64_t, rt::Instant,
                              const std::function<bool()>&) {
              noted.push_back(fid);
              return accept;
            }};
    PrimaryLoop<PlannedLane, Stop> loop({.writer = &lane,
                                         .units = std::move(rx),
                                         .lane = {0, 3, std::nullopt},
                                         .stop = stop,
                                         .shared = shared,
                                         .hooks = std::move(hooks),
                                         .planned = true},
                                        Rig::open_gate());
    rt::JoinHandle<LoopEnd> running = rt::spawn(loop.run());
    auto feed = [&tx](video_au::BaseAu u) -> rt::Task<void> {
      (void)tx.send(std::move(u));
      co_await rt::sleep(1ms);
    };
    co_await feed(unit(wire::KIND_KEY, 1));    // INIT (owner 5), key
    co_await feed(unit(wire::KIND_DELTA, 2));  // delta
    owner = 6;
    co_await feed(unit(wire::KIND_DELTA, 3));  // a delta of a new owner: dropped, a key asked
    EXPECT_EQ(forced, std::vector<std::string>{std::string(kSourceChangeReason)});
    co_await feed(unit(wire::KIND_KEY, 4));  // the new owner's key: a new INIT
    wanted = false;
    co_await feed(unit(wire::KIND_DELTA, 5));  // retired before its write began: resync
    EXPECT_FALSE(loop.synced());
    EXPECT_EQ(lane.abandons, 0) << "a unit no longer wanted is never started, so nothing is abandoned";
    wanted = true;
    co_await feed(unit(wire::KIND_DELTA, 6));  // not synced: dropped, without a note
    accept = false;
    co_await feed(unit(wire::KIND_KEY, 7));  // declined by the service: dropped
    accept = true;
    co_await feed(unit(wire::KIND_RKEY, 8));  // a recovery key resumes the lane
    co_await feed(unit(wire::KIND_DELTA, 9));
    owner = 7;
    wanted = false;
    co_await feed(unit(wire::KIND_KEY, 10));  // a new owner's INIT and key, retired before the write
    wanted = true;
    co_await feed(unit(wire::KIND_KEY, 11));  // the same format again: announced again all the same
    stop->trigger();
    (void)co_await std::move(running);
    EXPECT_EQ(noted, (std::vector<std::uint32_t>{1, 2, 4, 5, 7, 8, 9, 10, 11}));
    // Seed-less start: INIT+key, delta, INIT+key of the new owner, recovery
    // key, delta, then (after the retired batch) INIT+key.
    EXPECT_EQ(lane.kinds(), "012014201");
    EXPECT_EQ(lane.init(2)["sourceOwner"], "7");
    EXPECT_EQ(lane.abandons, 0);
    EXPECT_EQ(lane.init(0)["sourceOwner"], "5");
    EXPECT_EQ(lane.init(1)["sourceOwner"], "6");
    EXPECT_GE(recovers, 1);
  }());
  EXPECT_EQ(logged.count("Reference DC handoff retired; awaiting recovery key"), 2u);
}

TEST(PrimaryLoop, TheWriteCadenceIsReportedAtMostOnceEvery5sOfWriting) {
  const Logged logged;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LoopRig rig;
    rig.start();
    (void)rig.tx->send(unit(wire::KIND_KEY, 1));
    co_await rt::sleep(1s);
    for (std::uint32_t fid = 2; fid <= 11; ++fid) {  // one unit a second for 10 s
      (void)rig.tx->send(unit(wire::KIND_DELTA, fid));
      co_await rt::sleep(1s);
    }
    co_await rt::sleep(20s);  // nothing written: nothing reported
    co_await rig.end();
  }());
  EXPECT_EQ(logged.count("B3 zero-copy(mac) pump write cadence (gap avg/max)"), 2u);
  EXPECT_TRUE(logged.has("B3 zero-copy(mac) pump write cadence", "1000/1000")) << "gaps of a second between writes";
}

}  // namespace
}  // namespace tavric_host::lane_pump::dc_primary
