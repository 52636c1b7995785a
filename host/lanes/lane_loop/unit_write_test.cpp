#include "host/lanes/lane_loop/unit_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <vector>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_loop/testing/memory_uni.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UnitHeader, FramesKindLengthFidAndTimestamp) {
  const auto h = unit_header(wire::KIND_DELTA, 0x01020304, 0x1112131415161718, 0);
  ASSERT_TRUE(h);
  const std::array<std::uint8_t, 17> want{2, 0, 0, 0, 12, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(*h, want);
  // The body length counts the payload.
  EXPECT_EQ((*unit_header(wire::KIND_KEY, 1, 0, 50'000))[4], static_cast<std::uint8_t>((50'000 + 12) & 0xff));
  // A payload whose body length would not fit in 32 bits is refused, not wrapped.
  EXPECT_TRUE(unit_header(wire::KIND_KEY, 1, 0, std::numeric_limits<std::uint32_t>::max() - 12));
  EXPECT_FALSE(unit_header(wire::KIND_KEY, 1, 0, std::numeric_limits<std::uint32_t>::max() - 11));
}

TEST(LaneWake, DeadlineTable) {
  const Instant now = Instant{} + seconds(10);
  struct Case {
    const char* name;
    WakeFacts facts;
    Instant want;
  };
  const Case cases[] = {
      {"idle sleeps an hour", {}, now + std::chrono::hours(1)},
      {"busy wakes at the capacity bound", {false, {}, true, now + milliseconds(20)}, now + milliseconds(20)},
      {"resync waits for its next request",
       {true, now + milliseconds(30), true, now + seconds(1)},
       now + milliseconds(30)},
      {"resync wakes at least every 50 ms", {true, now + seconds(4), false, {}}, now + milliseconds(50)},
  };
  for (const Case& c : cases) EXPECT_EQ(wake_deadline(c.facts, now), c.want) << c.name;
  // Near the clock's end the bound is clamped, never wrapped into the past.
  const Instant late = Instant::max() - milliseconds(1);
  EXPECT_EQ(wake_deadline({}, late), Instant::max());
  EXPECT_EQ(wake_deadline({true, Instant::max(), false, {}}, late), Instant::max());
}

TEST(LaneWake, ResyncNextRequestTable) {
  const Instant now = Instant{} + seconds(10);
  lane_queue::Resync r(now - milliseconds(100));
  EXPECT_EQ(resync_next_request(r, now), now + milliseconds(400));
  r.last_refused = now - milliseconds(10);
  r.back_off = milliseconds(100);
  EXPECT_EQ(resync_next_request(r, now), now + milliseconds(240));
  r.last_request.reset();
  r.last_refused.reset();
  EXPECT_EQ(resync_next_request(r, now), now);
  // A back-off too large for the clock keeps a deadline at the clock's end.
  r.last_request = now;
  r.back_off = Duration::max();
  EXPECT_EQ(resync_next_request(r, now), Instant::max());
}

TEST(LaneSetup, ReferenceLaneTable) {
  struct Case {
    bool lossy;
    bool frame_streams;
    bool frame_probe;
    bool repair;
    bool reference;
  };
  const Case cases[] = {
      {false, false, false, false, true}, {true, false, false, false, false}, {true, false, false, true, true},
      {false, true, false, false, false}, {false, false, true, true, false},
  };
  for (const Case& c : cases) {
    LaneSwitches s;
    s.lossy_units = c.lossy;
    s.frame_streams = c.frame_streams;
    s.frame_probe = c.frame_probe;
    EXPECT_EQ(registers_as_reference(s, c.repair), c.reference)
        << c.lossy << c.frame_streams << c.frame_probe << c.repair;
  }
}

TEST(LaneSetup, EnhancementHoldReleasesOncePerChange) {
  int released = 0;
  auto hold = EnhancementHold::create([&] { ++released; });
  for (const bool held : {true, false, false, true, true, false}) steer_hold(hold.get(), held);
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(hold->held());
  steer_hold(nullptr, true);
}

// A WebTransport lane is plain bytes or one stream per unit, known only once
// it is open: the writer says which, and a unit-per-write lane gets each
// unit's header and payload in one write (two would reach the viewer as two
// broken units), while a plain stream still takes the payload from its own
// buffer.
class SwitchedWriter : public testing::MemoryUniWriter {
 public:
  SwitchedWriter(std::shared_ptr<testing::MemoryUniState> state, bool per_unit)
      : MemoryUniWriter(std::move(state)), per_unit_(per_unit) {}
  bool frame_per_write() const noexcept { return per_unit_; }

 private:
  bool per_unit_;
};

TEST(UnitWriteStep, AWriterThatSendsAUnitPerWriteGetsEachFrameWhole) {
  for (const bool per_unit : {true, false}) {
    SCOPED_TRACE(per_unit ? "a unit per write" : "plain stream");
    auto state = std::make_shared<testing::MemoryUniState>();
    auto writer = std::make_shared<SwitchedWriter>(state, per_unit);
    const auto header = unit_header(1, 7, 1234, 3);
    ASSERT_TRUE(header.has_value());
    const auto payload = media_core::frame::SharedBytes::copy_of(std::vector<std::uint8_t>{9, 8, 7});
    std::atomic<std::uint64_t> taken{0};
    auto runtime = platform::runtime::Runtime::virtual_time();
    const auto result = runtime.block_on(internal::unit_write_step(writer, std::nullopt, *header, payload, taken));
    ASSERT_TRUE(result.has_value());
    std::vector<std::uint8_t> want(header->begin(), header->end());
    want.insert(want.end(), {9, 8, 7});
    EXPECT_EQ(state->in_flight, std::deque<std::uint8_t>(want.begin(), want.end()));
    EXPECT_EQ(taken.load(), want.size());
    EXPECT_EQ(state->writes, per_unit ? 1U : 2U);
    if (!per_unit) EXPECT_EQ(state->write_sources.back(), payload.span().data());
  }
}

}  // namespace
}  // namespace tavric_host::lane_loop
