/*
 * Exercises switch derivation as a plain function, single forwarder runs over an in-memory
 * carrier, and a media loop that starts one forwarder per stream through a factory. The single
 * runs pass a recording lane body, then compare what that lane was given with what the feedback
 * book was told. The media loop tests share one path: a helper wires source, forwarder set and
 * loop, a factory turns each start into forwarder inputs, and the test plays the viewer by reading
 * the opened lanes. Environment variables, the capacity probe switch and the stream registry are
 * process state, so tests that set them hold or reset them within their own scope.
 */
#include "host/lanes/forwarder/secondary_forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/testing/secondary_rig.h"
#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/stream_supervisor/media_loop.h"
#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/media/carrier/testing/lane_messages.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

// What a stream's forwarder settles with its session: the lane switches the
// carrier and the environment give it, the capacity lane and probing facts it
// tells the session's book, a failed stream published to the workspace, and
// the media loop running one forwarder for each subscribed stream.
namespace tavric_host::forwarder {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using carrier::testing::MemoryCarrierOptions;
using carrier::testing::MemoryUniWriter;
using platform::env::ScopedVar;
using stream_supervisor::testing::FakeAuSource;
using testing::inputs_for;
using testing::LaneSaw;
using testing::SecondaryForwarderTest;
using testing::TestLane;
using testing::TestPump;
using testing::text_of;

// The environment a case sets, each variable for the case's length.
using Env = std::vector<std::pair<const char*, const char*>>;
// The variables stay set for as long as the returned vector lives, so a caller must bind it to a
// name; a discarded result would undo them before the code under test reads them.
std::vector<std::unique_ptr<ScopedVar>> set_env(const Env& env) {
  std::vector<std::unique_ptr<ScopedVar>> vars;
  vars.reserve(env.size());
  for (const auto& [name, value] : env) vars.push_back(std::make_unique<ScopedVar>(name, std::string(value)));
  return vars;
}

// Each row compares the switches it expects on and also those it leaves out, so a switch that
// comes on by mistake fails the row too. The text match is exact in both directions: "false" is
// not "0", so partial mode stays on, and "true" is not "1", so a probe stays off.
TEST(DeriveSwitches, EachSwitchIsOnOnlyForItsExactText) {
  // The switches a case expects on; the others are off.
  struct On {
    bool lossy = false, frame_streams = false, frame_probe = false, dc_probe = false, single_mixed = false,
         single_diag = false;
  };
  struct Case {
    const char* name;
    CarrierKind kind;
    CarrierFacts facts;
    Env env;
    On on;
  };
  using enum CarrierKind;
  // The data-channel probe needs this carrier fact and its variable together; two rows below take
  // one of the pair away and expect the probe off.
  const CarrierFacts dc_probe_lane{.dc_partial_probe_lane = true};
  const CarrierFacts latched_frames{.frame_streams = true, .multistream_latched = true};
  // An unset latch does not compare equal to an optional holding true, so frame_probe stays off
  // here even with its variable at 1, while frame_streams and lossy_units still follow the
  // carrier.
  const CarrierFacts forced_frames{.frame_streams = true, .multistream_latched = std::nullopt};
  // A latch of false rules out the frame probe; the single-stream fact is what makes
  // derive_switches read the mixed and diagnostic variables at all.
  const CarrierFacts single{.single_stream_probe_lane = true, .multistream_latched = false};
  const Env dc_probe{{"TAVRIC_DC_CAPACITY_PROBE", "1"}};
  const Env frame_probe{{"TAVRIC_WT_FRAME_CAPACITY_PROBE", "1"}};
  const Env single_mixed{{"TAVRIC_WT_SINGLE_MIXED_CAPACITY", "1"}};
  const std::vector<Case> cases = {
      {"dc defaults", DataChannel, {}, {}, {.lossy = true}},
      {"dc partial off", DataChannel, {}, {{"TAVRIC_RTC_PARTIAL", "0"}}, {}},
      {"dc partial false is still on", DataChannel, {}, {{"TAVRIC_RTC_PARTIAL", "false"}}, {.lossy = true}},
      {"dc probe needs 1", DataChannel, dc_probe_lane, {{"TAVRIC_DC_CAPACITY_PROBE", "true"}}, {.lossy = true}},
      {"dc probe on", DataChannel, dc_probe_lane, dc_probe, {.lossy = true, .dc_probe = true}},
      {"dc probe needs the carrier's lane", DataChannel, {}, dc_probe, {.lossy = true}},
      {"wt latched frame probe",
       WebTransport,
       latched_frames,
       frame_probe,
       {.lossy = true, .frame_streams = true, .frame_probe = true}},
      {"wt forced frames never probe",
       WebTransport,
       forced_frames,
       frame_probe,
       {.lossy = true, .frame_streams = true}},
      {"wt dc switch ignored", WebTransport, {}, dc_probe, {}},
      {"wt single lane",
       WebTransport,
       single,
       {{"TAVRIC_WT_SINGLE_MIXED_CAPACITY", "1"}, {"TAVRIC_WT_PROBE_DIAG", "1"}},
       {.single_mixed = true, .single_diag = true}},
      {"wt not single: no mixed", WebTransport, {}, single_mixed, {}},
  };
  // single_diagnostic is also on when this process switch is on. Holding it off for the table
  // means the "wt single lane" row can get its diagnostic flag from TAVRIC_WT_PROBE_DIAG alone.
  platform::env::Switch<bool>::ScopedOverride probe_off(wt_probe_diag::PROBE_SWITCHES.capacity_probe, false);
  for (const Case& c : cases) {
    // Must outlive the derive call below, which reads the environment each time it runs; the
    // variables are undone at the end of the iteration, before the next row sets its own.
    const auto vars = set_env(c.env);
    const Derived d = derive_switches(c.kind, c.facts);
    EXPECT_EQ(d.switches.lossy_units, c.on.lossy) << c.name;
    EXPECT_EQ(d.switches.frame_streams, c.on.frame_streams) << c.name;
    EXPECT_EQ(d.switches.frame_probe, c.on.frame_probe) << c.name;
    EXPECT_EQ(d.switches.dc_probe, c.on.dc_probe) << c.name;
    // This one follows the carrier kind and no variable, so it is checked against the row's kind
    // instead of an expected field.
    EXPECT_EQ(d.switches.data_channel, c.kind == CarrierKind::DataChannel) << c.name;
    // derive_switches does not touch this flag for either kind, so it keeps its default.
    EXPECT_FALSE(d.switches.frame_key_flag) << c.name;
    EXPECT_EQ(d.single_mixed, c.on.single_mixed) << c.name;
    EXPECT_EQ(d.single_diagnostic, c.on.single_diag) << c.name;
  }
  // The process switch makes every single-stream probe lane a diagnostic one.
  platform::env::Switch<bool>::ScopedOverride probe_on(wt_probe_diag::PROBE_SWITCHES.capacity_probe, true);
  // No row's variables are in force any more, so the switch override is the reason for the
  // diagnostic flag. The override is declared after the loop because an earlier one would turn the
  // flag on in the table's single-lane row for the wrong reason.
  EXPECT_TRUE(derive_switches(CarrierKind::WebTransport, single).single_diagnostic);
}

// The forwarder hands its lane a capacity book when the stream id is 0, some probe is derived and
// a feedback book is given. The rows vary the first two: with the same probing carrier, stream 0
// registers and stream 1 does not.
TEST_F(SecondaryForwarderTest, OnlyStreamZeroRegistersItsCapacityLane) {
  struct Case {
    const char* name;
    CarrierKind kind;
    std::uint32_t sid;
    MemoryCarrierOptions options;
    Env env;
    bool want_capacity;
  };
  using enum CarrierKind;
  const MemoryCarrierOptions wt_single{.wt_single_stream_probe_lane = true};
  const MemoryCarrierOptions dc_probe_lane{.dc_partial_probe_lane = true};
  const Env dc_probe{{"TAVRIC_DC_CAPACITY_PROBE", "1"}};
  const std::vector<Case> cases = {
      {"wt primary single-stream lane", WebTransport, 0, wt_single, {}, true},
      {"wt secondary single-stream lane", WebTransport, 1, wt_single, {}, false},
      {"dc primary probe lane", DataChannel, 0, dc_probe_lane, dc_probe, true},
      {"dc secondary probe lane", DataChannel, 1, dc_probe_lane, dc_probe, false},
      {"wt primary without probing", WebTransport, 0, {}, {}, false},
  };
  // On for every row, including the last one, which still expects no capacity: its carrier options
  // ask for no single-stream probe lane, and derive_switches consults the process switch only on
  // such a lane.
  platform::env::Switch<bool>::ScopedOverride probe_on(wt_probe_diag::PROBE_SWITCHES.capacity_probe, true);
  for (const Case& c : cases) {
    const auto vars = set_env(c.env);
    // A fresh runtime per row, so tasks and virtual time from one case cannot carry over into the
    // next.
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The lambda is a coroutine and captures nothing. Parameters live in the coroutine frame,
    // whereas captures live in the closure object; the row passed by reference outlives the
    // blocking call.
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto carrier = std::make_shared<const MemoryCarrier>(c.options);
      auto book = feedback::SessionFeedback::create();
      std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
      auto in = inputs_for(carrier, c.sid, senders, book);
      // The forwarder takes the lane body by value and so runs a copy. The record is behind a
      // shared pointer, which lets the test read afterwards what that copy saw.
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, true};
      const TestPump pump;
      // The carrier kind is a template argument, so the row's runtime value has to pick between
      // two instantiations.
      Result r = c.kind == CarrierKind::DataChannel
                     ? co_await run_secondary_forwarder_with_gate<CarrierKind::DataChannel>(std::move(in), lane, pump)
                     : co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
      EXPECT_EQ(text_of(r), "ok") << c.name;
      // Traced for "dc primary probe lane": variable "1" and the carrier's fact give dc_probe,
      // probe() is then true, and with stream id 0 the lane gets the book. For stream 1 the id
      // test fails first.
      EXPECT_EQ(lane.saw->capacity, c.want_capacity) << c.name;
      // The same branch that gives the lane its book also marks the capacity as base-only, so the
      // two expectations have to agree in every row.
      EXPECT_EQ(book->capabilities().wt_capacity_base_only(), c.want_capacity) << c.name;
      // The hold is created only when the inputs carry a chroma delivery.
      EXPECT_FALSE(lane.saw->hold) << c.name;
      // A data-channel lane binds its chunk repair; a WebTransport lane has none.
      EXPECT_EQ(carrier->repair_bindings(), c.kind == CarrierKind::DataChannel ? 1u : 0u) << c.name;
    }(c));
  }
}

