#include "host/lanes/forwarder/secondary_forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/capture/lane_pump/chroma_lane_run.h"
#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/stream_supervisor/media_loop.h"
#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/chroma_resume/demand.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/watch.h"

namespace tavric_host::forwarder {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using carrier::LaneIoError;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using carrier::testing::MemoryCarrierOptions;
using carrier::testing::MemoryUniWriter;
using platform::env::ScopedVar;

std::string text_of(const Result& r) { return r ? "ok" : r.error().text; }

// A memory carrier that refuses enhancement lanes.
class ChromaRefusingCarrier {
 public:
  using UniWriter = MemoryUniWriter;
  using BiWriter = MemoryCarrier::BiWriter;
  using BiReader = MemoryCarrier::BiReader;
  explicit ChromaRefusingCarrier(MemoryCarrier inner) : c_(std::move(inner)) {}
  rt::Task<std::expected<UniWriter, LaneIoError>> open_uni(const wire::StreamIdent& ident, LanePriority lane) const {
    if (lane == LanePriority::VideoEnhancement) {
      return []() -> rt::Task<std::expected<UniWriter, LaneIoError>> {
        co_return std::unexpected(LaneIoError{"stream credit exhausted"});
      }();
    }
    return c_.open_uni(ident, lane);
  }
  rt::Task<std::expected<carrier::BiPair<MemoryCarrier>, LaneIoError>> accept_bi(LanePriority lane) const {
    return c_.accept_bi(lane);
  }
  std::optional<carrier::UnreliableRx> unreliable_rx() const { return c_.unreliable_rx(); }
  void close() const { c_.close(); }
  rt::Task<void> close_joined() const { return c_.close_joined(); }
  rt::Task<void> closed() const { return c_.closed(); }
  void bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& f) const {
    c_.bind_capacity_feedback(f);
  }
  std::expected<void, LaneIoError> configure_dc_chunk_repair(UniWriter& w, const carrier::DcChunkRepair& r) const {
    return c_.configure_dc_chunk_repair(w, r);
  }
  bool dc_partial_probe_lane() const { return c_.dc_partial_probe_lane(); }
  bool wt_single_stream_probe_lane() const { return c_.wt_single_stream_probe_lane(); }
  bool wt_frame_probe_lane() const { return c_.wt_frame_probe_lane(); }
  bool key_write_abandons_older_units() const { return c_.key_write_abandons_older_units(); }
  bool video_lane_lossy() const { return c_.video_lane_lossy(); }
  std::optional<bool> multistream_latched() const { return c_.multistream_latched(); }
  void negotiate_multistream(bool advertised) const { c_.negotiate_multistream(advertised); }
  const MemoryCarrier& inner() const { return c_; }

 private:
  MemoryCarrier c_;
};
static_assert(carrier::MediaCarrier<ChromaRefusingCarrier>);

// What a lane body was started with.
struct LaneSaw {
  int runs = 0;
  LaneSwitches switches;
  bool capacity = false;
  bool hold = false;
  bool stopped = false;  // its stop was set when it ended
};

// A lane that writes a start message and forwards each base unit's frame id
// as one message, until its stop or until its broadcast closes; `end` is
// its result. With `alone`, it ends after its start message.
struct TestLane {
  std::shared_ptr<LaneSaw> saw = std::make_shared<LaneSaw>();
  Result end;
  bool alone = false;
  rt::Task<Result> operator()(SecondaryLane<MemoryUniWriter> lane) const {
    return run(std::move(lane), saw, end, alone);
  }
  static rt::Task<Result> run(SecondaryLane<MemoryUniWriter> lane, std::shared_ptr<LaneSaw> saw, Result end,
                              bool alone) {
    ++saw->runs;
    saw->switches = lane.switches;
    saw->capacity = lane.capacity_feedback != nullptr;
    saw->hold = lane.hold != nullptr;
    const std::vector<std::uint8_t> start = {0, 0, 0, 0, 1, static_cast<std::uint8_t>(lane.ident.sid)};
    (void)co_await lane.writer.write(start);
    while (!alone) {
      auto ev = co_await rt::select_biased(lane.stop->wait(), lane.base.recv());
      if (ev.index() == 0) break;
      auto unit = std::get<1>(std::move(ev));
      if (!unit && unit.error().is_closed()) break;
      if (!unit) continue;
      const std::vector<std::uint8_t> msg = {2, 0, 0, 0, 1, static_cast<std::uint8_t>(unit->fid)};
      (void)co_await lane.writer.write(msg);
    }
    saw->stopped = lane.stop->is_set();
    (void)co_await lane.writer.shutdown();
    co_return end;
  }
};

struct PumpSaw {
  int runs = 0;
  bool stopped = false;
  bool gate_held = false;
};

// A chroma pump that writes one message and runs until its stop.
struct TestPump {
  std::shared_ptr<PumpSaw> saw = std::make_shared<PumpSaw>();
  bool closes = true;
  rt::Task<bool> operator()(ChromaPumpRun<MemoryUniWriter> run) const { return go(std::move(run), saw, closes); }
  static rt::Task<bool> go(ChromaPumpRun<MemoryUniWriter> run, std::shared_ptr<PumpSaw> saw, bool closes) {
    ++saw->runs;
    saw->gate_held = run.gate->enhancement_held();
    const std::vector<std::uint8_t> msg = {2, 0, 0, 0, 1, 44};
    (void)co_await run.writer.write(msg);
    co_await run.stop->wait();
    saw->stopped = true;
    (void)co_await run.writer.inner().shutdown();
    co_return closes;
  }
};

