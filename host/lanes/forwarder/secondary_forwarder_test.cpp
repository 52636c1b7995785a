#include "host/lanes/forwarder/secondary_forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/forwarder/testing/secondary_rig.h"
#include "host/lanes/lane_pump/chroma_lane_run.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/chroma_resume/demand.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/runtime.h"

// A stream's own lanes under the secondary forwarder: the base lane and the
// chroma lane opened, failed, held, opened again and reset.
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
using testing::inputs_for;
using testing::LaneSaw;
using testing::PumpSaw;
using testing::SecondaryForwarderTest;
using testing::stop_after;
using testing::TestLane;
using testing::TestPump;
using testing::text_of;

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

ChromaDelivery chroma_of(std::vector<rt::broadcast::Sender<video_au::ChromaAu>>& keep) {
  auto [tx, rx] = rt::broadcast::channel<video_au::ChromaAu>(8);
  keep.push_back(std::move(tx));
  return ChromaDelivery{std::move(rx), std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<bool>>(true)};
}

// A stream-0 forwarder's inputs over `carrier` with its chroma delivery,
// and the senders of its base and chroma units, kept while the test runs.
template <typename C>
struct ChromaInputs {
  explicit ChromaInputs(std::shared_ptr<const C> carrier)
      : in(inputs_for(std::move(carrier), 0, senders, feedback::SessionFeedback::create())) {
    in.chroma = chroma_of(chroma);
  }
  std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;
  std::vector<rt::broadcast::Sender<video_au::ChromaAu>> chroma;
  SecondaryInputs<C> in;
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
    ChromaInputs fwd(carrier);
    auto stop = fwd.in.stop;
    auto [tx, rx] = rt::oneshot::channel<LaneOpened>();
    fwd.in.opened.emplace(std::move(tx));
    stop_after(stop, 3s);
    const rt::Instant start = rt::now();
    const TestLane lane;
    const TestPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::DataChannel>(std::move(fwd.in), lane, pump);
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
      ChromaInputs fwd(carrier);
      auto stop = fwd.in.stop;
      if (!c.lane_alone) {
        stop_after(stop, 1s);
      }
      TestLane lane{std::make_shared<LaneSaw>(), c.lane, c.lane_alone};
      TestPump pump{std::make_shared<PumpSaw>(), c.pump_closes};
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(fwd.in), lane, pump);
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
      ChromaInputs fwd(carrier);
      auto stop = fwd.in.stop;
      stop_after(stop, 60s);
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, false};
      FailingPump pump{std::make_shared<PumpSaw>(), c.failing};
      const rt::Instant began = rt::now();
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(fwd.in), lane, pump);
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
    ChromaInputs fwd(carrier);
    auto stop = fwd.in.stop;
    rt::spawn([](std::shared_ptr<StopSignal> s, rt::broadcast::Sender<video_au::ChromaAu>* units) -> rt::Task<void> {
      const std::vector<std::uint8_t> data(3000, 9);
      for (std::uint8_t kind : {wire::KIND_KEY, wire::KIND_DELTA}) {
        co_await rt::sleep(10ms);
        (void)units->send(
            video_au::ChromaAu{kind, 7, media_core::frame::SharedBytes::copy_of(data), "avc1.640033", 64, 64});
      }
      co_await rt::sleep(3s);  // the delta's 1 s ran out; the lane is not opened again yet
      s->trigger();
    }(stop, &fwd.chroma.front()))
        .detach();
    ReleasingLane lane;
    RealChromaPump pump;
    Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(fwd.in), lane, pump);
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
      ChromaInputs fwd(carrier);
      auto permit = fwd.in.chroma->permit;
      auto stop = fwd.in.stop;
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
      }(stop, permit, &fwd.chroma.front(), c.withdrawn_until))
          .detach();
      TestLane lane{std::make_shared<LaneSaw>(), Result{}, false};
      ReopenPump pump;
      Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(fwd.in), lane, pump);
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

}  // namespace
}  // namespace tavric_host::forwarder
