#include "host/viewer_control/control/owners/repair_outbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/media/carrier/testing/memory_carrier.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control::owners {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using testing::FixedPermissions;
using testing::Mode;
using testing::RecordingAuthority;
using testing::RecordingHandlers;
using Frame = std::vector<std::uint8_t>;
using Start = ControlStart<MemoryCarrier, RecordingAuthority, Frame>;

// The hub's carrier bindings, kept alive by the hub as the session's are.
std::shared_ptr<feedback::CarrierBindings> bindings_of(const std::shared_ptr<feedback::SessionFeedback>& hub) {
  return {hub, &hub->carriers()};
}

// The book's repair answers reach the viewer's outbox from the moment the
// session is initialised, behind what the authority queued first.
TEST(RepairOutbox, TheBooksNoticesGoOutOnTheSessionsOutbox) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const auto hub = feedback::SessionFeedback::create();
  EXPECT_FALSE(hub->carriers().queue_notice(R"({"t":"early"})")) << "no outbox before the control task";
  RecordingAuthority authority(Mode::actor);
  authority.first_frame = Frame{1, 2, 3};
  std::vector<Frame> queued;
  bool queued_full = true;
  runtime.block_on([&]() -> rt::Task<void> {
    MemoryCarrier carrier;
    auto viewer = carrier.viewer_open_bi(LanePriority::Control);
    (void)co_await viewer.first.shutdown();
    ControlTaskInputs in;
    in.install_repair_outbox = repair_outbox_installer(bindings_of(hub));
    (void)co_await run_control_with_authority<Frame>(carrier, authority, std::move(in), [&](Start& s) {
      EXPECT_TRUE(hub->carriers().queue_notice(R"({"t":"repair"})"));
      // Six more fill the eight slots; the ninth finds no room.
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(hub->carriers().queue_notice("{}"));
      queued_full = !hub->carriers().queue_notice("{}");
      while (auto item = s.outbox_rx->try_recv()) queued.push_back(std::move(*item));
      ControlBranches b;
      b.handlers = std::make_shared<RecordingHandlers>();
      b.permissions = std::make_shared<FixedPermissions>();
      return b;
    });
  }());
  ASSERT_EQ(queued.size(), kControlOutbox);
  EXPECT_EQ(queued[0], (Frame{1, 2, 3}));
  EXPECT_EQ(queued[1], feedback::control_frame(R"({"t":"repair"})"));
  EXPECT_TRUE(queued_full) << "a full outbox refuses the notice instead of waiting";
  EXPECT_FALSE(hub->carriers().queue_notice("{}")) << "the outbox closed with the control task";
}

TEST(RepairOutbox, ABookKeepsItsFirstOutbox) {
  const auto hub = feedback::SessionFeedback::create();
  std::vector<std::string> got;
  auto install = repair_outbox_installer(bindings_of(hub));
  install([&](const Frame& /*frame*/) {
    got.emplace_back("first");
    return true;
  });
  install([&](const Frame& /*frame*/) {
    got.emplace_back("second");
    return true;
  });
  EXPECT_TRUE(hub->carriers().queue_notice("{}"));
  EXPECT_EQ(got, (std::vector<std::string>{"first"}));
}

TEST(RepairOutbox, ANoticeIsWrittenAsIsOnTheSessionOutbox) {
  auto item = notice_item(std::type_identity<SessionFrame>{}, Frame{0, 0, 0, 2, '{', '}'});
  const auto* frame = std::get_if<SessionFrame::Frame>(&item.item);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(*frame->frame, (Frame{0, 0, 0, 2, '{', '}'}));
}

}  // namespace
}  // namespace tavric_host::control::owners
