// The bulk lane's file rows over a WebTransport carrier: a controlling
// viewer's upload lands in the incoming folder, one from a viewer that may
// not act reaches nothing, and a file the Mac shares reaches a control
// principal on the lane's send half, an unreadable one skipped without ending the lane;
// the largest frame the lane takes and one byte more, the same lane over
// data channels; a pasted image.
#include "host/assembly/host_control_facade/wt_session/internal/bulk_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/testing/bulk_viewer.h"
#include "host/assembly/host_control_facade/wt_session/testing/dc_viewer.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/desktop/file_transfer/os.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/env/env.h"
#include "platform/mac/appkit/appkit.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace cwt = carrier_web_wt::testing;
namespace rt = platform::runtime;
using Bytes = testing::BulkBytes;
using testing::append_big_endian;
using testing::offer;
using testing::upload_message;

// The session's bulk lane as the viewer sees it, with the permissions it runs under.
struct Lane : testing::BulkViewer {
  std::shared_ptr<control::testing::FixedPermissions> permissions =
      std::make_shared<control::testing::FixedPermissions>();
};

TEST(BulkLane, UploadsLandInTheIncomingFolderOnlyForASessionThatMayAct) {
  for (const bool may_act : {true, false}) {
    SCOPED_TRACE(may_act);
    test_support::ScratchDir home("tavric-bulk-home");
    platform::env::ScopedVar set("HOME", home.path().string());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool may_act) -> rt::Task<void> {
      Lane lane;
      lane.permissions->act = may_act;
      auto bulk =
          rt::spawn(run_bulk(lane.carrier, lane.permissions, {.files = std::make_shared<file_transfer::os::Native>()}));
      lane.from_viewer->bulk(offer(1, "report.pdf", 5));
      lane.from_viewer->bulk(upload_message(2, 1, "hello"));
      lane.from_viewer->bulk(upload_message(3, 1));
      lane.from_viewer->bulk(offer(2, "unfinished.bin", 10));
      lane.from_viewer->bulk(upload_message(2, 2, "abc"));
      co_await cwt::settle();
      lane.from_viewer->end();
      auto end = co_await std::move(bulk);
      EXPECT_TRUE(end.has_value());
    }(may_act));
    const auto incoming = home.path() / "Downloads" / "tavric-desktop";
    EXPECT_EQ(test_support::read_file(incoming / "report.pdf"), may_act ? "hello" : "");
    std::size_t files = 0;
    if (std::filesystem::exists(incoming))
      for (const auto& e : std::filesystem::directory_iterator(incoming)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, may_act ? 1U : 0U) << "the unfinished upload's .part goes with the lane";
  }
}

TEST(BulkLane, SharedFilesReachTheViewerAndAnUnreadableOneIsSkipped) {
  test_support::ScratchDir dir("tavric-bulk-share");
  const auto path = dir.write("notes.txt", "shared bytes");
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::string path, std::string missing) -> rt::Task<void> {
    Lane lane;
    auto shares = file_transfer::ShareOut::create();
    auto bulk = rt::spawn(run_bulk(lane.carrier, lane.permissions, {.shares = shares}));
    co_await cwt::settle();
    shares->share_file(missing);
    shares->share_file(path);
    co_await cwt::settle();
    const auto m = lane.sent();
    EXPECT_EQ(m.size(), 3U) << "offer, one chunk and done of the readable file";
    if (m.size() == 3) {
      EXPECT_EQ(m[0][1], 1);
      EXPECT_EQ(std::string(m[1].begin() + 6, m[1].end()), "shared bytes");
      EXPECT_EQ(m[2][1], 3);
    }
    lane.permissions->act = false;  // a control principal that does not hold control is sent it too
    shares->share_file(path);
    co_await cwt::settle();
    EXPECT_EQ(lane.sent().size(), 6U);
    lane.permissions->principal = false;  // a viewer that is no control principal is sent nothing
    shares->share_file(path);
    co_await cwt::settle();
    EXPECT_EQ(lane.sent().size(), 6U);
    lane.from_viewer->end();
    auto end = co_await std::move(bulk);
    EXPECT_TRUE(end.has_value());
  }(path, (dir.path() / "gone.txt").string()));
}

