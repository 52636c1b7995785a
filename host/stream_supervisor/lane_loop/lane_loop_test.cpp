#include "host/stream_supervisor/lane_loop/lane_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/stream_supervisor/lane_loop/testing/lane_rig.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor::lane_loop {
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
  rig.stream->window = 16 * 1024;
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

}  // namespace
}  // namespace tavric_host::stream_supervisor::lane_loop
