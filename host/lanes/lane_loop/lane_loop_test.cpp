#include "host/lanes/lane_loop/lane_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/lanes/capacity_lane/testing/fake_capacity_feedback.h"
#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/frame_trace/frame_trace.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;
using testing::LaneRig;
using testing::parse_lane_stream;
using testing::synthetic_unit;

bool is_video(std::uint8_t kind) {
  return kind == wire::KIND_KEY || kind == wire::KIND_DELTA || kind == wire::KIND_RKEY;
}

// A chain that answers each key request with its next unit as a key.
rt::Task<void> produce(LaneRig& rig, std::uint32_t units, rt::Duration spacing, std::size_t delta_bytes,
                       std::size_t key_bytes) {
  std::size_t answered = 0;
  for (std::uint32_t fid = 1; fid <= units; ++fid) {
    const bool key = fid == 1 || rig.gate->requests.size() > answered;
    answered = rig.gate->requests.size();
    (void)rig.tx->send(synthetic_unit(key ? wire::KIND_KEY : wire::KIND_DELTA, fid, key ? key_bytes : delta_bytes));
    co_await rt::sleep(spacing);
  }
  rig.tx.reset();
}

TEST(LaneLoop, ThrottledStreamAlwaysParsesAndStartsWithInitThenKey) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  rig.stream->window = 16384;
  rig.stream->chunk = 4096;
  auto lane = runtime.spawn(run_lane(rig.inputs()));
  auto reader = runtime.spawn(testing::throttled_reader(rig.stream, 3000, milliseconds(10)));
  // Check the stream while it is being written, not only at the end.
  std::size_t checks = 0;
  auto watcher = runtime.spawn([](LaneRig& r, std::size_t& n) -> rt::Task<void> {
    while (!r.stream->shut_down) {
      const auto seen = parse_lane_stream(r.stream->received);
      EXPECT_FALSE(seen.malformed);
      ++n;
      co_await rt::sleep(milliseconds(50));
    }
  }(rig, checks));
  runtime.block_on(produce(rig, 600, milliseconds(16), 2500, 24000));
  auto end = runtime.block_on(
      [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(reader)));
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(watcher)));

  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value()) << (end->has_value() ? "" : end->error().text);
  EXPECT_TRUE(rig.stream->shut_down);
  EXPECT_GT(checks, 10u);
  const auto seen = parse_lane_stream(rig.stream->received);
  ASSERT_FALSE(seen.malformed);
  EXPECT_EQ(seen.tail, 0u);
  ASSERT_GE(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0].kind, wire::KIND_INIT);
  EXPECT_EQ(seen.frames[1].kind, wire::KIND_KEY);
  std::uint32_t last = 0;
  std::size_t video = 0;
  for (const auto& f : seen.frames) {
    if (!is_video(f.kind)) continue;
    EXPECT_GT(f.fid, last);
    last = f.fid;
    ++video;
  }
  EXPECT_GT(video, 100u);
}

// The same over the carrier's own in-memory stream, whose viewer side reads
// in small pieces at its own pace.
TEST(LaneLoop, CarrierMemoryStreamWithAThrottledReaderCarries600UnitsThatParse) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  auto [uni, viewer] = carrier::testing::memory_stream(8192);
  auto writer = std::make_shared<carrier::testing::MemoryUniWriter>(uni);
  auto base = rig.inputs();
  LaneInputs<carrier::testing::MemoryUniWriter> in(std::move(base.rx));
  in.id = base.id;
  in.gate = base.gate;
  in.stop = base.stop;
  in.writer = writer;
  in.trace_on = false;
  // The viewer acknowledges what it has read.
  auto read_so_far = std::make_shared<testing::MemoryUniState>();
  in.ledger = std::make_shared<testing::StreamLedger>(read_so_far);
  auto lane = runtime.spawn(run_lane(std::move(in)));
  auto reader = runtime.spawn(
      [](carrier::testing::MemoryUniReader r, std::shared_ptr<testing::MemoryUniState> got) -> rt::Task<void> {
        // 150 KB/s: slower than the stream, so the lane falls behind.
        std::vector<std::uint8_t> buf(1500);
        for (;;) {
          auto n = co_await r.read(buf);
          if (!n || *n == 0) co_return;
          got->received.insert(got->received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          EXPECT_FALSE(parse_lane_stream(got->received).malformed);
          co_await rt::sleep(milliseconds(10));
        }
      }(viewer, read_so_far));
  runtime.block_on(produce(rig, 600, milliseconds(16), 2500, 24000));
  auto end = runtime.block_on(
      [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(reader)));

  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());
  EXPECT_TRUE(viewer.finished());
  const auto seen = parse_lane_stream(read_so_far->received);
  ASSERT_FALSE(seen.malformed);
  EXPECT_EQ(seen.tail, 0u);
  ASSERT_GE(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0].kind, wire::KIND_INIT);
  EXPECT_EQ(seen.frames[1].kind, wire::KIND_KEY);
  std::size_t video = 0;
  for (const auto& f : seen.frames) video += is_video(f.kind) ? 1 : 0;
  EXPECT_GT(video, 100u);
}