// This write to the book depends on frame streams being on with the frame probe off, not on the
// stream id or on a registered capacity lane.
TEST_F(SecondaryForwarderTest, ForcedFrameStreamsWithoutTheProbeTellTheBookFrameProbingIsImpossible) {
  rt_.block_on([]() -> rt::Task<void> {
    // The forwarder reads this carrier answer as frame_streams, and derive_switches copies it into
    // lossy_units as well, which is why both are expected on below.
    auto carrier = std::make_shared<const MemoryCarrier>(MemoryCarrierOptions{.key_write_abandons_older_units = true});
    auto book = feedback::SessionFeedback::create();
    // Starting from true is what gives the last check its meaning: the false found there must have
    // been written by the forwarder.
    book->probe_topology().set_wt_frame_probe_capable(true);
    std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
    TestLane lane{std::make_shared<LaneSaw>(), Result{}, true};
    const TestPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(
        inputs_for(carrier, 0, senders, book), lane, pump);
    EXPECT_EQ(text_of(r), "ok");
    EXPECT_TRUE(lane.saw->switches.frame_streams);
    EXPECT_TRUE(lane.saw->switches.lossy_units);
    EXPECT_FALSE(lane.saw->switches.frame_probe);
    EXPECT_FALSE(book->capabilities().wt_frame_probe_capable());
  }());
}

