/*
 * Runs the carrier contract and the in-memory carrier through coroutines driven to completion on a
 * virtual-time runtime. A test opens a lane or channel as the host, picks up the other end as the
 * viewer, and compares what arrives or how the call fails. One generic writer is used both
 * directly and through the shared wrapper, which shows that the two are interchangeable to
 * template code. Inside the coroutines the checks are EXPECT followed by co_return, because an
 * ASSERT macro expands to a plain return, which a coroutine may not contain.
 */
#include "host/media/carrier/media_carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier {
namespace {

namespace rt = platform::runtime;
using testing::MemoryCarrier;
using testing::MemoryCarrierOptions;

// Copies the characters without a terminator, so "unit" gives 4 bytes and the result does not
// depend on the view.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Code written once against the interface, as the session's components are.
template <MediaCarrier C>
rt::Task<std::expected<std::size_t, LaneIoError>> write_on_lane(const C& c, wire::StreamIdent ident,
                                                                std::vector<std::uint8_t> data) {
  // Opening comes first and may itself fail; the caller then gets that error and no byte is
  // written.
  auto lane = co_await c.open_uni(ident, LanePriority::Video);
  if (!lane) co_return std::unexpected(lane.error());
  std::size_t done = 0;
  // A write may take fewer bytes than it is offered, so the loop offers the remainder again. On a
  // lane of capacity 4, ten bytes go as 4, 4 and 2.
  while (done < data.size()) {
    auto n = co_await lane->write(std::span<const std::uint8_t>(data).subspan(done));
    if (!n) co_return std::unexpected(n.error());
    done += *n;
  }
  co_return done;
}

// The advertisement alone leaves the latch empty; opening the first lane fixes it. The test relies
// on the default options allowing multistream, since the carrier otherwise ignores the
// advertisement.
TEST(MediaCarrier, MultistreamIsAbsentUntilTheFirstLaneLatchesIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    MemoryCarrier c;
    c.negotiate_multistream(true);
    EXPECT_EQ(c.multistream_latched(), std::nullopt);
    const wire::StreamIdent w_ident{0, 1, {}};
    auto w = co_await c.open_uni(w_ident, LanePriority::Video);
    EXPECT_TRUE(w.has_value());
    EXPECT_EQ(c.multistream_latched(), std::optional<bool>(true));
    c.negotiate_multistream(false);  // refused after the latch
    EXPECT_EQ(c.multistream_latched(), std::optional<bool>(true));
  }());
}

// Covers the primary stream without multistream, a secondary without it and a secondary with it.
// Stream 0 opens in any case; stream 1 opens if multistream was advertised before the latch.
TEST(MediaCarrier, SecondaryStreamNeedsTheMultistreamWireWhenTheCarrierSaysSo) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      bool advertised;
      std::uint32_t sid;
      bool opens;
    };
    for (const Case& k : {Case{false, 0, true}, Case{false, 1, false}, Case{true, 1, true}}) {
      // A fresh carrier per case, because the first open latches the wire and later advertisements
      // could not change it.
      MemoryCarrier c({.refuse_secondary_without_multistream = true});
      c.negotiate_multistream(k.advertised);
      const wire::StreamIdent w_ident{k.sid, 1, {}};
      auto w = co_await c.open_uni(w_ident, LanePriority::Video);
      EXPECT_EQ(w.has_value(), k.opens) << "sid " << k.sid << " advertised " << k.advertised;
      if (!w) EXPECT_EQ(w.error().text, "secondary video requires the multistream wire");
    }
  }());
}

// Calls a sample of operations through the wrapper and looks for their effects on the inner
// carrier, which the test still holds.
TEST(MediaCarrier, SharedReferenceForwardsEveryOperation) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto inner = std::make_shared<const MemoryCarrier>(MemoryCarrierOptions{.wt_frame_probe_lane = true});
    SharedCarrier<MemoryCarrier> shared(inner);
    EXPECT_TRUE(shared.wt_frame_probe_lane());
    EXPECT_FALSE(shared.wt_single_stream_probe_lane());
    const wire::StreamIdent probe_lane{0, 3, {}};
    // The whole write is awaited before anything reads, so the lane's default capacity has to hold
    // these 4 bytes.
    auto written = co_await write_on_lane(shared, probe_lane, bytes_of("unit"));
    EXPECT_EQ(written.value_or(0), 4u);
    // Takes the viewer's end of the lane that the wrapper opened; epoch 3 shows that the ident
    // went through unchanged.
    auto lane = co_await inner->next_opened();
    EXPECT_TRUE(lane.has_value());
    if (!lane) co_return;
    EXPECT_EQ(lane->ident.epoch, 3u);
    auto got = co_await lane->reader.read_exact(4);
    EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}), bytes_of("unit"));
    // A null feedback pointer is counted as a binding too, which is enough to see that the call
    // arrived.
    shared.bind_capacity_feedback(nullptr);
    EXPECT_EQ(inner->feedback_binds(), 1u);
    co_await shared.close_joined();
    EXPECT_TRUE(inner->is_closed());
  }());
}