template <typename T>
rt::JoinResult<T> join(rt::Runtime& runtime, rt::JoinHandle<T> h) {
  return runtime.block_on(
      [](rt::JoinHandle<T> j) -> rt::Task<rt::JoinResult<T>> { co_return co_await j; }(std::move(h)));
}

std::vector<testing::SeenFrame> video_of(const testing::ParsedStream& seen) {
  std::vector<testing::SeenFrame> out;
  for (const auto& f : seen.frames) {
    if (is_video(f.kind)) out.push_back(f);
  }
  return out;
}

TEST(LaneLoop, ForcedBroadcastLagRequestsAKeyAndResyncs) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  rig.stream->window = 1024;
  auto lane = runtime.spawn(run_lane(rig.inputs()));
  std::size_t requests_before_lag = 0;
  runtime.block_on([](LaneRig& r, std::size_t& before) -> rt::Task<void> {
    // The key's write parks on the full window; the chain runs on.
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 24000));
    co_await rt::sleep(milliseconds(1));
    EXPECT_EQ(r.stream->in_flight.size(), 1024u);
    for (std::uint32_t fid = 2; fid <= 9; ++fid) (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, fid, 2500));
    before = r.gate->requests.size();
    co_await rt::sleep(milliseconds(1));
  }(rig, requests_before_lag));
  auto reader = runtime.spawn(testing::throttled_reader(rig.stream, 8000, milliseconds(5)));
  runtime.block_on([](LaneRig& r) -> rt::Task<void> {
    std::size_t answered = r.gate->requests.size();
    for (std::uint32_t fid = 10; fid <= 70; ++fid) {
      const bool key = r.gate->requests.size() > answered;
      answered = r.gate->requests.size();
      (void)r.tx->send(synthetic_unit(key ? wire::KIND_KEY : wire::KIND_DELTA, fid, key ? 24000 : 2500));
      co_await rt::sleep(milliseconds(16));
    }
    r.tx.reset();
  }(rig));
  auto end = join(runtime, std::move(lane));
  rig.stream->shut_down = true;
  (void)join(runtime, std::move(reader));

  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());
  EXPECT_GT(rig.gate->requests.size(), requests_before_lag);
  const auto video = video_of(parse_lane_stream(rig.stream->received));
  ASSERT_GE(video.size(), 3u);
  EXPECT_EQ(video[0].fid, 1u);
  // Nothing of the lost run reaches the viewer: the lane starts again on a key.
  EXPECT_EQ(video[1].kind, wire::KIND_KEY);
  EXPECT_GT(video[1].fid, 9u);
}

class RecordingReferenceLanes final : public ReferenceLanes {
 public:
  void set_reference_lane_with_owner(std::uint32_t, std::uint32_t, bool reference,
                                     const std::shared_ptr<lane_queue::RecoveryOwner>&) override {
    calls.push_back(reference);
  }
  std::vector<bool> calls;
};