ChromaDelivery chroma_of(std::vector<rt::broadcast::Sender<video_au::ChromaAu>>& keep) {
  auto [tx, rx] = rt::broadcast::channel<video_au::ChromaAu>(8);
  keep.push_back(std::move(tx));
  return ChromaDelivery{std::move(rx), std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<bool>>(true)};
}

template <typename C>
SecondaryInputs<C> inputs_for(std::shared_ptr<const C> carrier, std::uint32_t sid,
                              std::vector<rt::broadcast::Sender<video_au::BaseAu>>& keep,
                              const std::shared_ptr<feedback::SessionFeedback>& book) {
  auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
  keep.push_back(std::move(tx));
  auto ledger = book->publish_lane(sid, 1);
  return SecondaryInputs<C>{.carrier = std::move(carrier),
                            .ident = wire::StreamIdent{sid, 1, {}},
                            .base = std::move(rx),
                            .stop = StopSignal::create(),
                            .ledger = std::move(ledger),
                            .gate = std::make_shared<ReferenceLaneGate>(),
                            .feedback = book};
}

class SecondaryForwarderTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  rt::Runtime rt_ = rt::Runtime::virtual_time();
};

TEST_F(SecondaryForwarderTest, ABaseLaneThatDoesNotOpenEndsTheForwarderAndAnswersTheReply) {
  rt_.block_on([]() -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    carrier->fail_next_open(LaneIoError{"secondary video requires the multistream wire"});
    std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
    auto in = inputs_for(carrier, 1, senders, feedback::SessionFeedback::create());
    auto [tx, rx] = rt::oneshot::channel<LaneOpened>();
    in.opened.emplace(std::move(tx));
    TestLane lane;
    // Named, not braced in the call: g++ 12 destroys a braced temporary of a
    // co_await expression twice.
    const TestPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
    EXPECT_EQ(text_of(r), "base lane open failed: secondary video requires the multistream wire");
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer.has_value() && !answer->has_value() &&
                answer->error() == "secondary video requires the multistream wire");
    EXPECT_EQ(lane.saw->runs, 0);
  }());
}

TEST_F(SecondaryForwarderTest, AChromaLaneThatDoesNotOpenHoldsTheBaseLaneUntilTheStop) {
  rt_.block_on([]() -> rt::Task<void> {
    auto carrier = std::make_shared<const ChromaRefusingCarrier>(MemoryCarrier{});
    std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
    std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
    auto in = inputs_for(carrier, 0, senders, feedback::SessionFeedback::create());
    in.chroma = chroma_of(chroma);
    auto stop = in.stop;
    auto [tx, rx] = rt::oneshot::channel<LaneOpened>();
    in.opened.emplace(std::move(tx));
    rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
      co_await rt::sleep(3s);
      s->trigger();
    }(stop))
        .detach();
    const rt::Instant start = rt::now();
    const TestLane lane;
    const TestPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::DataChannel>(std::move(in), lane, pump);
    EXPECT_EQ(text_of(r), "chroma lane open failed: stream credit exhausted");
    EXPECT_EQ(rt::now() - start, 3s);  // it waited for its owner's stop
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer.has_value() && !answer->has_value());
    // The base lane was opened and then shut down (its reader sees the end).
    auto opened = co_await carrier->inner().next_opened();
    EXPECT_TRUE(opened.has_value() && opened->reader.finished());
  }());
}

TEST_F(SecondaryForwarderTest, WithAChromaLaneBothHalvesEndAndTheLanesErrorWins) {
  struct Case {
    const char* name;
    Result lane;
    bool lane_alone;  // the lane ends first
    bool pump_closes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both clean", Result{}, true, true, "ok"},
      {"lane fails", fail("sid 0: lane write failed"), true, true, "sid 0: lane write failed"},
      {"chroma fails after a clean lane", Result{}, true, false, std::string(kChromaCloseFailed)},
      {"both fail", fail("sid 0: lane write failed"), true, false, "sid 0: lane write failed"},
      {"owner stops both", Result{}, false, true, "ok"},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto carrier = std::make_shared<const MemoryCarrier>();
      std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
      std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
      auto in = inputs_for(carrier, 0, senders, feedback::SessionFeedback::create());
      in.chroma = chroma_of(chroma);
      auto stop = in.stop;
      if (!c.lane_alone) {
        rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
          co_await rt::sleep(1s);
          s->trigger();
        }(stop))
            .detach();
      }
      TestLane lane{std::make_shared<LaneSaw>(), c.lane, c.lane_alone};
      TestPump pump{std::make_shared<PumpSaw>(), c.pump_closes};
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
      EXPECT_EQ(text_of(r), c.want) << c.name;
      EXPECT_TRUE(stop->is_set()) << c.name;
      EXPECT_EQ(pump.saw->runs, 1) << c.name;
      EXPECT_TRUE(pump.saw->stopped) << c.name;
      EXPECT_TRUE(pump.saw->gate_held) << c.name;  // chroma waits for the base lane's release
      EXPECT_TRUE(lane.saw->hold) << c.name;
      // Two lanes on the carrier, the base lane first.
      auto base = co_await carrier->next_opened();
      auto enhancement = co_await carrier->next_opened();
      EXPECT_TRUE(base && base->lane == LanePriority::Video) << c.name;
      EXPECT_TRUE(enhancement && enhancement->lane == LanePriority::VideoEnhancement) << c.name;
    }(c));
  }
}

