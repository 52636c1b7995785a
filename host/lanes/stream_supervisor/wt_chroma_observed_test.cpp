/*
 * Checks that WtChromaObserved passes writes, plans, abandonment and close on to the writer it
 * wraps, while reporting writes to a NonbaseWrites book. Static assertions pin which carrier
 * concepts the wrapper meets over a plain writer and over a planning one. The run-time tests build
 * a lane over a small fake writer, run it on a virtual-time runtime and then read what the writer
 * or the book recorded.
 */
#include "host/lanes/stream_supervisor/wt_chroma_observed.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using lane_pump::dc_pump::LaneIoError;

// Keeps the reports as (sid, epoch) pairs in arrival order, duplicates included, so a write taken
// in several pieces can be counted.
struct Book final : NonbaseWrites {
  bool mixed_chroma_capacity() override { return mixed_tracking; }
  void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) override { reports.emplace_back(sid, epoch); }
  bool mixed_tracking = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
};

// Takes two bytes per call.
struct TwoByteWriter {
  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    // Short writes make the caller loop: 5 bytes go as 2, 2 and 1, and an empty span answers 0.
    co_return std::min<std::size_t>(2, bytes.size());
  }
  rt::Task<std::expected<void, LaneIoError>> flush() { co_return std::expected<void, LaneIoError>{}; }
};

// A writer that takes plans and closes its stream, counting what reaches it.
struct PlanWriter : TwoByteWriter {
  rt::Task<std::expected<void, LaneIoError>> shutdown() {
    ++closes;
    co_return std::expected<void, LaneIoError>{};
  }
  void prepare_media_write(carrier::MediaWritePlan p) { plan = std::move(p); }
  // The test looks for this 9, and for the 4 below, to see that the answers come from the inner
  // writer.
  std::optional<carrier::AbandonReceipt> abandon_inflight() { return carrier::AbandonReceipt{.framed_bytes = 9}; }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return 4; }
  std::optional<carrier::MediaWritePlan> plan;
  int closes = 0;
};

// The lane writes through the observed writer as through the inner one: plans
// and closes only where the inner writer has them.
static_assert(!carrier::AbandonWrite<WtChromaObserved<TwoByteWriter>>);
static_assert(!carrier::ClosableLaneWriter<WtChromaObserved<TwoByteWriter>>);
static_assert(carrier::AbandonWrite<WtChromaObserved<PlanWriter>>);
static_assert(carrier::ClosableLaneWriter<WtChromaObserved<PlanWriter>>);

TEST(WtChromaObservedTest, PlansAbandonmentAndCloseReachTheInnerWriter) {
  auto runtime = rt::Runtime::virtual_time();
  WtChromaObserved<PlanWriter> lane(PlanWriter{}, nullptr, 0, 0, false);
  lane.prepare_media_write(carrier::MediaWritePlan{.deadline = rt::Instant{}});
  // The writer was passed in as a temporary, so what it recorded is read through inner().
  EXPECT_TRUE(lane.inner().plan.has_value());
  EXPECT_EQ(lane.abandon_inflight()->framed_bytes, 9u);
  EXPECT_EQ(lane.sctp_abandoned_chunks(), 4u);
  runtime.block_on([](WtChromaObserved<PlanWriter>* lane) -> rt::Task<void> {
    auto closing = lane->shutdown();
    EXPECT_TRUE((co_await std::move(closing)).has_value());
  }(&lane));
  EXPECT_EQ(lane.inner().closes, 1);
}

TEST(WtChromaObservedTest, EachCallWithBytesIsReportedUnlessTheBookTracksMixedChromaItself) {
  struct Case {
    bool mixed, book_tracks;
    std::size_t bytes;
    std::size_t reports;
  };
  const Case cases[] = {
      {false, false, 5, 3},  // taken in three pieces: three reports
      {true, false, 5, 3},  {false, true, 5, 3},
      {true, true, 5, 0},   {false, false, 0, 0},  // a zero-length write reports nothing
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    auto book = std::make_shared<Book>();
    book->mixed_tracking = c.book_tracks;
    runtime.block_on([](const Case* c, std::shared_ptr<Book> book) -> rt::Task<void> {
      WtChromaObserved<TwoByteWriter> lane(TwoByteWriter{}, book, 3, 8, c->mixed);
      const std::vector<std::uint8_t> data(c->bytes, 1);
      if (data.empty()) {
        // Calls write directly so that the wrapper itself is handed the empty span; taking 0 bytes
        // must count as success.
        EXPECT_EQ((co_await lane.write(data)).value(), 0u);
      } else {
        EXPECT_TRUE(co_await lane_pump::dc_pump::write_bounded(lane, data, "mac-chroma-unit"));
      }
    }(&c, book));
    EXPECT_EQ(book->reports.size(), c.reports);
    // The lane was built with 3 and 8, and each piece must carry that same pair; for rows without
    // reports this loop checks nothing.
    for (const auto& r : book->reports) EXPECT_EQ(r, (std::pair<std::uint32_t, std::uint32_t>(3, 8)));
  }
  // Without a book nothing is reported and the write goes through.
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    WtChromaObserved<TwoByteWriter> lane(TwoByteWriter{}, nullptr, 3, 8, false);
    const std::vector<std::uint8_t> data(3, 1);
    // Three bytes take two writes, 2 and then 1, so the null book is met on a repeated write too.
    EXPECT_TRUE(co_await lane_pump::dc_pump::write_bounded(lane, data, "mac-chroma-unit"));
  }());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