TEST(LaneLoop, EndsTable) {
  struct Case {
    const char* name;
    void (*arrange)(LaneRig&);
    std::optional<std::string> error;
    std::size_t video_frames;
    // Sent before the stop, if any.
    std::uint32_t units;
    bool stop;
    bool shut_down;
    // A reader that takes 64 bytes a millisecond from a 64-byte window, so
    // a unit's write stays open while the lane takes what follows it.
    bool slow_reader = false;
  };
  const Case cases[] = {
      {"stop while idle closes the stream", [](LaneRig&) {}, std::nullopt, 0, 0, true, true},
      // The key's write was still open when the close was seen; the two
      // deltas behind it could no longer start.
      {"a closed broadcast closes the stream", [](LaneRig& r) { r.stream->window = 64; }, std::nullopt, 1, 3, false,
       true, true},
      {"a failed write ends the lane without a close", [](LaneRig& r) { r.stream->fail_writes = "connection lost"; },
       "connection lost", 0, 1, false, false},
      {"a wedged shutdown is given up after its bound", [](LaneRig& r) { r.stream->wedge_shutdown = true; },
       "secondary lane close did not complete within its bound (wedged transport)", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    c.arrange(rig);
    auto in = rig.inputs(8);
    auto references = std::make_shared<RecordingReferenceLanes>();
    auto capacity = std::make_shared<capacity_lane::testing::FakeCapacityFeedback>();
    in.feedback = std::make_shared<lane_queue::testing::FakeFeedback>();
    in.reference_lanes = references;
    in.capacity_feedback = capacity;
    for (std::uint32_t fid = 1; fid <= c.units; ++fid) {
      (void)rig.tx->send(synthetic_unit(fid == 1 ? wire::KIND_KEY : wire::KIND_DELTA, fid, 100));
    }
    if (c.stop) {
      rig.stop->trigger();
    } else {
      rig.tx.reset();
    }
    std::optional<rt::JoinHandle<void>> reader;
    if (c.slow_reader) reader = runtime.spawn(testing::throttled_reader(rig.stream, 64, milliseconds(1)));
    auto end = runtime.block_on(run_lane(std::move(in)));
    if (reader)
      runtime.block_on([](rt::JoinHandle<void> r) -> rt::Task<void> { (void)co_await r; }(std::move(*reader)));
    if (c.error) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().text, *c.error);
    } else {
      EXPECT_TRUE(end.has_value());
    }
    EXPECT_EQ(rig.stream->shut_down, c.shut_down);
    rig.stream->drain(SIZE_MAX);
    EXPECT_EQ(video_of(parse_lane_stream(rig.stream->received)).size(), c.video_frames);
    // Registered on start, withdrawn on every end.
    EXPECT_EQ(references->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(std::count(capacity->calls.begin(), capacity->calls.end(), "clear_wt"), 1);
  }
}

// A write that fails ends the lane with the writer's text, and says whether
// the viewer's own close was the cause, so the lane's owner tells an ordinary
// close at info and a transport failure under a live session as a fault.
TEST(LaneLoop, AFailedWriteKeepsWhetherTheViewerClosedTheLane) {
  using carrier::IoErrorKind;
  struct Case {
    const char* name;
    IoErrorKind kind;
    LaneEnd end;
  };
  const Case cases[] = {
      {"the viewer closed the channel", IoErrorKind::closed_by_peer, LaneEnd::viewer_closed},
      {"the transport broke under a live session", IoErrorKind::broken_pipe, LaneEnd::fault},
      {"any other failure", IoErrorKind::other, LaneEnd::fault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    rig.stream->fail_writes = "DataChannel video-0 is not open";
    rig.stream->fail_kind = c.kind;
    auto in = rig.inputs(8);
    (void)rig.tx->send(synthetic_unit(wire::KIND_KEY, 1, 100));
    rig.tx.reset();
    auto end = runtime.block_on(run_lane(std::move(in)));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text, "DataChannel video-0 is not open");
    EXPECT_EQ(end.error().end, c.end);
  }
}

// A stream whose writer can give up the unit in flight, as a partially
// reliable data-channel lane can.
class AbandoningWriter : public testing::MemoryUniWriter {
 public:
  using MemoryUniWriter::MemoryUniWriter;
  std::optional<lane_pump::dc_pump::AbandonReceipt> abandon_inflight() {
    ++abandoned;
    return lane_pump::dc_pump::AbandonReceipt{};
  }
  int abandoned = 0;
};