// Shows back-pressure: a write into a full lane suspends instead of failing, and reading lets it
// go on.
TEST(MemoryCarrier, ThrottledReaderHoldsTheWriterUntilItReads) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    MemoryCarrier c({.uni_capacity = 4});
    // Spawned rather than awaited, because with room for 4 of the 10 bytes it cannot finish before
    // this coroutine reads.
    auto job = rt::spawn(write_on_lane(c, {0, 1, {}}, bytes_of("0123456789")));
    auto lane = co_await c.next_opened();
    EXPECT_TRUE(lane.has_value());
    if (!lane) co_return;
    co_await rt::sleep(std::chrono::seconds(5));
    EXPECT_FALSE(job.is_finished());  // 4 bytes taken, the rest waits for the reader
    EXPECT_EQ(lane->reader.unread(), 4u);
    // Each partial read frees room and wakes the writer, so the two alternate until all 10 bytes
    // have crossed.
    auto got = co_await lane->reader.read_exact(10);
    EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}), bytes_of("0123456789"));
    // The outer value is the joined task's outcome, the inner one the result of write_on_lane.
    auto done = co_await std::move(job);
    EXPECT_EQ(done.value().value_or(0), 10u);
  }());
}

// A write plan can end in two ways, and both must give an error that media_write_retired
// recognises, each with its own text.
TEST(MemoryCarrier, PlannedWriteRetiresOnceTheOwnerLetsGoOrTheDeadlinePasses) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      const char* name;
      bool owner_leaves;
      bool deadline_passes;
      const char* text;
    };
    const Case cases[] = {{"owner leaves", true, false, "media owner retired"},
                          {"deadline passes", false, true, "original media deadline expired"}};
    for (const Case& k : cases) {
      MemoryCarrier c({.uni_capacity = 2});
      const wire::StreamIdent w_ident{0, 1, {}};
      auto w = co_await c.open_uni(w_ident, LanePriority::Video);
      // Shared with the predicate inside the plan, so changing it here is seen by the writer's
      // next check.
      auto wanted = std::make_shared<bool>(true);
      // With no pause record the effective deadline is the given one, 1 second from now.
      w->prepare_media_write(MediaWritePlan{nullptr,
                                            std::make_shared<const std::function<bool()>>([wanted] { return *wanted; }),
                                            rt::now() + std::chrono::seconds(1)});
      const std::array<std::uint8_t, 2> two{1, 2};
      // Fills the lane completely. The next write would have to wait for room, but the plan is
      // checked before the room and ends it.
      EXPECT_EQ((co_await w->write(two)).value_or(0), 2u) << k.name;
      if (k.owner_leaves) *wanted = false;
      // Two seconds is past the 1-second deadline.
      if (k.deadline_passes) co_await rt::sleep(std::chrono::seconds(2));
      auto r = co_await w->write(two);
      EXPECT_FALSE(r.has_value()) << k.name;
      if (!r) {
        EXPECT_TRUE(media_write_retired(r.error())) << k.name;
        EXPECT_EQ(r.error().text, k.text);
      }
    }
  }());
}

// Closing has to reach a waiter on closed, a pending accept_bi, a lane already open and any later
// open.
TEST(MemoryCarrier, CloseFailsOpenLanesAndCompletesEveryClosedWaiter) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    MemoryCarrier c;
    const wire::StreamIdent w_ident{0, 1, {}};
    auto w = co_await c.open_uni(w_ident, LanePriority::Audio);
    auto waiter = rt::spawn(c.closed());
    auto control = rt::spawn(c.accept_bi(LanePriority::Control));
    // Gives both spawned tasks time to run and suspend, so the close below has real waiters to
    // wake.
    co_await rt::sleep(std::chrono::seconds(1));
    EXPECT_FALSE(waiter.is_finished());
    c.close();
    EXPECT_TRUE((co_await std::move(waiter)).has_value());
    auto accepted = co_await std::move(control);
    // The accept task itself finishes normally; the failure is in the inner result.
    EXPECT_FALSE(accepted.value().has_value());
    const std::array<std::uint8_t, 1> one{7};
    auto r = co_await w->write(one);
    EXPECT_FALSE(r.has_value());
    const wire::StreamIdent later{0, 2, {}};
    EXPECT_FALSE((co_await c.open_uni(later, LanePriority::Video)).has_value());
    co_await c.closed();  // a late waiter completes at once
    // Waiting on closed is not counted as a close.
    EXPECT_EQ(c.close_calls(), 1u);
  }());
}

// The names are from the viewer's side: what viewer_w writes is read from the host pair's second
// half, and what the host writes to the first half arrives at viewer_r.
TEST(MemoryCarrier, BidirectionalChannelsAndUnreliableMessagesReachTheHost) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    MemoryCarrier c;
    // The channel is queued before the host asks, so accept_bi finds it without waiting.
    auto [viewer_w, viewer_r] = c.viewer_open_bi(LanePriority::Control);
    auto pair = co_await c.accept_bi(LanePriority::Control);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    const auto hello = bytes_of("hello");
    EXPECT_EQ((co_await viewer_w.write(hello)).value_or(0), 5u);
    EXPECT_EQ((co_await pair->second.read_exact(5)).value_or(std::vector<std::uint8_t>{}), hello);
    EXPECT_EQ((co_await pair->first.write(hello)).value_or(0), 5u);
    EXPECT_EQ((co_await viewer_r.read_exact(5)).value_or(std::vector<std::uint8_t>{}), hello);

    // The queue holds 128 messages; the 129th is dropped, not waited for.
    for (std::size_t i = 0; i < kUnreliableQueue; ++i) EXPECT_TRUE(c.viewer_send_unreliable({1}));
    EXPECT_FALSE(c.viewer_send_unreliable({2}));
    auto rx = c.unreliable_rx();
    EXPECT_TRUE(rx.has_value());
    EXPECT_FALSE(c.unreliable_rx().has_value());  // given once
    if (!rx) co_return;
    // The queue keeps its order, and the refused message left no trace in it.
    auto first = co_await rx->recv();
    EXPECT_EQ(first, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}));
  }());
}

}  // namespace
}  // namespace tavric_host::carrier