// Without a generation the function returns before it asks the stream registry, so no row for
// stream 3 is needed here.
TEST_F(SecondaryForwarderTest, AFailedStreamWithoutAGenerationIsNotPublished) {
  workspace_gen::WorkspaceGeneration workspace;
  publish_secondary_failed(workspace, 3, std::nullopt, "its capture chain ended");
  EXPECT_EQ(log_->count("secondary stream marked Failed"), 0u);
}

// A secondary stream marked failed moves the workspace generation, so every
// viewer's control writer resends the workspace without the stream; a stale
// generation or an already failed stream moves nothing.
TEST_F(SecondaryForwarderTest, AFailedStreamIsPublishedToTheWorkspace) {
  namespace sm = stream_mgr;
  // The registry is reached through free functions and outlives a test, so it is cleared before
  // the row goes in and again at the end.
  sm::testing::reset();
  // The row is stream 3 at confirmation generation 4, the pair that the calls below must match for
  // the mark to take.
  sm::testing::insert_row({sm::SourceSel::display(2), sm::StreamOwner{1, 1}, std::nullopt, "Display 2",
                           sm::StreamState::active(), 0, sm::StreamId(3), 4});
  workspace_gen::WorkspaceGeneration workspace;
  const std::uint64_t before = workspace.current();
  publish_secondary_failed(workspace, 3, 5, "its capture chain ended");  // another generation's stream
  // Generation 5 does not match the row's 4, so marking fails and the function returns before it
  // logs or publishes.
  EXPECT_EQ(workspace.current(), before);
  publish_secondary_failed(workspace, 3, 4, "its capture chain ended");
  EXPECT_EQ(sm::get(sm::StreamId(3))->state, sm::StreamState::failed("its capture chain ended"));
  EXPECT_EQ(log_->count("secondary stream marked Failed"), 1u);
  // One successful mark publishes once. The repeat below finds the stream already failed, so the
  // generation stays at before + 1.
  EXPECT_EQ(workspace.current(), before + 1);
  publish_secondary_failed(workspace, 3, 4, "its capture chain ended");
  EXPECT_EQ(workspace.current(), before + 1);
  sm::testing::reset();
}

