// A session's microphone and camera on the host's virtual devices, over the
// session's real intake on a WebTransport carrier: "miccap" starts a capture
// on the shared sink and the unreliable lane's 0xA1 datagrams reach its
// queue; "camcap" turns the camera intake on and off, and the bulk lane (the
// second stream) hands 0xC2 then 0xC1 messages to it.
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/bulk_lane.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_control.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/assembly/host_control_facade/wt_session/testing/viewer_stream.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace cwt = carrier_web_wt::testing;
namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

using testing::ViewerStream;

// One session's owners over the host's devices, its handlers and carrier.
struct Rig {
  std::shared_ptr<VirtualDevices> devices = make_virtual_devices({.start_output_thread = false});
  std::shared_ptr<cwt::FakeWtSession> wt = std::make_shared<cwt::FakeWtSession>();
  carrier_web_wt::WebWtCarrier carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
  std::shared_ptr<control::testing::FixedPermissions> permissions =
      std::make_shared<control::testing::FixedPermissions>();
  std::shared_ptr<WtControlOwners> owners = std::make_shared<WtControlOwners>(
      carrier, feedback::SessionFeedback::create(), 9, nullptr, nullptr, nullptr, devices);
  std::shared_ptr<control::MessageHandlers> handlers = wt_handlers(owners, permissions);

  // The viewer's control stream, read by the session's message loop.
  std::shared_ptr<ViewerStream> open_stream() {
    auto stream = std::make_shared<ViewerStream>();
    wt->viewer_opens_bi(carrier_web_wt::BiStreams{std::make_shared<cwt::FakeSendStream>(0), stream});
    return stream;
  }
};

rt::Task<control::authority::ControlResult> run_loop(carrier_web_wt::WebWtCarrier carrier, Rig* rig) {
  auto control = co_await carrier.accept_bi(carrier::LanePriority::Control);
  if (!control) co_return std::unexpected(control::authority::ControlError{control.error().text});
  control::testing::RecordingAuthority authority(control::testing::Mode::actor);
  control::ControlRate rate = control::ControlRate::control_lane();
  control::LoopContext ctx{.permissions = rig->permissions.get(), .rate = &rate, .handlers = rig->handlers.get()};
  co_return co_await control::run_message_loop(std::move(control->second), authority, ctx);
}

// 10 ms of 16-bit PCM at 48 kHz: 480 samples.
std::string pcm_datagram(std::uint32_t seq) {
  std::string d(18 + 960, '\0');
  d[0] = static_cast<char>(0xA1);
  d[1] = 1;
  for (int i = 0; i < 4; ++i) d[6 + i] = static_cast<char>((seq >> (8U * static_cast<unsigned>(i))) & 0xFFU);
  return d;
}

// The "camcaps" a control principal is sent says "mic": false while the
// host's sink has no virtual microphone to play into, and nothing once it has
// one; a viewer that may not control is sent none.
TEST(SessionVirtualDevices, CamcapsSaysWhetherTheVirtualMicrophoneIsThere) {
  namespace hal = platform::mac::coreaudio::hal;
  hal::testing::reset();
  test_support::ScratchDir scratch{"tavric-camcaps"};
  auto devices = make_virtual_devices(
      {.install = {.installed = scratch.path() / "none", .executable = scratch.path() / "loose/bin/host"},
       .start_output_thread = false});
  const auto camcaps = [&](bool principal) {
    std::vector<std::string> out;
    for (const control::SessionFrame& f : camera_first_frames(*devices, principal)) {
      const auto& frame = *std::get<control::SessionFrame::ControlOnly>(f.item).frame;
      out.emplace_back(frame.begin() + 4, frame.end());
    }
    return out;
  };
  ASSERT_EQ(camcaps(true).size(), 1U);
  EXPECT_NE(camcaps(true)[0].find(R"(,"mic":false})"), std::string::npos) << camcaps(true)[0];
  EXPECT_TRUE(camcaps(false).empty());
  hal::testing::add_device({.name = "Tavric Desktop Microphone"});
  ASSERT_EQ(camcaps(true).size(), 1U);
  EXPECT_EQ(camcaps(true)[0].find("mic"), std::string::npos) << camcaps(true)[0];
  hal::testing::reset();
}