// A chroma pump whose first `failing` runs fail on their own (as a unit's
// write that a narrow link did not take in time), each after writing one
// message; the later runs are `TestPump`'s.
struct FailingPump {
  std::shared_ptr<PumpSaw> saw = std::make_shared<PumpSaw>();
  int failing = 1;
  std::shared_ptr<std::vector<rt::Instant>> started = std::make_shared<std::vector<rt::Instant>>();
  rt::Task<bool> operator()(ChromaPumpRun<MemoryUniWriter> run) const {
    started->push_back(rt::now());
    return go(std::move(run), saw, failing);
  }
  static rt::Task<bool> go(ChromaPumpRun<MemoryUniWriter> run, std::shared_ptr<PumpSaw> saw, int failing) {
    if (saw->runs >= failing) co_return co_await TestPump::go(std::move(run), saw, true);
    ++saw->runs;
    const std::vector<std::uint8_t> msg = {2, 0, 0, 0, 1, 45};
    (void)co_await run.writer.write(msg);
    co_return false;
  }
};

TEST_F(SecondaryForwarderTest, AChromaLaneThatFailsOnItsOwnIsOpenedAgainAndTheBaseLaneGoesOn) {
  struct Case {
    const char* name;
    int failing;     // chroma runs that fail before the owner's stop
    int runs;        // chroma runs in all
    int lanes;       // enhancement lanes opened
    bool last_stop;  // the last run ran until the stop
  };
  const std::vector<Case> cases = {
      {"fails once", 1, 2, 2, true},
      {"fails twice", 2, 3, 3, true},
      // Each pause twice the last (6, 12, 24 s): the fourth lane fails at
      // 42 s, and the next would open at 72 s, after the stop.
      {"keeps failing", 100, 4, 4, false},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto carrier = std::make_shared<const MemoryCarrier>();
      std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
      std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
      auto in = inputs_for(carrier, 0, senders, feedback::SessionFeedback::create());
      in.chroma = chroma_of(chroma);
      auto stop = in.stop;
      rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
        co_await rt::sleep(60s);
        s->trigger();
      }(stop))
          .detach();
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, false};
      FailingPump pump{std::make_shared<PumpSaw>(), c.failing};
      const rt::Instant began = rt::now();
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
      // The base lane ran until the owner's stop, and the forwarder ends cleanly.
      EXPECT_GE(rt::now() - began, 60s) << c.name;
      EXPECT_EQ(text_of(r), "ok") << c.name;
      EXPECT_TRUE(lane.saw->stopped) << c.name;
      EXPECT_EQ(pump.saw->runs, c.runs) << c.name;
      EXPECT_EQ(pump.saw->stopped, c.last_stop) << c.name;
      const std::vector<rt::Duration> pauses = {0s, 6s, 18s, 42s};
      for (std::size_t i = 0; i < pump.started->size() && i < pauses.size(); ++i) {
        EXPECT_EQ((*pump.started)[i] - began, pauses[i]) << c.name << " run " << i;
      }
      auto base = co_await carrier->next_opened();
      EXPECT_TRUE(base && base->lane == LanePriority::Video) << c.name;
      for (int i = 0; i < c.lanes; ++i) {
        auto enhancement = co_await rt::timeout_at(rt::now() + 1s, carrier->next_opened());
        const bool opened = enhancement && *enhancement;
        EXPECT_TRUE(opened) << c.name << ": enhancement lane " << i << " was never opened";
        if (!opened) break;
        EXPECT_EQ((*enhancement)->lane, LanePriority::VideoEnhancement) << c.name << " lane " << i;
      }
    }(c));
  }
}

// The capture chain a real chroma lane reads in these tests: it never
// stops and only counts the key requests.
struct ChainFake {
  struct RunGate {
    bool should_stop() const { return false; }
  };
  struct Key {
    void request_chroma_keyframe_for_source(std::uint64_t /*gen*/) { ++requests; }
    chroma_resume::ChromaDemand& chroma_demand() { return demand; }
    int requests = 0;
    chroma_resume::ChromaDemand demand;
  };
  std::uint32_t sid() const { return 0; }
  std::uint64_t generation() const { return 1; }
  const RunGate& run_gate() const { return gate; }
  Key& chroma_key() { return key; }
  RunGate gate;
  Key key;
};

// The stream's real chroma lane as the forwarder's chroma pump.
struct RealChromaPump {
  std::shared_ptr<ChainFake> chain = std::make_shared<ChainFake>();
  rt::Task<bool> operator()(ChromaPumpRun<MemoryUniWriter> run) const {
    namespace cl = lane_pump::chroma_lane;
    cl::ChromaLaneRun<WtChromaObserved<MemoryUniWriter>, ChainFake, LaneGate, StopSignal, video_au::ChromaAu> lane{
        .ident = run.ident,
        .writer = std::move(run.writer),
        .mixed = std::nullopt,
        .units = std::move(run.chroma),
        .live = std::move(run.live),
        .permit = std::move(run.permit),
        .failure = std::move(run.failure),
        .stop = std::move(run.stop),
        .gate = std::move(run.gate),
        .recovery = nullptr,
        .chain = chain,
        .offers = {}};
    return cl::run_b3_zerocopy_chroma_mac(std::move(lane));
  }
};

