// A viewer closing its page ends its WebTransport session the ordinary way;
// the host must not report that as a failure. The session runs under the
// real session task and supervisor, whose end reason (its control lane
// ended, a lane's close found the viewer's side gone) is what the request
// is answered with: told quietly when the viewer had gone before the host
// closed anything, kept as the failure it is when the host ended a session
// the viewer was still in.
#include "host/assembly/reference_host/viewer_leaving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::reference_host {
// Named, not anonymous: the test program is built as one unit.
namespace leaving_cases {

namespace rt = platform::runtime;
namespace ms = media_session;
namespace ss = stream_supervisor;
using platform::log::Level;

constexpr std::string_view kQuietLine = "session ended — the viewer closed its page";

class NoStreams final : public session_shutdown::OwnedStreams {
 public:
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t) override { return {}; }
  void settle(std::uint64_t) override {}
};

// The viewer's side of the session: gone once the viewer closed its page,
// or once the host closed the session (its WebTransport session has ended
// either way, as the real one reports).
struct ViewerSide {
  std::atomic<bool> gone{false};
  rt::CancellationToken ended;  // the halves notice the end
};

class Carrier final : public session_supervisor::SupervisedCarrier {
 public:
  explicit Carrier(std::shared_ptr<ViewerSide> side) : side_(std::move(side)) {}
  void close() override {
    side_->gone.store(true);
    side_->ended.cancel();
  }
  rt::Task<void> peer_closed() override { co_await rt::pending(); }

 private:
  std::shared_ptr<ViewerSide> side_;
};

// A body whose control task (or media) ends with the given result once the
// viewer's side ends; the other half runs on until it is dropped.
class Body final : public ms::ReferenceSessionBody {
 public:
  Body(std::shared_ptr<ViewerSide> side, std::optional<ss::Result> control, std::optional<ss::Result> media)
      : side_(std::move(side)), control_(std::move(control)), media_(std::move(media)) {}
  std::shared_ptr<session_supervisor::SupervisedCarrier> carrier() override { return std::make_shared<Carrier>(side_); }
  rt::JoinHandle<ss::Result> spawn_control(ms::ControlTaskStart) override { return rt::spawn(half(side_, control_)); }
  rt::Task<ss::Result> media(ms::MediaBodyStart) override { return half(side_, media_); }

 private:
  static rt::Task<ss::Result> half(std::shared_ptr<ViewerSide> side, std::optional<ss::Result> end) {
    if (!end) co_await rt::pending();
    co_await side->ended.cancelled();
    co_return *end;
  }
  std::shared_ptr<ViewerSide> side_;
  std::optional<ss::Result> control_;
  std::optional<ss::Result> media_;
};

struct Case {
  const char* name;
  bool page_closed;  // the viewer went first; else the host ends the session
  std::optional<ss::Result> control;
  std::optional<ss::Result> media;
  std::optional<std::string> failure;  // what the request is answered with
};

