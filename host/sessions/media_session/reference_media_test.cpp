/*
 * Checks which media mode a session ends up in, the rates its capture is asked for, and how a
 * refused capture reaches the caller. The first two tests run `run_reference_media` against fakes:
 * one records each start request, the other turns the chosen mode into an error text that can be
 * compared. The last test drives the real `ZeroCopyReferenceCapture` against the fake window
 * server. Each session runs to its end inside `block_on` on a virtual-time runtime, so the
 * assertions afterwards read settled state.
 */
#include "host/sessions/media_session/reference_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::media_session {
namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;

// Starts a capture unless told why not; records the rates it was asked for.
struct Capture final : ReferenceCapture {
  std::optional<std::string> refusal;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  rt::Task<std::expected<CaptureFeed, std::string>> start(std::uint32_t base, std::uint32_t chroma) override {
    // Recorded before the refusal is looked at, so a refused start still counts as asked.
    asked.emplace_back(base, chroma);
    if (refusal) co_return std::unexpected(*refusal);
    // Only the receiver is kept and the sender goes at once; that is enough here because the fake
    // modes never read the feed.
    co_return CaptureFeed{.base = rt::broadcast::channel<video_au::BaseAu>(4).second};
  }
};

// Each mode ends with its own name as the session's error, so the result
// says which ran.
struct Modes final : ReferenceMediaModes {
  rt::Task<Result> native(CaptureFeed, MediaBodyStart) override { co_return ss::fail("native"); }
  rt::Task<Result> supervised(CaptureFeed, MediaBodyStart) override { co_return ss::fail("supervised"); }
  rt::Task<Result> unsupervised(CaptureFeed, MediaBodyStart) override { co_return ss::fail("unsupervised"); }
};

TEST(ReferenceMedia, ZeroCopyFirstThenCaptureThenExactlyOneMode) {
  struct Case {
    const char* name;
    bool zero_copy;
    bool native;
    bool supervised;
    std::optional<std::string> capture_refusal;
    std::string ended;  // the session's error
    bool captured;
  };
  const std::string no_display =
      "ScreenCaptureKit found no capturable display — grant Screen Recording permission in System Settings → "
      "Privacy & Security, then retry";
  // The flags overlap on purpose. The first row asks for multi-stream yet must stop before the
  // capture, the second sets both native and supervised and native must win, and the last has its
  // capture refused, so the refusal must come back unchanged instead of a mode's name.
  const std::vector<Case> cases = {
      {"no zero-copy", false, false, true, std::nullopt, std::string(media_exclusivity::kZeroCopyOnly), false},
      {"native beside multi-stream", true, true, true, std::nullopt, "native", true},
      {"multi-stream", true, false, true, std::nullopt, "supervised", true},
      {"one primary lane", true, false, false, std::nullopt, "unsupervised", true},
      {"no display to capture", true, false, true, no_display, no_display, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    capture->refusal = c.capture_refusal;
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // `capture` is copied into the coroutine's frame; `c` stays a reference, which holds because
    // `block_on` returns before the loop moves on.
    const Result result = runtime.block_on([](const Case& c, std::shared_ptr<Capture> capture) -> rt::Task<Result> {
      auto [desired_tx, desired_rx] = rt::watch::channel(ss::DesiredSubs{.sids = {0}});
      auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
      MediaBodyStart start{.desired_subs = std::move(desired_rx),
                           .applied_gen = std::move(applied_tx),
                           .zero_copy_allowed = c.zero_copy,
                           .supervised = c.supervised,
                           .native = c.native};
      ReferenceMediaParts parts{.capture = capture, .modes = std::make_shared<Modes>()};
      co_return co_await run_reference_media(std::move(start), std::move(parts));
    }(c, capture));
    // Put back before the first ASSERT, which would leave the test early with the recorder still
    // installed.
    platform::log::testing::reset_global();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.ended);
    EXPECT_EQ(capture->asked.size(), c.captured ? 1u : 0u);
    // Only the supervised branch logs its choice, so the other rows must count zero.
    EXPECT_EQ(log->count("session media: supervised"), c.ended == "supervised" ? 1u : 0u);
  }
}

TEST(ReferenceMedia, TheCaptureIsAskedForTheRatesInBitsPerSecondSaturating) {
  auto capture = std::make_shared<Capture>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  (void)runtime.block_on([](std::shared_ptr<Capture> capture) -> rt::Task<Result> {
    auto [desired_tx, desired_rx] = rt::watch::channel(ss::DesiredSubs{.sids = {0}});
    auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
    MediaBodyStart start{
        .desired_subs = std::move(desired_rx), .applied_gen = std::move(applied_tx), .zero_copy_allowed = true};
    // 4295 Mbit/s is 4,295,000,000 bit/s, just past the 32-bit maximum of 4,294,967,295, so the
    // base rate must clamp; a wrapped product would be 32,704. The chroma rate fits and becomes
    // 16,000,000.
    ReferenceMediaParts parts{
        .capture = capture, .modes = std::make_shared<Modes>(), .base_mbps = 4295, .chroma_mbps = 16};
    co_return co_await run_reference_media(std::move(start), std::move(parts));
  }(capture));
  ASSERT_EQ(capture->asked.size(), 1u);
  EXPECT_EQ(capture->asked[0], (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 16000000u}));
}

TEST(ZeroCopyReferenceCapture, WithoutScreenRecordingTheSessionHearsWhyAndNothingStarts) {
  namespace cg = platform::mac::coregraphics;
  cg::testing::reset();
  // A main display is present, so the refusal below can only come from the denied screen capture
  // access.
  cg::testing::add_display(
      {.id = 4, .bounds = {0, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144, .main = true});
  cg::testing::set_screen_capture_access(false);
  auto zero_copy = std::make_shared<source::ZeroCopyCapture>();
  ZeroCopyReferenceCapture capture(zero_copy);
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const auto started = runtime.block_on(capture.start(8'000'000, 4'000'000));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), source::NO_DISPLAY_ERROR);
  // A refused start must leave no display recorded as started.
  EXPECT_EQ(zero_copy->started_display(), std::nullopt);
  cg::testing::set_screen_capture_access(true);
  cg::testing::reset();
}

}  // namespace
}  // namespace tavric_host::media_session
