#include <gtest/gtest.h>

#include <memory>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"

namespace tavric_host::capture_mac {
namespace {

namespace nsa = native_source_admission;

// The hooks' own answers, with nothing scripted.
class PlainHooks final : public zc_sink::SinkHooks {
 public:
  void encode_base_frame_origin(zc_sink::ZcSink& /*sink*/, zc_sink::EncodeOrigin /*origin*/) override {}
};

class SourceAdmissionHook : public testing::SinkFixture {
 protected:
  std::shared_ptr<zc_sink::ZcSink> sink_with(const std::shared_ptr<PlainHooks>& hooks) {
    return build(0, [&](zc_sink::Build& b) { b.hooks = hooks; });
  }
  platform::env::Switch<bool>::ScopedOverride on{nsa::switch_for_tests(), true};
};

TEST_F(SourceAdmissionHook, WithoutAdmissionEveryFrameIsUnmanaged) {
  auto hooks = std::make_shared<PlainHooks>();
  auto sink = sink_with(hooks);
  EXPECT_TRUE(std::holds_alternative<nsa::Unmanaged>(hooks->reserve_source_work(*sink, false).decision));
}

TEST_F(SourceAdmissionHook, AFrameIsReservedInEveryNativeWorkOrDeferred) {
  auto hooks = std::make_shared<PlainHooks>();
  auto sink = sink_with(hooks);
  auto ports = std::make_shared<nsa::testing::FakePorts>();
  ports->clock = native_source_work::present();
  nsa::SourcePlan plan;
  plan.source = sink->built_gen;
  plan.revision = 1;
  plan.targets.base_bitrate_bps = 2'000'000;
  ports->plans[0] = plan;
  native_source_work::Work work;
  native_source_work::testing::publish_service(work, ports->clock, 2'000'000, 5'000'000);
  ports->works = {work};
  hooks->set_source_admission(ports);
  {
    auto reservation = hooks->reserve_source_work(*sink, false);
    auto* reserved = std::get_if<nsa::Reserved>(&reservation.decision);
    ASSERT_NE(reserved, nullptr);
    ASSERT_EQ(reserved->work.size(), 1u);
    EXPECT_GT(work.snapshot().total, 0u);
  }
  EXPECT_EQ(work.snapshot().total, 0u) << "the reservation went with the decision";
  work.with_state([](native_source_work::State& s) { s.source_service.reset(); });
  EXPECT_TRUE(std::holds_alternative<nsa::Deferred>(hooks->reserve_source_work(*sink, false).decision));
}

}  // namespace
}  // namespace tavric_host::capture_mac
