// The pump's start-up key services over the capture side, before any
// producer is built: every route answers "not from here" without a sink,
// and a claim without an Actor view never reaches the warm preparation.
#include "host/chains/chain_adapter/capture_startup_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/capture/capture_mac/chain.h"
#include "host/media/chain_api/av1_output_fence.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::chain_adapter {
namespace {

namespace rt = platform::runtime;
namespace np = lane_pump::native_pump;
using lane_pump::native_payload::NativeCodec;

struct Armed {
  int count = 0;
};

class PlainClaim : public np::StartupClaim {
 public:
  explicit PlainClaim(Armed& armed) : armed_(armed) {}
  bool is_current() const override { return true; }
  bool arm() override {
    ++armed_.count;
    return true;
  }

 protected:
  Armed& armed_;
};

class ViewedClaim final : public NativeStartupClaim {
 public:
  explicit ViewedClaim(Armed& armed) : armed_(armed) {}
  bool is_current() const override { return true; }
  bool arm() override {
    ++armed_.count;
    return true;
  }
  std::shared_ptr<const capture_mac::warm_startup::WarmStartupView> view() const override { return nullptr; }

 private:
  Armed& armed_;
};

rt::Task<np::WarmPrepared> prepare(CaptureStartupSide& side, std::unique_ptr<np::StartupClaim> claim) {
  auto preparing =
      side.prepare_warm_startup(std::move(claim), 7, NativeCodec::H264, rt::now() + std::chrono::seconds(20));
  co_return co_await std::move(preparing);
}

TEST(CaptureStartupSide, BeforeAProducerEveryRouteDefersToTheOrdinaryKey) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto chain = std::make_shared<capture_mac::chain::CaptureChain>(
      0, capture_mac::chain::ChainOptions{.hints = std::make_shared<chain_api::ChainHints>()});
  CaptureStartupSide side(chain);
  auto runtime = rt::Runtime::virtual_time();
  EXPECT_FALSE(runtime.block_on(side.take_seeded_startup_au(7, false)));
  EXPECT_EQ(log->count("native startup cached AU refused: no physical sink"), 1u);
  EXPECT_FALSE(side.warm_startup_required(7)) << "the build's cold start serves the first frame";
  EXPECT_FALSE(side.active_codec());
  chain->hints().active_codec.store(chain_api::kActiveCodecAv1);
  EXPECT_EQ(side.active_codec(), NativeCodec::Av1);

  Armed armed;
  auto plain = runtime.block_on(prepare(side, std::make_unique<PlainClaim>(armed)));
  EXPECT_EQ(plain.kind, np::WarmPrepared::Kind::Unavailable) << "no Actor view to prove against";
  ASSERT_TRUE(plain.claim);
  EXPECT_TRUE(plain.claim->arm());
  auto viewed = runtime.block_on(prepare(side, std::make_unique<ViewedClaim>(armed)));
  EXPECT_EQ(viewed.kind, np::WarmPrepared::Kind::Refused) << "no sink on the primary chain";
  EXPECT_FALSE(viewed.claim);
  EXPECT_EQ(armed.count, 1);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::chain_adapter