TEST(ViewerLeaving, APageCloseEndsQuietlyAndARealFailureStaysOne) {
  const std::vector<Case> cases{
      {"the control lane ends with the page", true, ss::Result{}, std::nullopt, std::nullopt},
      {"the control read fails as the connection goes", true, ss::fail("control stream read failed: connection closed"),
       std::nullopt, std::nullopt},
      {"the primary lane's close finds the viewer gone", true, std::nullopt,
       ss::fail("secondary lane close failed: stream reset", ss::LaneEnd::viewer_closed), std::nullopt},
      {"a lane ended by the viewer's close, seen first", false, std::nullopt,
       ss::fail("the viewer closed the channel", ss::LaneEnd::viewer_closed), std::nullopt},
      {"the host ends a live session on its control's failure", false, ss::fail("negotiated control liveness expired"),
       std::nullopt, "control lane ended: negotiated control liveness expired"},
      {"the host ends a live session on its media's fault", false, std::nullopt,
       ss::fail("primary base lane could not be opened: no stream credit"),
       "primary base lane could not be opened: no stream credit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const std::expected<void, std::string> answered =
        runtime.block_on([](Case c) -> rt::Task<std::expected<void, std::string>> {
          auto side = std::make_shared<ViewerSide>();
          const ViewerLeaving leaving([side] { return side->gone.load(); });
          auto body = std::make_shared<Body>(side, c.control, c.media);
          ms::MediaSessionStart start{.body = leaving.watch(body),
                                      .shutdown = session_shutdown::SessionShutdown(std::make_shared<NoStreams>())};
          auto running = ms::run_b3_session(std::move(start), ms::SessionServices{});
          co_await rt::sleep(std::chrono::milliseconds(10));
          if (c.page_closed) side->gone.store(true);
          side->ended.cancel();
          ss::Result ended = co_await std::move(running);
          EXPECT_FALSE(ended.has_value()) << "the supervisor's own verdict is an end reason, not success";
          co_return leaving.report(ended);
        }(c));
    platform::log::testing::reset_global();

    std::size_t quiet = 0;
    for (const auto& e : log->events()) {
      EXPECT_NE(e.level, Level::warn) << e.payload;
      if (e.payload.starts_with(kQuietLine)) {
        ++quiet;
        EXPECT_EQ(e.level, Level::info);
      }
    }
    if (c.failure) {
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error(), *c.failure);
      EXPECT_EQ(quiet, 0u);
    } else {
      EXPECT_TRUE(answered.has_value()) << answered.error();
      EXPECT_EQ(quiet, 1u);
    }
  }
}

}  // namespace leaving_cases

namespace session_end_cases {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
using platform::log::Level;

constexpr std::string_view kEndLine = "reference session ended";

// How one session goes: its end told with a result, or its task dropped
// before it could tell one (the host stopping under it).
struct Way {
  const char* name;
  const char* carrier;
  std::optional<ss::Result> told;  // none: dropped while it runs
  std::string how;                 // what its one line says
};

// Every session, however it ends, writes its one end line under the number
// it was taken with (numbers run from 1 across carriers, as the viewers
// opened them); telling twice, or dropping after telling, adds nothing.
TEST(SessionEnds, EverySessionEndedAnyWayLogsItsNumberOnce) {
  const std::vector<Way> ways{
      {"the session ends cleanly", "wt", ss::Result{}, "\"closed\""},
      {"the viewer closed its page", "webrtc", ss::fail("the viewer closed the channel", ss::LaneEnd::viewer_closed),
       "\"the viewer closed the channel\""},
      {"the host ends it on a failure", "wt", ss::fail("negotiated control liveness expired"),
       "\"negotiated control liveness expired\""},
      {"its task is dropped while it runs", "webrtc", std::nullopt, "\"dropped\""},
      {"a direct session of a remote viewer", "rwt", ss::Result{}, "\"closed\""},
  };
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::vector<Way> ways) -> rt::Task<void> {
    SessionEnds ends;
    for (const Way& w : ways) {
      SessionEnds::SessionEnd end = ends.take(w.carrier);
      // The session's task owns its end, as the host's do.
      auto running = rt::spawn([](SessionEnds::SessionEnd end, std::optional<ss::Result> told) -> rt::Task<void> {
        co_await rt::sleep(std::chrono::milliseconds(5));
        if (!told) co_await rt::pending();
        end.ended(*told);
        end.ended(ss::fail("a second end"));
      }(std::move(end), w.told));
      if (w.told) {
        co_await std::move(running);
      } else {
        co_await rt::sleep(std::chrono::milliseconds(20));
        running.abort();
        co_await rt::sleep(std::chrono::milliseconds(5));
      }
    }
  }(ways));
  platform::log::testing::reset_global();

  std::vector<std::string> lines;
  for (const auto& e : log->events()) {
    if (!e.payload.starts_with(kEndLine)) continue;
    EXPECT_EQ(e.level, Level::info);
    lines.push_back(e.payload);
  }
  ASSERT_EQ(lines.size(), ways.size()) << "one line per session, no more";
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].name);
    const std::string want = std::string(kEndLine) + " session=" + std::to_string(i + 1) + " carrier=\"" +
                             ways[i].carrier + "\" how=" + ways[i].how;
    EXPECT_EQ(lines[i], want);
  }
}

}  // namespace session_end_cases
}  // namespace tavric_host::reference_host
