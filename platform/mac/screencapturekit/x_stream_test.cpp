// Streams over a real X display: a private Xvfb per test, selected with
// TAVRIC_X11_DISPLAY as the host would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

namespace platform::mac::screencapturekit {
namespace {

namespace cg = coregraphics;
namespace cv = corevideo;

struct XRecorder : StreamOutput {
  std::mutex mu;
  std::vector<cv::SampleBuffer> samples;
  void did_output_sample_buffer(const cv::SampleBuffer& sample, OutputType) override {
    std::lock_guard lock(mu);
    samples.push_back(sample);
  }
  std::vector<cv::SampleBuffer> take() {
    std::lock_guard lock(mu);
    return std::exchange(samples, {});
  }
};

struct XDelegate : StreamDelegate {
  std::mutex mu;
  std::vector<Error> errors;
  void did_stop_with_error(const Error& e) override {
    std::lock_guard lock(mu);
    errors.push_back(e);
  }
  void stream_stopped(const std::string&) override {}
  std::vector<Error> seen() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// The BGRA pixel at (x, y) of a frame.
std::array<int, 3> x_pixel(const cv::SampleBuffer& s, std::uint32_t x, std::uint32_t y) {
  const auto pb = s.image.get();
  cv::lock_base_address(pb, cv::kLockReadOnly);
  const std::uint8_t* p = cv::base_address(pb) + cv::bytes_per_row(pb) * y + std::size_t{x} * 4;
  std::array<int, 3> out{p[0], p[1], p[2]};
  cv::unlock_base_address(pb, cv::kLockReadOnly);
  return out;
}

::testing::AssertionResult x_near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 4)
      return ::testing::AssertionFailure() << "B" << got[0] << " G" << got[1] << " R" << got[2] << ", wanted B"
                                           << want[0] << " G" << want[1] << " R" << want[2];
  return ::testing::AssertionSuccess();
}

// Whether the union of `rects` covers `want`.
bool x_covers(const std::vector<cv::DirtyRect>& rects, cv::DirtyRect want) {
  double x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
  for (const auto& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  return x0 <= want.x && y0 <= want.y && x1 >= want.x + want.width && y1 >= want.y + want.height;
}

class XStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = x11::PrivateServer::start({.width = 320, .height = 240});
    if (!started) {
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
    selected_.emplace("TAVRIC_X11_DISPLAY", server_->display());
    cg::testing::reset();
    testing::reset();
    // The scripted model is not what an X-backed stand-in shows.
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}, .pixel_width = 1920, .pixel_height = 1080});
    client_.emplace(server_->display());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    testing::reset();
    cg::testing::reset();
  }

  std::shared_ptr<Stream> started(const ContentFilter& filter, const StreamConfiguration& config,
                                  const std::shared_ptr<XRecorder>& rec, const std::shared_ptr<XDelegate>& del) {
    auto stream = Stream::create(filter, config, del);
    EXPECT_TRUE(stream->add_stream_output(rec, OutputType::screen, queue_));
    std::promise<std::optional<Error>> p;
    stream->start_capture([&](std::optional<Error> e) { p.set_value(std::move(e)); });
    const auto error = p.get_future().get();
    EXPECT_FALSE(error) << error->text;
    return stream;
  }

  ContentFilter display_filter() {
    auto content = get_shareable_content();
    EXPECT_TRUE(content && !content->displays.empty()) << (content ? "no displays" : content.error().text);
    return ContentFilter::display_excluding_applications(content && !content->displays.empty() ? content->displays[0]
                                                                                               : Display{1, 0, 0});
  }

  std::unique_ptr<x11::PrivateServer> server_;
  std::optional<env::ScopedVar> selected_;
  std::optional<x11::TestClient> client_;
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("x-stream-test");
};