// A session's media loop with streams 0 and 1 subscribed, each stream's
// forwarder started by the factory. The desired list's sender is kept here:
// dropping it is the viewer leaving.
struct TwoStreamLoop {
  // Kept so that a test can feed units to the running streams, or close one by dropping its
  // sender.
  std::shared_ptr<FakeAuSource> source;
  rt::watch::Sender<DesiredSubs> desired;
  // Carries the revision of the desired list that the loop has applied; it starts at 0, so reading
  // 1 shows that the list sent at the start took effect.
  rt::watch::Receiver<std::uint64_t> applied;
  rt::JoinHandle<Result> loop;
};

// Wires the session in dependency order and starts the loop with both streams already desired. The
// loop runs as its own task, so the caller must let it progress by awaiting something, such as the
// next opened lane.
TwoStreamLoop start_two_streams(std::shared_ptr<feedback::SessionFeedback> book,
                                std::shared_ptr<ForwarderFactory> factory) {
  auto source = std::make_shared<FakeAuSource>();
  // Stream ids 0 and 1 are set up before the loop starts, since the loop will subscribe to both as
  // soon as it reads the desired list.
  source->streams = {{0, {}}, {1, {}}};
  auto set = std::make_unique<ForwarderSet>(source, std::move(book), std::move(factory));
  // The completions and the reaper must be taken while this function still owns the set; the next
  // steps move it into the consequences object, and using it afterwards would dereference a null
  // pointer.
  MediaLoopInputs in{.done = *set->take_completions(), .reaper = set->reaper()};
  // Starts with an empty list. The real one, streams 0 and 1 at revision 1, is sent before the
  // loop is spawned.
  auto [desired_tx, desired_rx] = rt::watch::channel<DesiredSubs>(DesiredSubs{});
  auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
  auto consequences = std::make_unique<ReferenceMediaConsequences>(
      std::move(set), [](std::uint32_t, std::string_view, std::uint32_t) {}, std::move(desired_rx),
      std::move(applied_tx));
  (void)desired_tx.send(DesiredSubs{{0, 1}, 1});
  auto loop = rt::spawn(run_media_loop(std::move(consequences), std::move(in)));
  return TwoStreamLoop{std::move(source), std::move(desired_tx), std::move(applied_rx), std::move(loop)};
}