// A chunked lane's writer: it has handed the first chunks of the unit to the
// transport inside a write call that has not returned.
class ChunkHandingWriter : public AbandoningWriter {
 public:
  using AbandoningWriter::AbandoningWriter;
  static constexpr std::uint64_t kHanded = 1200;
  std::uint64_t inflight_handed() const { return kHanded; }
  std::optional<lane_pump::dc_pump::AbandonReceipt> abandon_inflight() {
    ++abandoned;
    return lane_pump::dc_pump::AbandonReceipt{.framed_bytes = 512, .admitted_bytes = kHanded};
  }
};

template <typename W>
std::vector<std::uint32_t> fids_after_key_behind_parked_delta(bool lossy, bool data_channel, int* abandoned) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  auto writer = std::make_shared<W>(rig.stream);
  auto in = rig.inputs();
  in.writer = nullptr;
  LaneInputs<W> lane_in(std::move(in.rx));
  lane_in.id = in.id;
  lane_in.ledger = in.ledger;
  lane_in.writer = writer;
  lane_in.gate = in.gate;
  lane_in.stop = in.stop;
  lane_in.trace_on = false;
  lane_in.switches.lossy_units = lossy;
  lane_in.switches.data_channel = data_channel;
  auto lane = runtime.spawn(run_lane(std::move(lane_in)));
  runtime.block_on([](LaneRig& r) -> rt::Task<void> {
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 500));
    co_await rt::sleep(milliseconds(5));
    r.stream->drain(SIZE_MAX);
    // The window is full: the next delta cannot start.
    r.stream->window = 0;
    (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 2, 500));
    co_await rt::sleep(milliseconds(5));
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 3, 500));
    co_await rt::sleep(milliseconds(5));
    r.stream->window = 1 << 20;
    r.stream->room.notify_waiters();
    co_await rt::sleep(milliseconds(5));
    r.stop->trigger();
  }(rig));
  auto end = join(runtime, std::move(lane));
  EXPECT_TRUE(end.has_value() && end->has_value());
  if constexpr (requires { writer->abandoned; }) *abandoned = writer->abandoned;
  std::vector<std::uint32_t> fids;
  rig.stream->drain(SIZE_MAX);
  for (const auto& f : video_of(parse_lane_stream(rig.stream->received))) fids.push_back(f.fid);
  return fids;
}

TEST(LaneLoop, ParkedDeltaYieldsToAQueuedKeyOnlyWhereTheWriterAbandonsUnits) {
  int abandoned = 0;
  // Back-to-back frames on one stream: the delta is never dropped once begun.
  EXPECT_EQ(fids_after_key_behind_parked_delta<testing::MemoryUniWriter>(true, false, nullptr),
            (std::vector<std::uint32_t>{1, 2, 3}));
  // A lossless lane keeps every unit even when the writer could abandon.
  EXPECT_EQ(fids_after_key_behind_parked_delta<AbandoningWriter>(false, true, &abandoned),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(abandoned, 0);
  // A lossy data-channel lane lets the unstarted delta go and stays in sync.
  EXPECT_EQ(fids_after_key_behind_parked_delta<AbandoningWriter>(true, true, &abandoned),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(abandoned, 1);
  // A delta whose first chunks the writer already handed is a pending
  // hand-off given up, not an unstarted one: the lane goes on to the key.
  abandoned = 0;
  EXPECT_EQ(fids_after_key_behind_parked_delta<ChunkHandingWriter>(true, true, &abandoned),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(abandoned, 1);
}

TEST(LaneLoop, AStalledWriteOnAPlainStreamEndsTheLaneAndNothingFollowsTheCutFrame) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  rig.stream->window = 4096;
  auto lane = runtime.spawn(run_lane(rig.inputs()));
  runtime.block_on([](LaneRig& r) -> rt::Task<void> {
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 24000));
    for (std::uint32_t fid = 2; fid <= 40; ++fid) {
      co_await rt::sleep(milliseconds(500));
      (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, fid, 1000));
    }
  }(rig));
  auto end = join(runtime, std::move(lane));
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->has_value());
  EXPECT_EQ(end->error().text, "sid 0: lane hand-off wedged");
  EXPECT_FALSE(rig.stream->shut_down);
  rig.stream->drain(SIZE_MAX);
  const auto seen = parse_lane_stream(rig.stream->received);
  EXPECT_FALSE(seen.malformed);
  ASSERT_EQ(seen.frames.size(), 1u);  // the INIT; the key was cut and nothing came after it
  EXPECT_EQ(seen.frames[0].kind, wire::KIND_INIT);
}