// A base lane that releases the enhancement layer at once, then runs as `TestLane`.
struct ReleasingLane {
  std::shared_ptr<LaneSaw> saw = std::make_shared<LaneSaw>();
  rt::Task<Result> operator()(SecondaryLane<MemoryUniWriter> lane) const {
    if (lane.hold) lane.hold->release();
    return TestLane::run(std::move(lane), saw, Result{}, false);
  }
};

// Under a link that narrowed, the chroma lane's INIT and key were taken into
// its stream but not yet read by the viewer when the next unit's write ran
// out of time. The lane is given up with its stream reset: what it still
// held is dropped there, never delivered late behind the base lane, and the
// base lane goes on.
TEST_F(SecondaryForwarderTest, AChromaLaneGivenUpIsResetSoWhatItStillHeldNeverArrives) {
  rt_.block_on([]() -> rt::Task<void> {
    // Room for the INIT and the key, not for the delta after them.
    auto carrier = std::make_shared<const MemoryCarrier>(MemoryCarrierOptions{.uni_capacity = 4096});
    std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
    std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
    auto in = inputs_for(carrier, 0, senders, feedback::SessionFeedback::create());
    in.chroma = chroma_of(chroma);
    auto stop = in.stop;
    rt::spawn([](std::shared_ptr<StopSignal> s, rt::broadcast::Sender<video_au::ChromaAu>* units) -> rt::Task<void> {
      const std::vector<std::uint8_t> data(3000, 9);
      for (std::uint8_t kind : {wire::KIND_KEY, wire::KIND_DELTA}) {
        co_await rt::sleep(10ms);
        (void)units->send(
            video_au::ChromaAu{kind, 7, media_core::frame::SharedBytes::copy_of(data), "avc1.640033", 64, 64});
      }
      co_await rt::sleep(3s);  // the delta's 1 s ran out; the lane is not opened again yet
      s->trigger();
    }(stop, &chroma.front()))
        .detach();
    ReleasingLane lane;
    RealChromaPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
    EXPECT_EQ(text_of(r), "ok");
    EXPECT_TRUE(lane.saw->stopped);  // the base lane ran until the owner's stop
    auto base = co_await carrier->next_opened();
    EXPECT_TRUE(base && base->lane == LanePriority::Video);
    auto enhancement = co_await rt::timeout_at(rt::now() + 1s, carrier->next_opened());
    const bool opened = enhancement && *enhancement;
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto& reader = (*enhancement)->reader;
    EXPECT_GT(reader.total_written(), 3000U);  // the INIT and the key were taken
    EXPECT_EQ(reader.unread(), 0U) << "the failed chroma lane's queued bytes were left to drain";
    std::vector<std::uint8_t> buffer(64);
    const auto read = co_await reader.read(buffer);
    EXPECT_FALSE(read.has_value()) << "the viewer read the failed chroma lane as if it were still going";
  }());
}

// A chroma pump whose first run fails; each later run notes when it began,
// the permit it found and how many units were already waiting for it.
struct ReopenPump {
  struct Saw {
    std::vector<rt::Instant> started;
    std::vector<bool> permitted;
    std::vector<std::size_t> waiting;
  };
  std::shared_ptr<Saw> saw = std::make_shared<Saw>();
  std::shared_ptr<PumpSaw> runs = std::make_shared<PumpSaw>();
  rt::Task<bool> operator()(ChromaPumpRun<MemoryUniWriter> run) const {
    saw->started.push_back(rt::now());
    saw->permitted.push_back(run.permit->load());
    saw->waiting.push_back(run.chroma.len());
    return FailingPump::go(std::move(run), runs, 1);
  }
};