// The secondary forwarder's inputs over `carrier` for a stream the forwarder
// set started: its identity, base units, stop signal, ledger and gate.
SecondaryInputs<MemoryCarrier> inputs_from(std::shared_ptr<const MemoryCarrier> carrier, ForwarderStart& start) {
  // Fields not named keep their defaults: no chroma, so one lane per stream, no feedback book, an
  // expected source generation of 0 (any), and no start-up reply. Each factory adds what its test
  // needs. The base receiver is moved out of the subscription, whose other fields remain readable.
  return SecondaryInputs<MemoryCarrier>{.carrier = std::move(carrier),
                                        .ident = start.ident,
                                        .base = std::move(start.subscription->base),
                                        .stop = start.stop,
                                        .ledger = start.ledger,
                                        .gate = start.gate};
}

// The forwarder set's factory for the media loop: every stream runs the
// secondary forwarder over the session's in-memory carrier.
class CarrierFactory final : public ForwarderFactory {
 public:
  explicit CarrierFactory(std::shared_ptr<const MemoryCarrier> c) : carrier_(std::move(c)) {}
  // Not a coroutine itself: it builds the inputs at the call and returns the forwarder's task,
  // which owns them by value, so nothing in the task refers to the local start.
  rt::Task<Result> start(ForwarderStart start) override {
    auto in = inputs_from(carrier_, start);
    // Still valid after inputs_from, which moved only the base receiver out of the subscription.
    in.expected_source_gen = start.subscription->source_gen;
    // Handed over so that the forwarder can answer the start-up reply once its base lane is open,
    // or with the error if it does not open.
    in.opened = std::move(start.opened);
    return run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), TestLane{}, TestPump{});
  }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
};

// Covers the whole life of a session: both lanes open, a unit reaches the secondary lane, then the
// end of the primary chain ends everything.
TEST_F(SecondaryForwarderTest, TheMediaLoopSubscribedToTwoStreamsOpensTwoBaseLanesAndEndsOnce) {
  rt_.block_on([](SecondaryForwarderTest* t) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    auto session = start_two_streams(feedback::SessionFeedback::create(), std::make_shared<CarrierFactory>(carrier));
    auto& source = session.source;
    // The viewer's side: two base lanes, each starting with its stream's start message.
    std::vector<std::uint32_t> sids;
    // Keeps stream 1's reader beyond the loop iteration that finds it, as the lane itself is local
    // to that iteration.
    std::optional<carrier::testing::MemoryUniReader> second;
    for (int i = 0; i < 2; ++i) {
      auto lane = co_await carrier->next_opened();
      if (!lane) break;
      // Without chroma inputs the forwarder opens no enhancement lane, so both lanes must have the
      // base priority.
      EXPECT_EQ(lane->lane, LanePriority::Video);
      auto first = co_await lane->reader.read_exact(6);
      // The sixth byte of the start message holds the stream id. The read result is tested first,
      // so a failed read is reported instead of dereferenced.
      EXPECT_TRUE(first && (*first)[5] == lane->ident.sid);
      sids.push_back(lane->ident.sid);
      if (lane->ident.sid == 1) second.emplace(lane->reader);
    }
    // The two forwarders are separate tasks, so the test accepts their lanes in either order.
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(sids, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(*session.applied.borrow(), 1u);
    // A unit of stream 1 reaches its lane.
    video_au::BaseAu unit;
    // The frame id is the mark to look for: the test lane writes it as the sixth byte of its
    // message, where 9 is expected below.
    unit.fid = 9;
    (void)source->senders[1].send(unit);
    // If stream 1's lane never opened, the id check above has already failed; skipping here avoids
    // using an empty reader.
    if (second) {
      auto got = co_await second->read_exact(6);
      EXPECT_TRUE(got && (*got)[0] == 2 && (*got)[5] == 9);
    }
    // The primary chain closes: its lane ends cleanly, the loop ends with
    // one outcome and stops stream 1.
    source->senders.erase(source->senders.begin());
    auto result = co_await session.loop;
    // Two layers: the outer value says the spawned task was joined, the inner one that the media
    // loop itself ended without error.
    EXPECT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(t->log_->count("session media ended"), 1u);
    for (const std::string& line : t->log_->lines()) {
      if (line.starts_with("session media ended")) {
        // The outcome must name the primary's closed source, which tells this end apart from one
        // caused by stream 1 or by the viewer leaving.
        EXPECT_NE(line.find("Primary(SourceClosed)"), std::string::npos) << line;
      }
    }
    // Counted after the end, so this also shows that no lane was opened again while the session
    // shut down.
    EXPECT_EQ(carrier->opened_count(), 2u);
  }(this));
}