// A stop that finds a unit's write under way: the lane's owner waits only
// its teardown bound for the lane to exit, so the write may finish within
// its grace (and the lane closes, leaving what was queued behind it), or it
// is cut and the lane ends without closing its stream behind the cut frame.
TEST(LaneLoop, AStopDuringAUnitWriteEndsTheLaneWithinItsOwnersTeardownBound) {
  struct Case {
    const char* name;
    std::optional<rt::Duration> reader_from;  // after the stop; none: the peer never reads again
    std::optional<std::string> error;
    rt::Duration lane_end;  // after the stop
    bool shut_down;
    std::size_t video_frames;
  };
  const Case cases[] = {
      {"a write the peer no longer reads is cut at the grace", std::nullopt,
       "sid 0: stopped while unit 1 was still being written — its stream is dropped unfinished", kStoppedWriteGrace,
       false, 0},
      {"a write that finishes in the grace closes the lane", milliseconds(100), std::nullopt, milliseconds(105), true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    rig.stream->window = 4096;
    auto lane = runtime.spawn(run_lane(rig.inputs(8)));
    const rt::Duration ended =
        runtime.block_on([](LaneRig& r, Case c, rt::JoinHandle<Result> h) -> rt::Task<rt::Duration> {
          (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 24000));
          co_await rt::sleep(std::chrono::seconds(1));
          // Queued behind the key's write when the stop comes.
          for (std::uint32_t fid = 2; fid <= 4; ++fid) (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, fid, 100));
          co_await rt::sleep(milliseconds(1));
          const rt::Instant stopped = rt::now();
          r.stop->trigger();
          if (c.reader_from) {
            co_await rt::sleep(*c.reader_from);
            while (!h.is_finished()) {
              r.stream->drain(SIZE_MAX);
              co_await rt::sleep(milliseconds(1));
            }
          }
          auto end = co_await h;
          const rt::Duration took = rt::now() - stopped;
          EXPECT_TRUE(end.has_value());
          if (end) EXPECT_EQ(end->has_value() ? std::nullopt : std::optional(end->error().text), c.error);
          co_return took;
        }(rig, c, std::move(lane)));
    EXPECT_LE(ended, c.lane_end);
    EXPECT_GE(ended + milliseconds(5), c.lane_end);
    EXPECT_LT(ended, ForwarderSet::kStopBound);
    EXPECT_EQ(rig.stream->shut_down, c.shut_down);
    rig.stream->drain(SIZE_MAX);
    const auto seen = parse_lane_stream(rig.stream->received);
    EXPECT_FALSE(seen.malformed);
    ASSERT_FALSE(seen.frames.empty());
    EXPECT_EQ(seen.frames[0].kind, wire::KIND_INIT);
    EXPECT_EQ(video_of(seen).size(), c.video_frames);
  }
}

// A stopped lane whose close wedges (a data channel whose peer went silent
// never drains what its flush waits for): the lane still exits inside its
// owner's teardown bound, its own bounds after the stop (the write's grace,
// then the close) adding up to less, so the owner never parks a lane that
// was only closing.
TEST(LaneLoop, AStoppedLaneWhoseCloseWedgesExitsWithinItsOwnersTeardownBound) {
  struct Case {
    const char* name;
    bool writing;  // the stop finds a unit's write under way, which finishes 100 ms later
  };
  const Case cases[] = {{"stopped while idle", false}, {"stopped during a write that finishes in its grace", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    rig.stream->window = 4096;
    rig.stream->wedge_shutdown = true;
    auto lane = runtime.spawn(run_lane(rig.inputs(8)));
    const rt::Duration ended =
        runtime.block_on([](LaneRig& r, Case c, rt::JoinHandle<Result> h) -> rt::Task<rt::Duration> {
          (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, c.writing ? 24000 : 100));
          co_await rt::sleep(std::chrono::seconds(1));
          if (!c.writing) r.stream->drain(SIZE_MAX);
          co_await rt::sleep(milliseconds(1));
          const rt::Instant stopped = rt::now();
          r.stop->trigger();
          if (c.writing) {
            co_await rt::sleep(milliseconds(100));
            r.stream->drain(SIZE_MAX);
            r.stream->window = SIZE_MAX;
          }
          auto end = co_await h;
          const rt::Duration took = rt::now() - stopped;
          EXPECT_TRUE(end.has_value());
          if (end) {
            EXPECT_EQ(end->has_value() ? std::string("closed") : end->error().text,
                      "secondary lane close did not complete within its bound (wedged transport)");
          }
          co_return took;
        }(rig, c, std::move(lane)));
    EXPECT_LE(ended, (c.writing ? milliseconds(100) : milliseconds(0)) + kStoppedLaneCloseBound);
    EXPECT_LE(kStoppedWriteGrace + kStoppedLaneCloseBound, ForwarderSet::kStopBound - milliseconds(500));
    EXPECT_LT(ended, ForwarderSet::kStopBound);
    EXPECT_FALSE(rig.stream->shut_down);
  }
}