// Under a narrow link the estimator withdraws chroma while a failed chroma
// lane waits to be opened again: no new lane opens until the permit returns,
// and the one that opens then starts at the chain's newest unit, never with
// a unit encoded before (or while) the permit was withdrawn.
TEST_F(SecondaryForwarderTest, AChromaLaneIsOpenedAgainOnlyOnceThePermitReturnsAndReadsNoOlderUnit) {
  struct Case {
    const char* name;
    rt::Duration withdrawn_until;  // from the start; 0: never withdrawn
    rt::Duration reopened_at;
  };
  const Case cases[] = {
      {"permitted all along: the pause alone", 0s, 6s},
      {"withdrawn past the pause", 20s, 20s},
  };
  for (const Case& c : cases) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto carrier = std::make_shared<const MemoryCarrier>();
      std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
      std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
      auto in = inputs_for(carrier, 0, senders, feedback::SessionFeedback::create());
      in.chroma = chroma_of(chroma);
      auto permit = in.chroma->permit;
      auto stop = in.stop;
      const rt::Instant began = rt::now();
      rt::spawn([](std::shared_ptr<StopSignal> s, std::shared_ptr<std::atomic<bool>> permit,
                   rt::broadcast::Sender<video_au::ChromaAu>* units, rt::Duration until) -> rt::Task<void> {
        if (until > 0s) permit->store(false);  // withdrawn as the first lane fails
        // The chain goes on encoding (its demand asks only the gate): a key
        // and deltas from before and during the withdrawal.
        for (std::uint8_t kind : {wire::KIND_KEY, wire::KIND_DELTA, wire::KIND_DELTA}) {
          co_await rt::sleep(1s);
          (void)units->send(video_au::ChromaAu{kind, 7, {}, "avc1.640033", 64, 64});
        }
        if (until > 0s) {
          co_await rt::sleep(until - 3s);
          permit->store(true);
        }
        co_await rt::sleep(40s);
        s->trigger();
      }(stop, permit, &chroma.front(), c.withdrawn_until))
          .detach();
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, false};
      ReopenPump pump;
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
      EXPECT_EQ(text_of(r), "ok") << c.name;
      EXPECT_EQ(pump.runs->runs, 2) << c.name;
      if (pump.saw->started.size() != 2) co_return;
      EXPECT_GE(pump.saw->started[1] - began, c.reopened_at) << c.name;
      EXPECT_LE(pump.saw->started[1] - began, c.reopened_at + internal::kChromaPermitPoll) << c.name;
      EXPECT_TRUE(pump.saw->permitted[1]) << c.name << ": the lane was opened again while chroma was withdrawn";
      EXPECT_EQ(pump.saw->waiting[1], 0U) << c.name << ": the new lane read units encoded before it opened";
      auto base = co_await carrier->next_opened();
      EXPECT_TRUE(base && base->lane == LanePriority::Video) << c.name;
      for (int i = 0; i < 2; ++i) {
        auto enhancement = co_await rt::timeout_at(rt::now() + 1s, carrier->next_opened());
        EXPECT_TRUE(enhancement && *enhancement) << c.name << ": enhancement lane " << i << " was never opened";
      }
    }(c));
  }
}

TEST(DeriveSwitches, EachSwitchIsOnOnlyForItsExactText) {
  struct Case {
    const char* name;
    CarrierKind kind;
    CarrierFacts facts;
    std::vector<std::pair<const char*, const char*>> env;
    bool lossy, frame_streams, frame_probe, dc_probe, single_mixed, single_diag;
  };
  const CarrierFacts dc_probe_lane{.dc_partial_probe_lane = true};
  const CarrierFacts latched_frames{.frame_streams = true, .multistream_latched = true};
  const CarrierFacts forced_frames{.frame_streams = true, .multistream_latched = std::nullopt};
  const CarrierFacts single{.single_stream_probe_lane = true, .multistream_latched = false};
  const std::vector<Case> cases = {
      {"dc defaults", CarrierKind::DataChannel, {}, {}, true, false, false, false, false, false},
      {"dc partial off",
       CarrierKind::DataChannel,
       {},
       {{"TAVRIC_RTC_PARTIAL", "0"}},
       false,
       false,
       false,
       false,
       false,
       false},
      {"dc partial false is still on",
       CarrierKind::DataChannel,
       {},
       {{"TAVRIC_RTC_PARTIAL", "false"}},
       true,
       false,
       false,
       false,
       false,
       false},
      {"dc probe needs 1",
       CarrierKind::DataChannel,
       dc_probe_lane,
       {{"TAVRIC_DC_CAPACITY_PROBE", "true"}},
       true,
       false,
       false,
       false,
       false,
       false},
      {"dc probe on",
       CarrierKind::DataChannel,
       dc_probe_lane,
       {{"TAVRIC_DC_CAPACITY_PROBE", "1"}},
       true,
       false,
       false,
       true,
       false,
       false},
      {"dc probe needs the carrier's lane",
       CarrierKind::DataChannel,
       {},
       {{"TAVRIC_DC_CAPACITY_PROBE", "1"}},
       true,
       false,
       false,
       false,
       false,
       false},
      {"wt latched frame probe",
       CarrierKind::WebTransport,
       latched_frames,
       {{"TAVRIC_WT_FRAME_CAPACITY_PROBE", "1"}},
       true,
       true,
       true,
       false,
       false,
       false},
      {"wt forced frames never probe",
       CarrierKind::WebTransport,
       forced_frames,
       {{"TAVRIC_WT_FRAME_CAPACITY_PROBE", "1"}},
       true,
       true,
       false,
       false,
       false,
       false},
      {"wt dc switch ignored",
       CarrierKind::WebTransport,
       {},
       {{"TAVRIC_DC_CAPACITY_PROBE", "1"}},
       false,
       false,
       false,
       false,
       false,
       false},
      {"wt single lane",
       CarrierKind::WebTransport,
       single,
       {{"TAVRIC_WT_SINGLE_MIXED_CAPACITY", "1"}, {"TAVRIC_WT_PROBE_DIAG", "1"}},
       false,
       false,
       false,
       false,
       true,
       true},
      {"wt not single: no mixed",
       CarrierKind::WebTransport,
       {},
       {{"TAVRIC_WT_SINGLE_MIXED_CAPACITY", "1"}},
       false,
       false,
       false,
       false,
       false,
       false},
  };
  platform::env::Switch<bool>::ScopedOverride probe_off(wt_probe_diag::PROBE_SWITCHES.capacity_probe, false);
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedVar>> vars;
    vars.reserve(c.env.size());
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<ScopedVar>(name, std::string(value)));
    const Derived d = derive_switches(c.kind, c.facts);
    EXPECT_EQ(d.switches.lossy_units, c.lossy) << c.name;
    EXPECT_EQ(d.switches.frame_streams, c.frame_streams) << c.name;
    EXPECT_EQ(d.switches.frame_probe, c.frame_probe) << c.name;
    EXPECT_EQ(d.switches.dc_probe, c.dc_probe) << c.name;
    EXPECT_EQ(d.switches.data_channel, c.kind == CarrierKind::DataChannel) << c.name;
    EXPECT_FALSE(d.switches.frame_key_flag) << c.name;
    EXPECT_EQ(d.single_mixed, c.single_mixed) << c.name;
    EXPECT_EQ(d.single_diagnostic, c.single_diag) << c.name;
  }
  // The process switch makes every single-stream probe lane a diagnostic one.
  platform::env::Switch<bool>::ScopedOverride probe_on(wt_probe_diag::PROBE_SWITCHES.capacity_probe, true);
  EXPECT_TRUE(derive_switches(CarrierKind::WebTransport, single).single_diagnostic);
}