// The same session with the stream forwarder lane loop on every lane.
class LaneLoopFactory final : public ForwarderFactory {
 public:
  explicit LaneLoopFactory(std::shared_ptr<const MemoryCarrier> c) : carrier_(std::move(c)) {}
  rt::Task<Result> start(ForwarderStart start) override {
    auto in = inputs_from(carrier_, start);
    // The inputs carry no feedback book here, so the body is given ports with a fake ledger, a new
    // one at each call.
    LaneLoopBody<MemoryUniWriter> body{.ports = [](const wire::StreamIdent&) {
      return LanePorts{.ledger = std::make_shared<lane_queue::testing::FakeLedger>()};
    }};
    return run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), body, TestPump{});
  }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
};

// The same with the lane body's default ports: the session's own book.
class BookLaneFactory final : public ForwarderFactory {
 public:
  BookLaneFactory(std::shared_ptr<const MemoryCarrier> c, std::shared_ptr<feedback::SessionFeedback> book)
      : carrier_(std::move(c)), book_(std::move(book)) {}
  rt::Task<Result> start(ForwarderStart start) override {
    auto in = inputs_from(carrier_, start);
    // Sets the book the default ports work on. It has to be the same book the test queries, or the
    // ledgers it reads would stay empty.
    in.feedback = book_;
    return run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), LaneLoopBody<MemoryUniWriter>{},
                                                                        TestPump{});
  }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
  std::shared_ptr<feedback::SessionFeedback> book_;
};

using carrier::testing::read_message;

// Each lane's stream is sent a key (frame 10 + its stream id); the lane
// must start with its INIT, then that key.
rt::Task<void> expect_init_then_key(FakeAuSource& source, std::vector<carrier::testing::OpenedLane>& lanes) {
  // Takes both arguments by reference into a coroutine, so a caller must await it while they are
  // alive. Opening order does not matter, because the sender is looked up by each lane's own
  // stream id.
  for (auto& lane : lanes) {
    const std::uint32_t sid = lane.ident.sid;
    (void)source.senders[sid].send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 10 + sid, 2000));
    auto init = co_await read_message(lane.reader);
    auto key = co_await read_message(lane.reader);
    // A key arriving ahead of INIT fails here, since messages are read in the order they were
    // written. For stream 1 the key that follows must carry frame 11, so a unit sent down the
    // wrong lane shows too.
    EXPECT_TRUE(init && init->first == wire::KIND_INIT) << sid;
    EXPECT_TRUE(key && key->first == wire::KIND_KEY && key->second == 10 + sid) << sid;
  }
}