// The largest message the lane takes is 65,536 bytes: as an upload chunk it
// carries 65,530 bytes of the file and is stored like any other. One byte
// more ends the lane with its length, and the upload it belonged to goes
// with the lane.
TEST(BulkLane, TheLargestFrameReachesTheUploadAndOneByteMoreEndsTheLane) {
  struct Case {
    std::size_t data;  // file bytes in the one chunk (its message is 6 bytes more)
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {65'530, std::nullopt},
      {65'531, "bulk message length 65537 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    test_support::ScratchDir home("tavric-bulk-home");
    platform::env::ScopedVar set("HOME", home.path().string());
    std::string content(c.data, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 5);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, const std::string& content) -> rt::Task<void> {
      Lane lane;
      auto bulk =
          rt::spawn(run_bulk(lane.carrier, lane.permissions, {.files = std::make_shared<file_transfer::os::Native>()}));
      lane.from_viewer->bulk(offer(1, "max.bin", content.size()));
      lane.from_viewer->bulk(upload_message(2, 1, content));
      lane.from_viewer->bulk(upload_message(3, 1));
      co_await cwt::settle();
      lane.from_viewer->end();
      // (No temporaries in a statement that awaits: g++ 12 destroys them twice.)
      const auto joined = co_await std::move(bulk);
      EXPECT_TRUE(joined.has_value()) << "the lane's task ends by itself";
      if (!joined) co_return;
      const control::authority::ControlResult& end = *joined;
      if (c.error) {
        EXPECT_FALSE(end.has_value());
        if (!end) EXPECT_EQ(end.error().text, *c.error);
      } else {
        EXPECT_TRUE(end.has_value());
      }
    }(c, content));
    const auto incoming = home.path() / "Downloads" / "tavric-desktop";
    std::vector<std::string> files;
    if (std::filesystem::exists(incoming))
      for (const auto& e : std::filesystem::directory_iterator(incoming)) files.push_back(e.path().filename());
    if (c.error) {
      EXPECT_TRUE(files.empty()) << "nothing is kept, not even the .part: " << files.front();
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"max.bin"});
      EXPECT_EQ(test_support::read_file(incoming / "max.bin"), content);
    }
  }
}