TEST_F(SecondaryForwarderTest, OnlyStreamZeroRegistersItsCapacityLane) {
  struct Case {
    const char* name;
    CarrierKind kind;
    std::uint32_t sid;
    MemoryCarrierOptions options;
    std::vector<std::pair<const char*, const char*>> env;
    bool want_capacity;
  };
  const std::vector<Case> cases = {
      {"wt primary single-stream lane", CarrierKind::WebTransport, 0, {.wt_single_stream_probe_lane = true}, {}, true},
      {"wt secondary single-stream lane",
       CarrierKind::WebTransport,
       1,
       {.wt_single_stream_probe_lane = true},
       {},
       false},
      {"dc primary probe lane",
       CarrierKind::DataChannel,
       0,
       {.dc_partial_probe_lane = true},
       {{"TAVRIC_DC_CAPACITY_PROBE", "1"}},
       true},
      {"dc secondary probe lane",
       CarrierKind::DataChannel,
       1,
       {.dc_partial_probe_lane = true},
       {{"TAVRIC_DC_CAPACITY_PROBE", "1"}},
       false},
      {"wt primary without probing", CarrierKind::WebTransport, 0, {}, {}, false},
  };
  platform::env::Switch<bool>::ScopedOverride probe_on(wt_probe_diag::PROBE_SWITCHES.capacity_probe, true);
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedVar>> vars;
    vars.reserve(c.env.size());
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<ScopedVar>(name, std::string(value)));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto carrier = std::make_shared<const MemoryCarrier>(c.options);
      auto book = feedback::SessionFeedback::create();
      std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
      auto in = inputs_for(carrier, c.sid, senders, book);
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, true};
      const TestPump pump;
      Result r = c.kind == CarrierKind::DataChannel
                     ? co_await run_secondary_forwarder_with_gate<CarrierKind::DataChannel>(std::move(in), lane, pump)
                     : co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), lane, pump);
      EXPECT_EQ(text_of(r), "ok") << c.name;
      EXPECT_EQ(lane.saw->capacity, c.want_capacity) << c.name;
      EXPECT_EQ(book->capabilities().wt_capacity_base_only(), c.want_capacity) << c.name;
      EXPECT_FALSE(lane.saw->hold) << c.name;
      // A data-channel lane binds its chunk repair; a WebTransport lane has none.
      EXPECT_EQ(carrier->repair_bindings(), c.kind == CarrierKind::DataChannel ? 1u : 0u) << c.name;
    }(c));
  }
}

TEST_F(SecondaryForwarderTest, ForcedFrameStreamsWithoutTheProbeTellTheBookFrameProbingIsImpossible) {
  rt_.block_on([]() -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>(MemoryCarrierOptions{.key_write_abandons_older_units = true});
    auto book = feedback::SessionFeedback::create();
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
  sm::testing::reset();
  sm::testing::insert_row({sm::SourceSel::display(2), sm::StreamOwner{1, 1}, std::nullopt, "Display 2",
                           sm::StreamState::active(), 0, sm::StreamId(3), 4});
  workspace_gen::WorkspaceGeneration workspace;
  const std::uint64_t before = workspace.current();
  publish_secondary_failed(workspace, 3, 5, "its capture chain ended");  // another generation's stream
  EXPECT_EQ(workspace.current(), before);
  publish_secondary_failed(workspace, 3, 4, "its capture chain ended");
  EXPECT_EQ(sm::get(sm::StreamId(3))->state, sm::StreamState::failed("its capture chain ended"));
  EXPECT_EQ(log_->count("secondary stream marked Failed"), 1u);
  EXPECT_EQ(workspace.current(), before + 1);
  publish_secondary_failed(workspace, 3, 4, "its capture chain ended");
  EXPECT_EQ(workspace.current(), before + 1);
  sm::testing::reset();
}

// The forwarder set's factory for the media loop: every stream runs the
// secondary forwarder over the session's in-memory carrier.
class CarrierFactory final : public ForwarderFactory {
 public:
  explicit CarrierFactory(std::shared_ptr<const MemoryCarrier> c) : carrier_(std::move(c)) {}
  rt::Task<Result> start(ForwarderStart start) override {
    SecondaryInputs<MemoryCarrier> in{.carrier = carrier_,
                                      .ident = start.ident,
                                      .base = std::move(start.subscription->base),
                                      .stop = start.stop,
                                      .ledger = start.ledger,
                                      .gate = start.gate,
                                      .expected_source_gen = start.subscription->source_gen,
                                      .opened = std::move(start.opened)};
    return run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), TestLane{}, TestPump{});
  }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
};