TEST_F(XStream, ContentAndQueriesAreTheXDisplays) {
  auto content = get_shareable_content();
  ASSERT_TRUE(content) << content.error().text;
  ASSERT_EQ(content->displays.size(), 1U);
  EXPECT_EQ(content->displays[0].display_id, 1U);
  EXPECT_EQ(content->displays[0].width, 320U);
  EXPECT_EQ(content->displays[0].height, 240U);
  EXPECT_EQ(cg::main_display_id(), 1U);
  EXPECT_EQ(cg::display_bounds(1), (cg::Rect{0, 0, 320, 240}));
  ASSERT_TRUE(cg::display_copy_display_mode(1));
  EXPECT_EQ(cg::display_copy_display_mode(1)->pixel_width, 320U);
  EXPECT_FALSE(cg::display_is_online(2));

  const auto w = client_->window({30, 40, 100, 50}, 0x112233);
  client_->set_text(w, "_NET_WM_NAME", "UTF8_STRING", "Terminal");
  client_->set_cards(w, "_NET_WM_PID", "CARDINAL", {321});
  client_->map(w);
  client_->set_cards(client_->root(), "_NET_CLIENT_LIST", "WINDOW", {w});
  content = get_shareable_content();
  ASSERT_TRUE(content);
  ASSERT_EQ(content->windows.size(), 1U);
  EXPECT_EQ(content->windows[0].window_id, w);
  EXPECT_EQ(content->windows[0].title, "Terminal");
  EXPECT_EQ(content->windows[0].frame, (cg::Rect{30, 40, 100, 50}));
  ASSERT_TRUE(content->windows[0].owning_application);
  EXPECT_EQ(content->windows[0].owning_application->process_id, 321);
  const auto rows = cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenOnly, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ(std::get<std::string>(rows->at(0).at(cg::kWindowName)), "Terminal");
}

TEST_F(XStream, WhatIsDrawnGoesOutBetweenTicksNoSoonerThanTheSpacing) {
  auto rec = std::make_shared<XRecorder>();
  auto del = std::make_shared<XDelegate>();
  auto stream = started(display_filter(), {.width = 320, .height = 240}, rec, del);
  testing::deliver_drawn(std::chrono::hours(1));  // the first picture is due at once
  ASSERT_EQ(rec->take().size(), 1U);

  testing::deliver_drawn(std::chrono::nanoseconds(0));
  EXPECT_TRUE(rec->take().empty()) << "nothing drawn: no callback, not even an idle one";

  client_->fill_root({10, 20, 30, 40}, 0x00ff00);
  testing::deliver_drawn(std::chrono::hours(1));
  EXPECT_TRUE(rec->take().empty()) << "the last picture is younger than the spacing";
  testing::deliver_drawn(std::chrono::nanoseconds(0));
  auto got = rec->take();
  ASSERT_EQ(got.size(), 1U) << "what was drawn goes out without waiting for a tick";
  ASSERT_TRUE(got[0].image);
  ASSERT_TRUE(got[0].dirty_rects);
  EXPECT_TRUE(x_covers(*got[0].dirty_rects, {10, 20, 30, 40}));
  EXPECT_TRUE(x_near(x_pixel(got[0], 12, 22), {0x00, 0xff, 0x00}));

  testing::tick();  // delivered already: the tick is idle
  got = rec->take();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].status, cv::FrameStatus::idle);
  EXPECT_TRUE(del->seen().empty());
}