// Over data channels the lane is the viewer's "bulk" channel, and its
// messages carry the framed bytes cut wherever the page's sends fell: an
// upload cut across them is stored whole, and a length out of range ends the
// lane there as over WebTransport.
TEST(BulkLane, OverDataChannelsFramesCutAcrossMessagesMakeTheUpload) {
  namespace dcw = carrier_web_dc;
  const auto framed = [](const Bytes& m) {
    Bytes out;
    append_big_endian(out, m.size(), 4);
    out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  std::string content(100'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  Bytes stream = framed(offer(1, "cut.bin", content.size()));
  for (std::size_t at = 0; at < content.size(); at += 49'152) {
    const auto piece = framed(upload_message(2, 1, std::string_view(content).substr(at, 49'152)));
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  const auto last = framed(upload_message(3, 1));
  stream.insert(stream.end(), last.begin(), last.end());
  struct Case {
    const char* name;
    bool oversize;  // a frame of 65,537 after the upload
  };
  const Case cases[] = {{"the upload alone", false}, {"then a frame of 65,537", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir home("tavric-bulk-home");
    platform::env::ScopedVar set("HOME", home.path().string());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, const Bytes& stream) -> rt::Task<void> {
      auto link = testing::established_link();
      const DcCarrier carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false);
      auto permissions = std::make_shared<control::testing::FixedPermissions>();
      const std::uint16_t bulk = link->open("bulk");
      auto lane = rt::spawn(run_bulk(carrier, permissions, {.files = std::make_shared<file_transfer::os::Native>()}));
      // Pieces of 1, 5 and 3 bytes through the first length prefix, then
      // of 1,000 bytes, across frame boundaries.
      std::size_t at = 0;
      for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{3}}) {
        link->message(bulk, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
      }
      while (at < stream.size()) {
        const std::size_t n = std::min<std::size_t>(1'000, stream.size() - at);
        link->message(bulk, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
      }
      if (c.oversize) link->message(bulk, Bytes{0, 1, 0, 1});
      co_await cwt::settle();
      if (!c.oversize) link->close_channel(bulk);
      const auto joined = co_await std::move(lane);
      EXPECT_TRUE(joined.has_value());
      if (!joined) co_return;
      const control::authority::ControlResult& end = *joined;
      if (c.oversize) {
        EXPECT_FALSE(end.has_value());
        if (!end) EXPECT_EQ(end.error().text, "bulk message length 65537 out of range");
      } else {
        EXPECT_TRUE(end.has_value());
      }
    }(c, stream));
    EXPECT_EQ(test_support::read_file(home.path() / "Downloads" / "tavric-desktop" / "cut.bin"), content)
        << "stored whole before the lane ended";
  }
}

// One share reaches every viewer subscribed, each as a transfer of its own:
// the ids differ, the bytes are the same.
TEST(BulkLane, OneFileSharedWithTwoViewersIsTwoTransfers) {
  test_support::ScratchDir dir("tavric-bulk-share");
  const auto path = dir.write("notes.txt", "shared bytes");
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::string path) -> rt::Task<void> {
    Lane first;
    Lane second;
    auto shares = file_transfer::ShareOut::create();
    auto one = rt::spawn(run_bulk(first.carrier, first.permissions, {.shares = shares}));
    auto two = rt::spawn(run_bulk(second.carrier, second.permissions, {.shares = shares}));
    co_await cwt::settle();
    shares->share_file(path);
    co_await cwt::settle();
    const auto a = first.sent();
    const auto b = second.sent();
    EXPECT_EQ(a.size(), 3U);
    EXPECT_EQ(b.size(), 3U);
    if (a.size() == 3 && b.size() == 3) {
      const auto id = [](const Bytes& m) { return Bytes(m.begin() + 2, m.begin() + 6); };
      EXPECT_NE(id(a[0]), id(b[0])) << "two viewers, two transfer ids";
      for (const auto* m : {&a, &b}) {
        EXPECT_EQ(id((*m)[1]), id((*m)[0]));
        EXPECT_EQ(id((*m)[2]), id((*m)[0]));
        EXPECT_EQ(std::string((*m)[1].begin() + 6, (*m)[1].end()), "shared bytes");
      }
    }
    first.from_viewer->end();
    second.from_viewer->end();
    for (auto* lane : {&one, &two}) {
      const auto end = co_await std::move(*lane);
      EXPECT_TRUE(end.has_value() && end->has_value()) << "both lanes end as their viewers leave";
    }
  }(path));
}

// A pasted image: 0xF2 begin, chunks and done, written to the pasteboard as
// PNG once every declared byte came; from a viewer that may not act, never.
TEST(BulkLane, APastedImageReachesThePasteboardOnlyFromASessionThatMayAct) {
  for (const bool may_act : {true, false}) {
    SCOPED_TRACE(may_act);
    namespace appkit = platform::mac::appkit;
    appkit::testing::reset();
    const auto idle = [](const std::function<void()>&) { return true; };
    auto clip = clipboard::Clipboard::create(idle);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    png.resize(100'000, 0x5A);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](std::shared_ptr<clipboard::Clipboard> clip, const Bytes& png, bool may_act) -> rt::Task<void> {
      Lane lane;
      lane.permissions->act = may_act;
      auto bulk = rt::spawn(run_bulk(lane.carrier, lane.permissions, {.clipboard = clip}));
      Bytes begin{0xF2, 1};
      append_big_endian(begin, 7, 4);
      append_big_endian(begin, png.size(), 8);
      lane.from_viewer->bulk(begin);
      for (std::size_t at = 0; at < png.size(); at += 49'152) {
        Bytes chunk{0xF2, 2};
        append_big_endian(chunk, 7, 4);
        chunk.insert(chunk.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
                     png.begin() + static_cast<std::ptrdiff_t>(std::min(png.size(), at + 49'152)));
        lane.from_viewer->bulk(chunk);
      }
      Bytes done{0xF2, 3};
      append_big_endian(done, 7, 4);
      lane.from_viewer->bulk(done);
      co_await cwt::settle();
      lane.from_viewer->end();
      (void)co_await std::move(bulk);
    }(clip, png, may_act));
    EXPECT_EQ(appkit::pasteboard_data(appkit::kTypePng), may_act ? std::optional<Bytes>(png) : std::nullopt);
    appkit::testing::reset();
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