TEST(SessionVirtualDevices, MiccapStartsACaptureAndTheUnreliableLanesDatagramsReachTheSink) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto viewer = rig.open_stream();
    auto loop = rt::spawn(run_loop(rig.carrier, &rig));
    auto rx = rig.carrier.unreliable_rx();
    WT_ASSERT(rx.has_value());
    auto reader = rt::spawn(control::internal_task::read_unreliable(
        std::move(*rx), unreliable_sink(rig.owners), rig.permissions, rig.owners->mic_generation, false, 9));
    const mic_core::MicCore& core = rig.devices->mic.core();

    // Before "miccap" the datagram is not the microphone's.
    rig.wt->viewer_datagram(pcm_datagram(1));
    co_await cwt::settle();
    EXPECT_EQ(core.counters().packets, 0U);

    viewer->send(R"({"t":"miccap","on":true})");
    co_await cwt::settle();
    EXPECT_NE(rig.owners->mic_generation->load(), 0U);
    rig.wt->viewer_datagram(pcm_datagram(2));
    rig.wt->viewer_datagram(pcm_datagram(3));
    co_await cwt::settle();
    EXPECT_EQ(core.counters().packets, 2U);
    EXPECT_EQ(core.counters().samples_in, 960U);

    // Off: the capture ends and later datagrams are dropped.
    viewer->send(R"({"t":"miccap","on":false})");
    co_await cwt::settle();
    EXPECT_EQ(rig.owners->mic_generation->load(), 0U);
    rig.wt->viewer_datagram(pcm_datagram(4));
    co_await cwt::settle();
    EXPECT_EQ(core.counters().packets, 2U);

    viewer->end();
    auto ended = co_await std::move(loop);
    EXPECT_TRUE(ended.has_value());
    rig.wt->end();
    reader.abort();
    (void)co_await std::move(reader);
  }());
}

TEST(SessionVirtualDevices, CamcapAndTheBulkLaneFeedTheCameraIntake) {
  test_support::ScratchDir dir("tavric-session-cam");
  const auto st = cam_sink::testing::make_stream(dir.path(), "h264", 64, 48, 3);
  if (!st) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](const cam_sink::testing::Stream& st) -> rt::Task<void> {
    Rig rig;
    auto viewer = rig.open_stream();
    auto loop = rt::spawn(run_loop(rig.carrier, &rig));
    co_await cwt::settle();
    // The second stream the viewer opens is the bulk lane.
    auto lane = rig.open_stream();
    auto bulk = rt::spawn(run_bulk(rig.carrier, rig.permissions, {.devices = rig.devices}));
    cam_core::CameraIntake& camera = rig.devices->camera;

    // Frames before "camcap" are not taken (the configuration is).
    lane->bulk(cam_sink::testing::config_message(st));
    lane->bulk(cam_sink::testing::frame_message(st.frames[0], true));
    co_await cwt::settle();
    EXPECT_TRUE(camera.state().configured);
    EXPECT_EQ(camera.state().frames, 0U);

    viewer->send(R"({"t":"camcap","on":true,"codec":"avc1"})");
    co_await cwt::settle();
    EXPECT_TRUE(camera.enabled());
    lane->bulk(cam_sink::testing::config_message(st));
    for (std::size_t i = 0; i < st.frames.size(); ++i)
      lane->bulk(cam_sink::testing::frame_message(st.frames[i], i == 0));
    co_await cwt::settle();
    EXPECT_TRUE(camera.state().configured);
    EXPECT_EQ(camera.state().codec, std::optional<std::string>("avc1"));
    EXPECT_EQ(camera.state().frames, st.frames.size());

    viewer->send(R"({"t":"camcap","on":false,"codec":"avc1"})");
    co_await cwt::settle();
    EXPECT_FALSE(camera.enabled());
    EXPECT_FALSE(camera.state().configured);

    // The viewer closing the bulk stream ends the lane with success.
    lane->end();
    auto lane_end = co_await std::move(bulk);
    EXPECT_TRUE(lane_end.has_value());
    viewer->end();
    (void)co_await std::move(loop);
  }(*st));
}