// The viewer's side of a two-stream session: the base lanes as they open
// (`on_open` sees each as it comes), then a key on each, which each lane
// must start with after its INIT.
rt::Task<std::vector<carrier::testing::OpenedLane>> open_two_lanes_with_keys(
    const MemoryCarrier& carrier, FakeAuSource& source,
    const std::function<void(const carrier::testing::OpenedLane&)>& on_open = nullptr) {
  std::vector<carrier::testing::OpenedLane> lanes;
  for (int i = 0; i < 2; ++i) {
    auto lane = co_await carrier.next_opened();
    // Stops early when the carrier yields no further lane; the size check below then reports the
    // shortfall.
    if (!lane) break;
    // Runs before the lane is moved into the vector and before a key is sent, so a callback sees
    // the lanes in the same order as the returned vector.
    if (on_open) on_open(*lane);
    lanes.push_back(std::move(*lane));
  }
  EXPECT_EQ(lanes.size(), 2u);
  co_await expect_init_then_key(source, lanes);
  co_return lanes;
}

TEST_F(SecondaryForwarderTest, WithTheLaneLoopEachSubscribedStreamStartsWithItsInitThenAKey) {
  rt_.block_on([](SecondaryForwarderTest* t) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    auto session = start_two_streams(feedback::SessionFeedback::create(), std::make_shared<LaneLoopFactory>(carrier));
    auto lanes = co_await open_two_lanes_with_keys(*carrier, *session.source);
    // The viewer leaves: the desired list's sender goes, and the session
    // ends with one outcome after both lanes were closed.
    { auto gone = std::move(session.desired); }
    auto result = co_await session.loop;
    // The join succeeds but the loop's own result is an error: losing the desired list's sender
    // counts as the control lane ending, unlike a primary source that closes, which ends with
    // success.
    EXPECT_TRUE(result.has_value() && !result->has_value() &&
                result->error().text == "control lane ended — the session cannot continue without it");
    EXPECT_EQ(t->log_->count("session media ended"), 1u);
    // The readers were kept through the end of the session, so each can still show that its lane
    // was finished.
    for (auto& lane : lanes) EXPECT_TRUE(lane.reader.finished()) << lane.ident.sid;
  }(this));
}

TEST_F(SecondaryForwarderTest, OnTheSessionBookEachLaneRecordsItsHandedKeyInItsLedger) {
  rt_.block_on([](SecondaryForwarderTest*) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    const auto book = feedback::SessionFeedback::create();
    // The set and the factory share this one book, so the ledgers looked up below are those the
    // lanes write to.
    auto session = start_two_streams(book, std::make_shared<BookLaneFactory>(carrier, book));
    std::vector<feedback::SharedLedger> ledgers;
    // The handles are taken as the lanes open and kept past the end of the session. The callback
    // runs once per lane, so ledgers[i] belongs to lanes[i].
    auto lanes = co_await open_two_lanes_with_keys(*carrier, *session.source, [&](const auto& lane) {
      ledgers.push_back(book->ledger_for(lane.ident.sid, lane.ident.epoch));
    });
    { auto gone = std::move(session.desired); }
    (void)co_await session.loop;
    // Checked after the loop has ended, when the lanes no longer write and the counts are final.
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint32_t sid = lanes[i].ident.sid;
      if (!ledgers[i]) {
        // A fatal assertion macro would not compile here, because it expands to a plain return,
        // which a coroutine does not allow. Recording the failure and moving on also spares the
        // null handle.
        ADD_FAILURE() << "no ledger for stream " << sid;
        continue;
      }
      auto locked = ledgers[i]->lock();
      // The lane sent INIT and one key, and the count is 1, so INIT is not counted as a unit.
      EXPECT_EQ(locked.ledger.handed_units(), 1u) << sid;
      // The ledger holds 2017 bytes for the key, 17 more than the 2000 passed to synthetic_unit.
      EXPECT_EQ(locked.ledger.handed_bytes(), 2000u + 17u) << sid;
      // With no full key recorded, the default value stands in for it, so the comparison can run
      // without reading an empty optional. Expected are frame 10 for stream 0 and 11 for stream 1.
      EXPECT_EQ(locked.ledger.full_key().value_or(feedback::FullKey{}).key_fid, 10 + sid);
      EXPECT_FALSE(locked.ledger.pending()) << sid;
    }
  }(this));
}

}  // namespace
}  // namespace tavric_host::forwarder
