#include "host/lanes/stream_supervisor/wt_chroma_observed.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using pump_b3::dc_pump::LaneIoError;

struct Book final : NonbaseWrites {
  bool mixed_chroma_capacity() override { return mixed_tracking; }
  void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) override { reports.emplace_back(sid, epoch); }
  bool mixed_tracking = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
};

// Takes two bytes per call.
struct TwoByteWriter {
  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    co_return std::min<std::size_t>(2, bytes.size());
  }
  rt::Task<std::expected<void, LaneIoError>> flush() { co_return std::expected<void, LaneIoError>{}; }
};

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
        EXPECT_EQ((co_await lane.write(data)).value(), 0u);
      } else {
        EXPECT_TRUE(co_await pump_b3::dc_pump::write_bounded(lane, data, "mac-chroma-unit"));
      }
    }(&c, book));
    EXPECT_EQ(book->reports.size(), c.reports);
    for (const auto& r : book->reports) EXPECT_EQ(r, (std::pair<std::uint32_t, std::uint32_t>(3, 8)));
  }
  // Without a book nothing is reported and the write goes through.
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    WtChromaObserved<TwoByteWriter> lane(TwoByteWriter{}, nullptr, 3, 8, false);
    const std::vector<std::uint8_t> data(3, 1);
    EXPECT_TRUE(co_await pump_b3::dc_pump::write_bounded(lane, data, "mac-chroma-unit"));
  }());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