TEST(SessionVirtualDevices, ASessionThatEndsWithItsCameraOnEndsTheCamera) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto viewer = rig.open_stream();
    auto loop = rt::spawn(run_loop(rig.carrier, &rig));
    viewer->send(R"({"t":"camcap","on":true,"codec":"avc1"})");
    co_await cwt::settle();
    EXPECT_TRUE(rig.devices->camera.enabled());
    viewer->end();
    (void)co_await std::move(loop);
    // The session's owners go with its control task.
    rig.handlers.reset();
    rig.owners.reset();
    EXPECT_FALSE(rig.devices->camera.enabled());
  }());
}

// The lane's reader over the second stream: `message` framed with
// `length`, then the stream's end.
rt::Task<control::authority::ControlResult> one_bulk_message(Rig& rig, std::uint32_t length, const Bytes& message) {
  auto control = rig.open_stream();
  auto lane = rig.open_stream();
  auto taken = co_await rig.carrier.accept_bi(carrier::LanePriority::Control);
  if (!taken) co_return std::unexpected(control::authority::ControlError{taken.error().text});
  auto bulk = rt::spawn(run_bulk(rig.carrier, rig.permissions, {.devices = rig.devices}));
  lane->send_bytes(Bytes{static_cast<std::uint8_t>(length >> 24U), static_cast<std::uint8_t>(length >> 16U),
                         static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)});
  lane->send_bytes(message);
  lane->end();
  auto end = co_await std::move(bulk);
  control->end();
  co_return end.value_or(std::unexpected(control::authority::ControlError{"bulk lane aborted"}));
}

TEST(SessionVirtualDevices, BulkLaneLengthsOutOfRangeEndTheLaneWithTheirError) {
  struct Case {
    std::uint32_t length;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {0, "bulk message length 0 out of range"},
      {65'537, "bulk message length 65537 out of range"},
      {65'536, std::nullopt},  // read whole and ignored (no camera kind)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Rig rig;
      const Bytes message(c.length == 65'536 ? 65'536 : 0, 0xF1);
      const auto end = co_await one_bulk_message(rig, c.length, message);
      if (c.error) {
        EXPECT_EQ(end, std::unexpected(control::authority::ControlError{*c.error}));
      } else {
        EXPECT_TRUE(end.has_value());
      }
    }(c));
  }
}

TEST(SessionVirtualDevices, ACameraConfigurationNeedsTheRightToActAndTheCameraRight) {
  test_support::ScratchDir dir("tavric-session-cam-rights");
  const auto st = cam_sink::testing::make_stream(dir.path(), "h264", 64, 48, 1);
  if (!st) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  struct Case {
    const char* name;
    bool act;
    bool camera;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"both", true, true, true},
      {"no camera right", true, false, false},
      {"may not act", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const platform::log::testing::ScopedCapture log("debug");
    runtime.block_on([](const Case& c, const Bytes& config) -> rt::Task<void> {
      Rig rig;
      rig.permissions->act = c.act;
      rig.permissions->camera = c.camera;
      rig.devices->camera.enable();
      const auto end = co_await one_bulk_message(rig, static_cast<std::uint32_t>(config.size()), config);
      EXPECT_TRUE(end.has_value());
      EXPECT_EQ(rig.devices->camera.state().configured, c.configured);
    }(c, cam_sink::testing::config_message(*st)));
    // Only a viewer that may act is told why its camera went unused; one that may not is dropped silently.
    EXPECT_EQ(log.count("bulk: camera frame without camera consent, dropped"), c.act && !c.camera ? 1U : 0U);
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
