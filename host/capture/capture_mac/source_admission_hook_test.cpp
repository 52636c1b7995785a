#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/testing/row_recorder.h"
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

// Only the primary stream's source work is admitted, and only while
// admission is on, Game mode off and the wire not AV1's; everything else is
// left unmanaged and leaves no trace. A deferral is recorded with the
// chain's stream id, the build and whether the frame carried a key.
TEST_F(SourceAdmissionHook, OnlyThePrimaryNativeWorkIsManagedAndADeferralIsRecorded) {
  struct Case {
    const char* name;
    std::uint64_t stream;
    bool admission;
    bool game;
    std::uint8_t codec;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"primary, blocked work", 0, true, false, 0, true},
      {"secondary chain", 1, true, false, 0, false},
      {"game mode", 0, true, true, 0, false},
      {"AV1 owns the wire", 0, true, false, 2, false},
      {"admission off", 0, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::env::Switch<bool>::ScopedOverride admission(nsa::switch_for_tests(), c.admission);
    // Every event the capture path records, in order.
    auto recorder = std::make_shared<capture_mac::testing::RowRecorder>(0);
    const source_recorder::testing::ScopedRecorder scoped(recorder);
    auto hooks = std::make_shared<PlainHooks>();
    auto sink = build(c.stream, [&](zc_sink::Build& b) { b.hooks = hooks; });
    auto ports = std::make_shared<nsa::testing::FakePorts>();
    ports->clock = native_source_work::present();
    ports->game = c.game;
    ports->codec = c.codec;
    native_source_work::Work blocked;  // no service published: nothing fits
    ports->works = {blocked};
    hooks->set_source_admission(ports);

    const auto reservation = sink->reserve_source_work(true);
    if (!c.deferred) {
      EXPECT_TRUE(std::holds_alternative<nsa::Unmanaged>(reservation.decision));
      EXPECT_TRUE(recorder->rows.empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<nsa::Deferred>(reservation.decision));
    ASSERT_EQ(recorder->rows.size(), 1u);
    const auto& row = recorder->rows[0];
    EXPECT_EQ(row[0], source_recorder::SOURCE_DEFER);
    EXPECT_EQ(row[1], c.stream);
    EXPECT_EQ(row[3], sink->built_gen);
    EXPECT_EQ(row[4], 1u);  // structural
    EXPECT_EQ(row[5], 0u);
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac
