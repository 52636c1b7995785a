#include "host/lanes/stream_supervisor/lane_close.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using lane_pump::dc_pump::LaneIoError;

struct ClosingWriter {
  enum class Mode { Closes, Fails, Wedges, ClosesAtTheBound };
  Mode mode;
  rt::Task<std::expected<void, LaneIoError>> shutdown() {
    switch (mode) {
      case Mode::Fails: co_return std::unexpected(LaneIoError{"stream reset", false});
      case Mode::Wedges: co_await rt::pending(); break;
      case Mode::ClosesAtTheBound: co_await rt::sleep(kLaneCloseBound); break;
      case Mode::Closes: break;
    }
    co_return std::expected<void, LaneIoError>{};
  }
};

TEST(CloseSecondaryLaneTest, AWedgedShutdownEndsAtTheBound) {
  using M = ClosingWriter::Mode;
  struct Case {
    M mode;
    bool stopped;  // closed because its owner stopped the lane
    std::string result;
    rt::Duration took;
  };
  const Case cases[] = {
      {M::Closes, false, "ok", 0s},
      {M::Fails, false, "secondary lane close failed: stream reset", 0s},
      {M::Wedges, false, "secondary lane close did not complete within its bound (wedged transport)", 2s},
      {M::ClosesAtTheBound, false, "ok", 2s},  // done at the very instant: it counts as closed
      {M::Closes, true, "ok", 0s},
      {M::Wedges, true, "secondary lane close did not complete within its bound (wedged transport)", 1s},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case* c) -> rt::Task<void> {
      ClosingWriter w{c->mode};
      const rt::Instant start = rt::now();
      // Named: g++ 12 may destroy a temporary of an await expression twice.
      rt::Task<Result> close = c->stopped ? close_stopped_lane(w) : close_secondary_lane(w);
      Result r = co_await std::move(close);
      EXPECT_EQ(r ? std::string("ok") : r.error().text, c->result);
      EXPECT_EQ(rt::now() - start, c->took) << c->result;
    }(&c));
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
