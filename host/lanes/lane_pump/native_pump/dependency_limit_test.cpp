#include "host/lanes/lane_pump/native_pump/dependency_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace nsw = native_source_work;

struct NullWriter final : NativeRtpWriter {
  rt::Task<std::expected<void, PumpError>> write_packet(const platform::webrtc::rtp::Packet&) const override {
    co_return std::expected<void, PumpError>{};
  }
};

struct LimitRig {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
  std::vector<KeyReason> requests;

  std::expected<std::unique_ptr<LocalPump>, PumpError> make(nsw::Work work) {
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = std::make_shared<NullWriter>(),
                       .request_keyframe =
                           [this](KeyReason r) {
                             requests.push_back(r);
                             return true;
                           },
                       .target_bps = [] { return 2'000'000U; }};
    deps.limited_work = std::move(work);
    return LocalPump::create(std::move(deps), ingress);
  }
};

TEST(DependencyLimit, AWorkWhoseLossTailIsUnknownCannotBeLimited) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LimitRig rig;
    auto pump = rig.make(nsw::Work());
    EXPECT_EQ(pump.error(), "native dependency owner unavailable");
    co_return;
  }());
}

// The pump takes a turn whenever admission wakes the work, even with no
// unit coming: 8 dependent frames ask for one key (700 ms apart); a tail
// that loses its identity ends the pump.
TEST(DependencyLimit, EightDependentFramesAskForAKeyAndALostIdentityEndsThePump) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LimitRig rig;
    nsw::Work work;
    work.publish_loss_tail(1, 0);  // clean
    auto made = rig.make(work);
    if (!made) {
      ADD_FAILURE() << made.error();
      co_return;
    }
    EXPECT_TRUE(work.snapshot().dependency_limit);
    auto running = rt::spawn((*made)->run());
    co_await rt::sleep(1ms);
    const std::vector<std::pair<std::uint32_t, std::size_t>> steps = {{7, 0}, {8, 1}, {9, 1}};
    for (const auto& [count, requests] : steps) {
      work.publish_loss_tail(2, count);
      work.notify().notify_one();
      co_await rt::sleep(1ms);
      EXPECT_EQ(rig.requests.size(), requests) << count << " pending frames";
    }
    co_await rt::sleep(700ms);
    work.notify().notify_one();
    co_await rt::sleep(1ms);
    EXPECT_EQ(rig.requests, (std::vector<KeyReason>{KeyReason::NativeLag, KeyReason::NativeLag}))
        << "again once 700 ms have passed";
    work.publish_loss_tail(0, 0);  // closes the limited work
    work.notify().notify_one();
    auto ended = co_await std::move(running);
    if (!ended || *ended) {
      ADD_FAILURE() << "the pump did not fail";
      co_return;
    }
    EXPECT_EQ(ended->error(), "native dependency identity retired");
  }());
  std::size_t recovery_logs = 0;
  for (const auto& e : log->events())
    recovery_logs += e.payload.starts_with("native dependency horizon recovery requested");
  EXPECT_EQ(recovery_logs, 2u);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