TEST_F(SecondaryForwarderTest, TheMediaLoopSubscribedToTwoStreamsOpensTwoBaseLanesAndEndsOnce) {
  rt_.block_on([](SecondaryForwarderTest* t) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    auto source = std::make_shared<testing::FakeAuSource>();
    source->streams = {{0, {}}, {1, {}}};
    auto book = feedback::SessionFeedback::create();
    auto set = std::make_unique<ForwarderSet>(source, book, std::make_shared<CarrierFactory>(carrier));
    MediaLoopInputs in{.done = *set->take_completions(), .reaper = set->reaper()};
    auto [desired_tx, desired_rx] = rt::watch::channel<DesiredSubs>(DesiredSubs{});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    auto consequences = std::make_unique<ReferenceMediaConsequences>(
        std::move(set), [](std::uint32_t, std::string_view, std::uint32_t) {}, std::move(desired_rx),
        std::move(applied_tx));
    (void)desired_tx.send(DesiredSubs{{0, 1}, 1});

    auto loop = rt::spawn(run_media_loop(std::move(consequences), std::move(in)));
    // The viewer's side: two base lanes, each starting with its stream's start message.
    std::vector<std::uint32_t> sids;
    std::optional<carrier::testing::MemoryUniReader> second;
    for (int i = 0; i < 2; ++i) {
      auto lane = co_await carrier->next_opened();
      if (!lane) break;
      EXPECT_EQ(lane->lane, LanePriority::Video);
      auto first = co_await lane->reader.read_exact(6);
      EXPECT_TRUE(first && (*first)[5] == lane->ident.sid);
      sids.push_back(lane->ident.sid);
      if (lane->ident.sid == 1) second.emplace(lane->reader);
    }
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(sids, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(*applied_rx.borrow(), 1u);
    // A unit of stream 1 reaches its lane.
    video_au::BaseAu unit;
    unit.fid = 9;
    (void)source->senders[1].send(unit);
    if (second) {
      auto got = co_await second->read_exact(6);
      EXPECT_TRUE(got && (*got)[0] == 2 && (*got)[5] == 9);
    }
    // The primary chain closes: its lane ends cleanly, the loop ends with
    // one outcome and stops stream 1.
    source->senders.erase(source->senders.begin());
    auto result = co_await loop;
    EXPECT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(t->log_->count("session media ended"), 1u);
    for (const std::string& line : t->log_->lines()) {
      if (line.starts_with("session media ended")) {
        EXPECT_NE(line.find("Primary(SourceClosed)"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(carrier->opened_count(), 2u);
    (void)desired_tx;
  }(this));
}

// The same session with the stream forwarder lane loop on every lane.
class LaneLoopFactory final : public ForwarderFactory {
 public:
  explicit LaneLoopFactory(std::shared_ptr<const MemoryCarrier> c) : carrier_(std::move(c)) {}
  rt::Task<Result> start(ForwarderStart start) override {
    SecondaryInputs<MemoryCarrier> in{.carrier = carrier_,
                                      .ident = start.ident,
                                      .base = std::move(start.subscription->base),
                                      .stop = start.stop,
                                      .ledger = start.ledger,
                                      .gate = start.gate};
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
    SecondaryInputs<MemoryCarrier> in{.carrier = carrier_,
                                      .ident = start.ident,
                                      .base = std::move(start.subscription->base),
                                      .stop = start.stop,
                                      .ledger = start.ledger,
                                      .gate = start.gate,
                                      .feedback = book_};
    return run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), LaneLoopBody<MemoryUniWriter>{},
                                                                        TestPump{});
  }

 private:
  std::shared_ptr<const MemoryCarrier> carrier_;
  std::shared_ptr<feedback::SessionFeedback> book_;
};

// One lane message: (kind, frame id of a video unit).
rt::Task<std::optional<std::pair<std::uint8_t, std::uint32_t>>> read_message(carrier::testing::MemoryUniReader& r) {
  auto head = co_await r.read_exact(5);
  if (!head) co_return std::nullopt;
  const std::uint32_t len = (std::uint32_t{(*head)[1]} << 24) | (std::uint32_t{(*head)[2]} << 16) |
                            (std::uint32_t{(*head)[3]} << 8) | (*head)[4];
  auto body = co_await r.read_exact(len);
  if (!body) co_return std::nullopt;
  std::uint32_t fid = 0;
  if ((*head)[0] != wire::KIND_INIT && body->size() >= 4) {
    fid = (std::uint32_t{(*body)[0]} << 24) | (std::uint32_t{(*body)[1]} << 16) | (std::uint32_t{(*body)[2]} << 8) |
          (*body)[3];
  }
  co_return std::pair{(*head)[0], fid};
}

TEST_F(SecondaryForwarderTest, WithTheLaneLoopEachSubscribedStreamStartsWithItsInitThenAKey) {
  rt_.block_on([](SecondaryForwarderTest* t) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    auto source = std::make_shared<testing::FakeAuSource>();
    source->streams = {{0, {}}, {1, {}}};
    auto set = std::make_unique<ForwarderSet>(source, feedback::SessionFeedback::create(),
                                              std::make_shared<LaneLoopFactory>(carrier));
    MediaLoopInputs in{.done = *set->take_completions(), .reaper = set->reaper()};
    auto [desired_tx, desired_rx] = rt::watch::channel<DesiredSubs>(DesiredSubs{});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    auto consequences = std::make_unique<ReferenceMediaConsequences>(
        std::move(set), [](std::uint32_t, std::string_view, std::uint32_t) {}, std::move(desired_rx),
        std::move(applied_tx));
    (void)desired_tx.send(DesiredSubs{{0, 1}, 1});
    auto loop = rt::spawn(run_media_loop(std::move(consequences), std::move(in)));

    std::vector<carrier::testing::OpenedLane> lanes;
    for (int i = 0; i < 2; ++i) {
      auto lane = co_await carrier->next_opened();
      if (!lane) break;
      lanes.push_back(std::move(*lane));
    }
    EXPECT_EQ(lanes.size(), 2u);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint32_t sid = lanes[i].ident.sid;
      (void)source->senders[sid].send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 10 + sid, 2000));
      auto init = co_await read_message(lanes[i].reader);
      auto key = co_await read_message(lanes[i].reader);
      EXPECT_TRUE(init && init->first == wire::KIND_INIT) << sid;
      EXPECT_TRUE(key && key->first == wire::KIND_KEY && key->second == 10 + sid) << sid;
    }
    // The viewer leaves: the desired list's sender goes, and the session
    // ends with one outcome after both lanes were closed.
    { auto gone = std::move(desired_tx); }
    auto result = co_await loop;
    EXPECT_TRUE(result.has_value() && !result->has_value() &&
                result->error().text == "control lane ended — the session cannot continue without it");
    EXPECT_EQ(t->log_->count("session media ended"), 1u);
    for (auto& lane : lanes) EXPECT_TRUE(lane.reader.finished()) << lane.ident.sid;
  }(this));
}

