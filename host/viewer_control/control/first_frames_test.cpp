// The first frames of a session's control: how the presentation capability
// is framed, which frames a session gets, and where the control task puts
// them in the outbox.
#include "host/viewer_control/control/first_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;

std::string body(const FrameBuf& frame) { return {frame.begin() + 4, frame.end()}; }

TEST(NativePresentCapFrame, CompactJsonInTheCapabilitysOwnOrder) {
  struct Case {
    const char* capability;
    std::optional<std::string> json;  // none: refused
  };
  const Case cases[] = {
      {R"({"t":"native_present_cap","version":2})", R"({"t":"native_present_cap","version":2})"},
      {R"({ "t" : "native_present_cap", "z" : 1, "a" : [1, 2] })", R"({"t":"native_present_cap","z":1,"a":[1,2]})"},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"t":"native_present_cap"} {})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto frame = native_present_cap_frame(c.capability);
    ASSERT_EQ(frame.has_value(), c.json.has_value()) << c.capability;
    if (!frame) continue;
    EXPECT_EQ(body(*frame), *c.json) << c.capability;
    const std::size_t n = c.json->size();
    EXPECT_EQ(FrameBuf(frame->begin(), frame->begin() + 4),
              (FrameBuf{0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
  }
}

TEST(SessionFirstFrames, PresentationCapabilityFirstCameraOnlyForAControlPrincipal) {
  struct Case {
    const char* what;
    bool native;
    bool principal;
    std::vector<std::string> frames;  // kind: body
    bool microphone = true;
  };
  const std::string cap = R"({"t":"native_present_cap","version":1})";
  const std::string cam = R"({"t":"camcaps","codecs":["avc1"]})";
  const Case cases[] = {
      {"both", true, true, {"frame: " + cap, "control-only: " + cam}},
      {"no native presentation", false, true, {"control-only: " + cam}},
      {"not a control principal", true, false, {"frame: " + cap}},
      {"neither", false, false, {}},
      {"no virtual microphone", false, true, {R"(control-only: {"t":"camcaps","codecs":["avc1"],"mic":false})"}, false},
  };
  for (const Case& c : cases) {
    FirstFrameSources sources{.control_principal = c.principal, .camera = {.avc1 = true}, .microphone = c.microphone};
    if (c.native) sources.native_present_cap = cap;
    std::vector<std::string> got;
    for (const SessionFrame& f : session_first_frames(sources)) {
      if (const auto* plain = std::get_if<SessionFrame::Frame>(&f.item)) got.push_back("frame: " + body(*plain->frame));
      if (const auto* only = std::get_if<SessionFrame::ControlOnly>(&f.item)) {
        got.push_back("control-only: " + body(*only->frame));
      }
    }
    EXPECT_EQ(got, c.frames) << c.what;
  }
}

using Frame = std::vector<std::uint8_t>;
using Start = ControlStart<carrier::testing::MemoryCarrier, testing::RecordingAuthority, Frame>;

// Runs a control task whose viewer closes its stream at once; `first` are
// the frames `start` hands the task. Answers the outbox in queue order.
std::vector<Frame> run_with_first_frames(std::vector<Frame> first) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  testing::RecordingAuthority authority(testing::Mode::actor);
  authority.first_frame = Frame{1};
  std::optional<rt::mpsc::Receiver<Frame>> rx;
  runtime.block_on([&]() -> rt::Task<void> {
    carrier::testing::MemoryCarrier carrier;
    auto viewer = carrier.viewer_open_bi(carrier::LanePriority::Control);
    (void)co_await viewer.first.shutdown();
    ControlTaskInputs inputs;
    (void)co_await run_control_with_authority<Frame>(carrier, authority, std::move(inputs), [&](Start& s) {
      rx = std::move(s.outbox_rx);
      s.first_frames = std::move(first);
      ControlBranches b;
      b.handlers = std::make_shared<testing::RecordingHandlers>();
      b.permissions = std::make_shared<testing::FixedPermissions>();
      return b;
    });
  }());
  std::vector<Frame> queued;
  while (auto f = rx->try_recv()) queued.push_back(std::move(*f));
  return queued;
}

TEST(ControlTaskFirstFrames, QueuedAfterTheAuthoritysOwnInOrder) {
  EXPECT_EQ(run_with_first_frames({Frame{2}, Frame{3}}), (std::vector<Frame>{{1}, {2}, {3}}));
}

TEST(ControlTaskFirstFrames, AFullOutboxDropsTheRestInsteadOfWaitingForever) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  std::vector<Frame> first;
  for (std::uint8_t i = 2; i <= 10; ++i) first.push_back(Frame{i});
  const std::vector<Frame> queued = run_with_first_frames(std::move(first));
  ASSERT_EQ(queued.size(), kControlOutbox);
  EXPECT_EQ(queued.back(), Frame{8});
  EXPECT_EQ(log->count("control: first frame dropped (outbox full)"), 2u);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::control