// When each picture of an X stream reached its output (idle frames left out).
struct XArrivals : StreamOutput {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  void did_output_sample_buffer(const cv::SampleBuffer& sample, OutputType) override {
    if (sample.status != cv::FrameStatus::complete) return;
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  }
  // Waits up to `ms` for the `n`th picture; its time, or none.
  std::optional<std::chrono::steady_clock::time_point> nth(std::size_t n, int ms) {
    for (int waited = 0; waited < ms; waited += 2) {
      {
        std::lock_guard lock(mu);
        if (at.size() >= n) return at[n - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
};

// The frame clock between its ticks (half a second apart here): the first
// drawing after a still spell goes as soon as the server reports it, and
// drawing just after a picture waits for the spacing to end, not for the
// tick after it.
TEST_F(XStream, TheFrameClockFollowsTheDrawingBetweenItsTicks) {
  using std::chrono::milliseconds;
  auto rec = std::make_shared<XArrivals>();
  auto del = std::make_shared<XDelegate>();
  auto stream = Stream::create(display_filter(), {.width = 320, .height = 240}, del);
  ASSERT_TRUE(stream->add_stream_output(rec, OutputType::screen, queue_));
  const testing::FrameClock clock(2);
  std::promise<std::optional<Error>> p;
  stream->start_capture([&](std::optional<Error> e) { p.set_value(std::move(e)); });
  ASSERT_FALSE(p.get_future().get());
  const auto first = rec->nth(1, 5000);
  ASSERT_TRUE(first) << "no first picture";

  std::this_thread::sleep_until(*first + milliseconds(650));  // past the idle tick at 500 ms
  const auto drawn = std::chrono::steady_clock::now();
  client_->fill_root({10, 10, 20, 20}, 0xff0000);
  const auto second = rec->nth(2, 2000);
  ASSERT_TRUE(second);
  EXPECT_LT(*second - drawn, milliseconds(200)) << "the drawing waited for the tick at 1,000 ms";

  client_->fill_root({40, 10, 20, 20}, 0x00ff00);
  const auto third = rec->nth(3, 2000);
  ASSERT_TRUE(third);
  EXPECT_GE(*third - *second, milliseconds(400)) << "two pictures closer than the clock's period";
  EXPECT_LT(*third - *second, milliseconds(700)) << "the drawing waited for a tick after the spacing";
  stream->stop_capture([](const std::optional<Error>&) {});
  EXPECT_TRUE(del->seen().empty());
}

TEST_F(XStream, FramesShowTheScreenAndWhatWasDrawn) {
  ASSERT_EQ(test_support::run_command({"xsetroot", "-display", server_->display(), "-solid", "#3366cc"}).exit_code, 0);
  struct Case {
    std::uint32_t width, height;
    cv::DirtyRect drawn_in_stream;  // the drawn rectangle below, in stream pixels
  };
  const Case cases[] = {{320, 240, {200, 120, 80, 40}}, {160, 120, {100, 60, 40, 20}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    auto rec = std::make_shared<XRecorder>();
    auto del = std::make_shared<XDelegate>();
    auto stream = started(display_filter(), {.width = c.width, .height = c.height}, rec, del);
    testing::tick();
    auto got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    ASSERT_TRUE(got[0].image);
    EXPECT_EQ(cv::width(got[0].image.get()), c.width);
    EXPECT_TRUE(x_near(x_pixel(got[0], 0, 0), {0xcc, 0x66, 0x33}));
    EXPECT_TRUE(x_near(x_pixel(got[0], c.width - 1, c.height - 1), {0xcc, 0x66, 0x33}));
    ASSERT_TRUE(got[0].dirty_rects);
    EXPECT_TRUE(x_covers(*got[0].dirty_rects, {0, 0, double(c.width), double(c.height)}));
    // Each buffer tells an encoder keeping the picture before which rows changed.
    const auto first_note = cv::picture_note(got[0].image.get());
    ASSERT_TRUE(first_note);
    EXPECT_NE(first_note->source, 0U);
    EXPECT_FALSE(cv::rows_changed_since(*first_note, first_note->picture - 1)) << "the first picture is new whole";

    testing::tick();  // nothing drawn: an idle callback
    got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].status, cv::FrameStatus::idle);
    EXPECT_FALSE(got[0].image);

    client_->fill_root({200, 120, 80, 40}, 0x00ff00);
    testing::tick();
    got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    ASSERT_TRUE(got[0].image);
    ASSERT_TRUE(got[0].dirty_rects);
    EXPECT_TRUE(x_covers(*got[0].dirty_rects, c.drawn_in_stream));
    for (const auto& r : *got[0].dirty_rects) EXPECT_LE(r.width * r.height, c.width * c.height / 4.0);
    EXPECT_TRUE(x_near(x_pixel(got[0], std::uint32_t(c.drawn_in_stream.x) + 2, std::uint32_t(c.drawn_in_stream.y) + 2),
                       {0x00, 0xff, 0x00}));
    const auto note = cv::picture_note(got[0].image.get());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, first_note->source);
    const auto rows = cv::rows_changed_since(*note, first_note->picture);
    ASSERT_TRUE(rows);
    const auto drawn_first = static_cast<std::uint32_t>(c.drawn_in_stream.y);
    const auto drawn_end = drawn_first + static_cast<std::uint32_t>(c.drawn_in_stream.height);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      const bool named =
          std::any_of(rows->begin(), rows->end(), [&](const cv::RowBand& b) { return b.first <= y && y < b.end; });
      if (y >= drawn_first && y < drawn_end) EXPECT_TRUE(named) << "row " << y << " was drawn";
    }
    std::uint32_t named_rows = 0;
    for (const auto& b : *rows) named_rows += b.end - b.first;
    EXPECT_LE(named_rows, c.height / 2) << "only the drawing's rows";
    client_->fill_root({0, 0, 320, 240}, 0x3366cc);  // back as it was for the next case
  }
}

// Frames taken while the ones before are still held land in storage new to
// the pool, yet each fetches only what was drawn and its note names only
// those rows: the pool's storage is prepared from the first frame. (Were a
// buffer new to the pool captured whole, the first keys typed into a large
// screen would each wait for the whole picture.) Every pixel is still the
// screen's.
TEST_F(XStream, FramesInStorageNewToThePoolFetchOnlyWhatWasDrawn) {
  ASSERT_EQ(test_support::run_command({"xsetroot", "-display", server_->display(), "-solid", "#3366cc"}).exit_code, 0);
  auto rec = std::make_shared<XRecorder>();
  auto del = std::make_shared<XDelegate>();
  auto stream = started(display_filter(), {.width = 320, .height = 240, .queue_depth = 3}, rec, del);
  testing::tick();
  std::vector<cv::SampleBuffer> held = rec->take();
  ASSERT_EQ(held.size(), 1U);
  struct Drawing {
    x11::Rect area;
    std::uint32_t rgb;
  };
  // Each held until the end, so each next frame needs storage no frame used.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> drawn_rows;
  for (const Drawing d : {Drawing{{200, 120, 80, 40}, 0x00ff00}, Drawing{{10, 200, 30, 20}, 0xff0000}}) {
    SCOPED_TRACE(::testing::Message() << "a drawing at row " << d.area.y << ", frame " << held.size() + 1);
    client_->fill_root(d.area, d.rgb);
    testing::tick();
    auto got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    ASSERT_TRUE(got[0].image);
    EXPECT_NE(cv::storage_mark(got[0].image.get()).storage, cv::storage_mark(held.back().image.get()).storage);
    const auto was = cv::picture_note(held.back().image.get()), is = cv::picture_note(got[0].image.get());
    ASSERT_TRUE(was && is);
    const auto rows = cv::rows_changed_since(*is, was->picture);
    ASSERT_TRUE(rows) << "the frame was captured whole";
    // This drawing's rows, and none but those of the drawings so far (a
    // buffer prepared with the first frame fetches the ones it missed).
    drawn_rows.emplace_back(d.area.y, d.area.y + d.area.height);
    const auto in = [](const std::vector<cv::RowBand>& bands, std::uint32_t y) {
      return std::any_of(bands.begin(), bands.end(), [&](const cv::RowBand& b) { return b.first <= y && y < b.end; });
    };
    for (std::uint32_t y = 0; y < 240; ++y) {
      const bool drawn = std::any_of(drawn_rows.begin(), drawn_rows.end(),
                                     [&](const auto& r) { return r.first <= y && y < r.second; });
      const bool drawn_now = y >= std::uint32_t(d.area.y) && y < std::uint32_t(d.area.y) + d.area.height;
      if (drawn_now) EXPECT_TRUE(in(*rows, y)) << "row " << y << " was drawn";
      if (!drawn) EXPECT_FALSE(in(*rows, y)) << "row " << y << " was not drawn";
    }
    // The drawing, this frame's and the one before's, and the screen around them.
    EXPECT_TRUE(x_near(x_pixel(got[0], std::uint32_t(d.area.x) + 2, std::uint32_t(d.area.y) + 2),
                       {int(d.rgb & 0xff), int((d.rgb >> 8) & 0xff), int(d.rgb >> 16)}));
    EXPECT_TRUE(x_near(x_pixel(got[0], 202, 122), {0x00, 0xff, 0x00}));
    EXPECT_TRUE(x_near(x_pixel(got[0], 0, 0), {0xcc, 0x66, 0x33}));
    EXPECT_TRUE(x_near(x_pixel(got[0], 319, 239), {0xcc, 0x66, 0x33}));
    held.push_back(std::move(got[0]));
  }
  EXPECT_TRUE(del->seen().empty());
  client_->fill_root({0, 0, 320, 240}, 0x3366cc);
}

// Only what was drawn is fetched again and copied into a pooled buffer, yet
// every frame is the whole picture: a buffer whose bytes last carried an
// older frame gets the drawing of the frames between too, and one whose
// bytes a consumer wrote gets everything. Of the root and of a window, at
// their own size and scaled; many small drawings at once fetched as one
// area.
TEST_F(XStream, EachFrameIsTheWholePictureWhateverItsBufferLastHeld) {
  constexpr std::uint32_t kRootW = 320, kRootH = 240;
  const x11::Rect win_area{20, 20, 60, 40};
  ASSERT_EQ(test_support::run_command({"xsetroot", "-display", server_->display(), "-solid", "#3366cc"}).exit_code, 0);
  const auto w = client_->window(win_area, 0xffff00);
  client_->map(w);
  client_->set_cards(client_->root(), "_NET_CLIENT_LIST", "WINDOW", {w});
  // What the root shows, pixel by pixel, as 0xRRGGBB.
  std::vector<std::uint32_t> root(std::size_t{kRootW} * kRootH, 0x3366cc);
  const auto paint = [&](x11::Rect r, std::uint32_t rgb) {
    for (std::uint32_t y = 0; y < r.height; ++y)
      for (std::uint32_t x = 0; x < r.width; ++x) root[(std::size_t{r.y + y} * kRootW) + r.x + x] = rgb;
  };
  paint(win_area, 0xffff00);
  const auto draw = [&](x11::Rect r, std::uint32_t rgb) {
    client_->fill_root(r, rgb);
    paint(r, rgb);
  };

  struct Case {
    bool window;
    std::uint32_t width, height;
  };
  for (const Case c : {Case{false, 320, 240}, Case{false, 160, 120}, Case{true, 60, 40}, Case{true, 30, 20}}) {
    SCOPED_TRACE(::testing::Message() << (c.window ? "window " : "root ") << c.width << "x" << c.height);
    const x11::Rect src = c.window ? win_area : x11::Rect{0, 0, kRootW, kRootH};
    // Every pixel of `frame` against the root's model; a stream scaled to
    // half is the rounded mean of each 2 x 2 block.
    const auto whole_picture = [&](const cv::SampleBuffer& frame) -> ::testing::AssertionResult {
      const auto pb = frame.image.get();
      if (pb == nullptr) return ::testing::AssertionFailure() << "no image";
      cv::lock_base_address(pb, cv::kLockReadOnly);
      std::string wrong;
      for (std::uint32_t y = 0; y < c.height && wrong.empty(); ++y) {
        for (std::uint32_t x = 0; x < c.width && wrong.empty(); ++x) {
          const std::uint8_t* p = cv::base_address(pb) + (cv::bytes_per_row(pb) * y) + (std::size_t{x} * 4);
          if (p[3] != 0xff) {
            wrong = (::testing::Message() << "(" << x << ", " << y << ") is not opaque: " << int{p[3]}).GetString();
            break;
          }
          const std::uint32_t got = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
          const std::uint32_t k = c.width == src.width ? 1 : 2;  // own size, or half
          std::uint32_t want = 0;
          for (std::uint32_t shift = 0; shift < 24; shift += 8) {
            std::uint32_t sum = 0;
            for (std::uint32_t dy = 0; dy < k; ++dy)
              for (std::uint32_t dx = 0; dx < k; ++dx)
                sum +=
                    (root[(std::size_t{src.y + (y * k) + dy} * kRootW) + src.x + std::size_t{(x * k) + dx}] >> shift) &
                    0xff;
            want |= ((sum + (k * k / 2)) / (k * k)) << shift;
          }
          if (got != want)
            wrong = (::testing::Message() << "(" << x << ", " << y << ") is " << std::hex << got << ", not " << want)
                        .GetString();
        }
      }
      cv::unlock_base_address(pb, cv::kLockReadOnly);
      if (!wrong.empty()) return ::testing::AssertionFailure() << wrong;
      return ::testing::AssertionSuccess();
    };

    // Every row a frame's note leaves out since the frame before is byte for
    // byte that frame's row: an encoder keeping the frame before converts
    // only the rows named.
    const auto note_holds = [&](const cv::SampleBuffer& before,
                                const cv::SampleBuffer& after) -> ::testing::AssertionResult {
      const auto was = cv::picture_note(before.image.get()), is = cv::picture_note(after.image.get());
      if (!was || !is) return ::testing::AssertionFailure() << "a frame without its note";
      if (was->source != is->source) return ::testing::AssertionFailure() << "the notes name other sources";
      const auto rows = cv::rows_changed_since(*is, was->picture);
      if (!rows) return ::testing::AssertionSuccess();  // every row may differ
      const auto a = before.image.get(), b = after.image.get();
      cv::lock_base_address(a, cv::kLockReadOnly);
      cv::lock_base_address(b, cv::kLockReadOnly);
      std::string wrong;
      for (std::uint32_t y = 0; y < c.height && wrong.empty(); ++y) {
        if (std::any_of(rows->begin(), rows->end(), [&](const cv::RowBand& r) { return r.first <= y && y < r.end; }))
          continue;
        if (std::memcmp(cv::base_address(a) + (cv::bytes_per_row(a) * y),
                        cv::base_address(b) + (cv::bytes_per_row(b) * y), std::size_t{c.width} * 4) != 0)
          wrong = (::testing::Message() << "row " << y << " changed, and the note leaves it out").GetString();
      }
      cv::unlock_base_address(b, cv::kLockReadOnly);
      cv::unlock_base_address(a, cv::kLockReadOnly);
      if (!wrong.empty()) return ::testing::AssertionFailure() << wrong;
      return ::testing::AssertionSuccess();
    };

    auto content = get_shareable_content();
    ASSERT_TRUE(content && content->windows.size() == 1U);
    auto rec = std::make_shared<XRecorder>();
    auto del = std::make_shared<XDelegate>();
    const ContentFilter filter =
        c.window ? ContentFilter::desktop_independent_window(content->windows[0]) : display_filter();
    auto stream = started(filter, {.width = c.width, .height = c.height, .queue_depth = 5}, rec, del);
    testing::tick();
    auto got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    ASSERT_TRUE(whole_picture(got[0]));
    // The consumer keeps the latest frame and lets the one before go, so
    // the pool hands out storage that held an older picture.
    std::optional<cv::SampleBuffer> kept = std::move(got[0]);
    const auto step = [&](const char* what) {
      SCOPED_TRACE(what);
      testing::tick();
      auto frames = rec->take();
      ASSERT_EQ(frames.size(), 1U);
      EXPECT_TRUE(whole_picture(frames[0]));
      if (kept) EXPECT_TRUE(note_holds(*kept, frames[0]));
      kept = std::move(frames[0]);
    };
    // One row changes, then changes back: the frame after shows it as before.
    draw({20, 58, 60, 1}, 0xff00ff);
    step("one row drawn");
    draw({20, 58, 60, 1}, 0xffff00);
    step("the row drawn back");
    draw({25, 25, 20, 10}, 0xff0000);
    step("a drawing inside the window");
    draw({50, 40, 200, 100}, 0x00ff00);
    step("a drawing across the window's corner");
    for (std::int32_t i = 0; i < 12; ++i) draw({22 + (4 * i), 50, 3, 3}, 0x010203 * static_cast<std::uint32_t>(i + 1));
    step("twelve small drawings");
    // A consumer that writes into its frame: those bytes no longer hold
    // the picture they were given with.
    ASSERT_EQ(cv::lock_base_address(kept->image.get(), 0), cv::kReturnSuccess);
    std::memset(cv::base_address(kept->image.get()), 0,
                cv::bytes_per_row(kept->image.get()) * cv::height(kept->image.get()));
    cv::unlock_base_address(kept->image.get(), 0);
    kept.reset();
    draw({25, 25, 20, 10}, 0x0000ff);
    step("the first drawing again, every buffer released, the last one written by its consumer");
    kept.reset();
    // Three frames held at once, then many more frames one at a time, which
    // keep taking the same bytes: the other two lie unused while more frames
    // go by than are remembered, and when three are held again they are
    // filled whole.
    const auto three_at_once = [&](std::uint32_t rgb) {
      std::vector<cv::SampleBuffer> together;
      for (std::int32_t i = 0; i < 3; ++i) {
        draw({30 + (3 * i), 30, 2, 2}, rgb + static_cast<std::uint32_t>(i));
        testing::tick();
        auto frames = rec->take();
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_TRUE(whole_picture(frames[0]));
        if (!together.empty()) EXPECT_TRUE(note_holds(together.back(), frames[0]));
        together.push_back(std::move(frames[0]));
      }
    };
    three_at_once(0x808000);
    for (std::int32_t i = 0; i < 12; ++i) {
      draw({22 + (4 * i), 45, 3, 3}, 0x102030 + static_cast<std::uint32_t>(i));
      step("one at a time");
    }
    kept.reset();
    three_at_once(0x008080);
    kept.reset();
    // Three frames held, each with a large drawing: a buffer that held the
    // picture before them missed changes that together cover more than the
    // picture, and is filled whole.
    const x11::Rect big = c.window ? x11::Rect{20, 20, 60, 30} : x11::Rect{0, 100, kRootW, 110};
    {
      std::vector<cv::SampleBuffer> together;
      for (std::uint32_t i = 0; i < 3; ++i) {
        draw(big, 0x400000 + (0x20 * i));
        testing::tick();
        auto frames = rec->take();
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_TRUE(whole_picture(frames[0]));
        together.push_back(std::move(frames[0]));
      }
    }
    for (std::int32_t i = 0; i < 4; ++i) {
      draw({25 + (3 * i), 25, 2, 2}, 0x00ffff - static_cast<std::uint32_t>(i));
      step("small drawings after three large ones");
    }
    EXPECT_TRUE(del->seen().empty());
    stream.reset();
    testing::reset();
    // Back as it was for the next case.
    client_->fill_root({0, 0, kRootW, kRootH}, 0x3366cc);
    client_->fill_root(win_area, 0xffff00);
    std::fill(root.begin(), root.end(), 0x3366cc);
    paint(win_area, 0xffff00);
  }
}

TEST_F(XStream, DrawingWhileTheConsumerHoldsEveryFrameComesWithTheNextFrame) {
  struct Case {
    std::uint32_t queue_depth;
    std::uint32_t held;  // frames the consumer holds before the stream paints no more
  };
  // Past three held frames a new one would only queue behind a slow encoder.
  for (const Case c : {Case{1, 1}, Case{5, 3}}) {
    SCOPED_TRACE(c.queue_depth);
    auto rec = std::make_shared<XRecorder>();
    auto del = std::make_shared<XDelegate>();
    auto stream = started(display_filter(), {.width = 320, .height = 240, .queue_depth = c.queue_depth}, rec, del);
    std::vector<cv::SampleBuffer> held;  // the consumer keeps these frames
    for (std::uint32_t i = 0; i < c.held; ++i) {
      client_->fill_root({0, 0, 4, 4}, 0x0000ff * (i + 1));
      testing::tick();
      auto got = rec->take();
      ASSERT_EQ(got.size(), 1U);
      ASSERT_TRUE(got[0].image);
      held.push_back(std::move(got[0]));
    }
    client_->fill_root({10, 10, 30, 30}, 0xff0000);
    testing::tick();
    EXPECT_TRUE(rec->take().empty()) << "a frame was painted beyond what the consumer may hold";
    held.clear();
    testing::tick();
    auto got = rec->take();
    ASSERT_EQ(got.size(), 1U);
    ASSERT_TRUE(got[0].image);
    ASSERT_TRUE(got[0].dirty_rects);
    EXPECT_TRUE(x_covers(*got[0].dirty_rects, {10, 10, 30, 30})) << "the drawing of the dropped tick was lost";
    stream.reset();
    testing::reset();
  }
}

TEST_F(XStream, ALostServerStopsItsStreamsWithAnErrorNamingTheDisplay) {
  auto rec = std::make_shared<XRecorder>();
  auto del = std::make_shared<XDelegate>();
  auto stream = started(display_filter(), {.width = 320, .height = 240}, rec, del);
  testing::tick();
  server_->kill();
  testing::tick();
  const auto errors = del->seen();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].code, kErrorConnectionInterrupted);
  EXPECT_NE(errors[0].text.find("X display " + server_->display()), std::string::npos) << errors[0].text;
  EXPECT_EQ(testing::running_streams(), 0U);
  testing::tick();  // stopped: nothing more, and no second error
  EXPECT_EQ(del->seen().size(), 1U);
  auto content = get_shareable_content();
  ASSERT_FALSE(content);
  EXPECT_NE(content.error().text.find("X display " + server_->display()), std::string::npos);
}