TEST_F(SecondaryForwarderTest, OnTheSessionBookEachLaneRecordsItsHandedKeyInItsLedger) {
  rt_.block_on([](SecondaryForwarderTest*) -> rt::Task<void> {
    auto carrier = std::make_shared<const MemoryCarrier>();
    auto source = std::make_shared<testing::FakeAuSource>();
    source->streams = {{0, {}}, {1, {}}};
    const auto book = feedback::SessionFeedback::create();
    auto set = std::make_unique<ForwarderSet>(source, book, std::make_shared<BookLaneFactory>(carrier, book));
    MediaLoopInputs in{.done = *set->take_completions(), .reaper = set->reaper()};
    auto [desired_tx, desired_rx] = rt::watch::channel<DesiredSubs>(DesiredSubs{});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    auto consequences = std::make_unique<ReferenceMediaConsequences>(
        std::move(set), [](std::uint32_t, std::string_view, std::uint32_t) {}, std::move(desired_rx),
        std::move(applied_tx));
    (void)desired_tx.send(DesiredSubs{{0, 1}, 1});
    auto loop = rt::spawn(run_media_loop(std::move(consequences), std::move(in)));

    std::vector<carrier::testing::OpenedLane> lanes;
    std::vector<feedback::SharedLedger> ledgers;
    for (int i = 0; i < 2; ++i) {
      auto lane = co_await carrier->next_opened();
      if (!lane) break;
      ledgers.push_back(book->ledger_for(lane->ident.sid, lane->ident.epoch));
      lanes.push_back(std::move(*lane));
    }
    EXPECT_EQ(lanes.size(), 2u);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint32_t sid = lanes[i].ident.sid;
      (void)source->senders[sid].send(lane_loop::testing::synthetic_unit(wire::KIND_KEY, 10 + sid, 2000));
      auto init = co_await read_message(lanes[i].reader);
      auto key = co_await read_message(lanes[i].reader);
      EXPECT_TRUE(init && init->first == wire::KIND_INIT) << sid;
      EXPECT_TRUE(key && key->first == wire::KIND_KEY && key->second == 10 + sid) << sid;
    }
    { auto gone = std::move(desired_tx); }
    (void)co_await loop;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint32_t sid = lanes[i].ident.sid;
      if (!ledgers[i]) {
        ADD_FAILURE() << "no ledger for stream " << sid;
        continue;
      }
      auto locked = ledgers[i]->lock();
      EXPECT_EQ(locked.ledger.handed_units(), 1u) << sid;
      EXPECT_EQ(locked.ledger.handed_bytes(), 2000u + 17u) << sid;
      EXPECT_EQ(locked.ledger.full_key().value_or(feedback::FullKey{}).key_fid, 10 + sid);
      EXPECT_FALSE(locked.ledger.pending()) << sid;
    }
  }(this));
}

}  // namespace
}  // namespace tavric_host::forwarder