TEST(LaneLoop, PayloadIsWrittenFromTheUnitsOwnBuffer) {
  auto runtime = rt::Runtime::virtual_time();
  LaneRig rig;
  auto in = rig.inputs();
  auto unit = synthetic_unit(wire::KIND_KEY, 1, 50'000);
  const std::uint8_t* payload = unit.data.data();
  (void)rig.tx->send(std::move(unit));
  rig.tx.reset();
  auto end = runtime.block_on(run_lane(std::move(in)));
  EXPECT_TRUE(end.has_value());
  EXPECT_NE(std::find(rig.stream->write_sources.begin(), rig.stream->write_sources.end(), payload),
            rig.stream->write_sources.end());
}

// The frame trace writes one line per unit the writer took, keyed by fid, with
// the unit's stamps on the wall clock in the order they happened; off, it
// writes nothing.
TEST(LaneLoop, TheFrameTraceLogsEachWrittenUnitWithItsStampsInOrder) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  for (const bool on : {false, true}) {
    frame_trace::testing::ScopedFrameTrace trace(on);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    auto lane = runtime.spawn(run_lane(rig.inputs()));
    runtime.block_on([](LaneRig& r) -> rt::Task<void> {
      const auto t0 = std::chrono::steady_clock::now() - milliseconds(30);
      for (std::uint32_t fid = 1; fid <= 3; ++fid) {
        auto unit = synthetic_unit(fid == 1 ? wire::KIND_KEY : wire::KIND_DELTA, fid, 1000);
        unit.sample_time = t0;
        unit.encode_times = frame_trace::EncodeTimes{t0 + milliseconds(2), t0 + milliseconds(9)};
        (void)r.tx->send(std::move(unit));
        co_await rt::sleep(milliseconds(10));
      }
      r.tx.reset();
    }(rig));
    auto end = runtime.block_on(
        [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->has_value()) << (end->has_value() ? "" : end->error().text);
  }
  platform::log::testing::reset_global();

  std::vector<std::string> lines;
  for (const auto& e : log->events())
    if (e.target == "tavric_host::frame_trace") lines.push_back(e.payload);
  ASSERT_EQ(lines.size(), 3u) << "only the traced run writes lines";
  const auto field = [](const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << key << " in " << line;
    return at == std::string::npos ? -1LL : std::stoll(line.substr(at + key.size() + 2));
  };
  for (std::uint32_t fid = 1; fid <= 3; ++fid) {
    const std::string& line = lines[fid - 1];
    EXPECT_TRUE(line.starts_with("frame written")) << line;
    EXPECT_EQ(field(line, "fid"), static_cast<long long>(fid)) << line;
    EXPECT_EQ(field(line, "bytes"), 1000) << line;
    EXPECT_EQ(field(line, "ts_us"), 1'000'000 + fid * 16'667LL) << line;
    const long long capture = field(line, "capture_us");
    // Each stamp as the wall clock read it, within a clock tick of the steady span.
    EXPECT_NEAR(field(line, "submit_us") - capture, 2'000, 1) << line;
    EXPECT_NEAR(field(line, "output_us") - capture, 9'000, 1) << line;
    EXPECT_LE(field(line, "output_us"), field(line, "write_us")) << line;
    EXPECT_LE(field(line, "write_us"), field(line, "written_us")) << line;
  }
}

}  // namespace
}  // namespace tavric_host::lane_loop