TEST_F(XStream, AClosedWindowEndsItsStreamOnly) {
  const auto w = client_->window({20, 20, 60, 40}, 0xffff00);
  client_->map(w);
  client_->set_cards(client_->root(), "_NET_CLIENT_LIST", "WINDOW", {w});
  auto content = get_shareable_content();
  ASSERT_TRUE(content);
  ASSERT_EQ(content->windows.size(), 1U);
  auto wrec = std::make_shared<XRecorder>();
  auto wdel = std::make_shared<XDelegate>();
  auto drec = std::make_shared<XRecorder>();
  auto ddel = std::make_shared<XDelegate>();
  auto window_stream =
      started(ContentFilter::desktop_independent_window(content->windows[0]), {.width = 60, .height = 40}, wrec, wdel);
  auto display_stream = started(display_filter(), {.width = 320, .height = 240}, drec, ddel);
  testing::tick();
  auto got = wrec->take();
  ASSERT_EQ(got.size(), 1U);
  ASSERT_TRUE(got[0].image);
  EXPECT_TRUE(x_near(x_pixel(got[0], 30, 20), {0x00, 0xff, 0xff}));
  drec->take();

  client_->destroy(w);
  client_->set_cards(client_->root(), "_NET_CLIENT_LIST", "WINDOW", {});
  testing::tick();
  const auto errors = wdel->seen();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].code, kErrorNoCaptureSource);
  EXPECT_TRUE(ddel->seen().empty());
  got = drec->take();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_TRUE(got[0].image) << "the display stream shows the window gone";
  EXPECT_EQ(testing::running_streams(), 1U);
}

TEST(XStreamSelect, AMissingDisplayIsAContentErrorNamingIt) {
  const env::ScopedVar selected("TAVRIC_X11_DISPLAY", ":64998");
  cg::testing::reset();
  auto content = get_shareable_content();
  ASSERT_FALSE(content);
  EXPECT_NE(content.error().text.find("X display :64998"), std::string::npos) << content.error().text;
  EXPECT_FALSE(cg::active_display_list());
  EXPECT_EQ(cg::main_display_id(), 0U);
}

}  // namespace
}  // namespace platform::mac::screencapturekit
