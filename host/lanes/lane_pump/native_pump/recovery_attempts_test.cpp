// The pump's native recovery attempts: which requests start one, and a
// viewer's key request followed through the pump to the viewer's report.
#include "host/lanes/lane_pump/native_pump/recovery_attempts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/media/wire/lane_frame.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rp = recovery_publication;
namespace np = native_present;
namespace rtp = platform::webrtc::rtp;
using native_payload::NativeCodec;

constexpr std::uint64_t kSrc = 3;
constexpr std::string_view kBinding = "00112233445566778899aabbccddeeff";

video_au::BaseAu h264_unit(std::uint32_t fid, bool key, rt::Instant at) {
  return testing::h264_unit({.bytes = 301, .key = key, .at = at, .fid = fid, .src_gen = kSrc, .codec = "avc1.42e01f"});
}

// A session's recovery owner, ledger and watch. With `on_runtime` the owner
// runs on the runtime's clock, so that the claim deadline and the pump's
// instants agree under virtual time.
struct Session {
  explicit Session(bool on_runtime = false)
      : owner(on_runtime ? rp::Owner::with_clock(rp::Clock{.now = [] { return rt::now(); },
                                                           .wall_us = [] { return media_core::frame::wallclock_us(); }})
                         : rp::Owner::make()) {}
  rp::Owner owner;
  std::shared_ptr<np::NativePresentation> ledger =
      std::make_shared<np::NativePresentation>(std::make_shared<np::PresentationProtocol>(std::string(kBinding)));
  native_recovery::Watch watch;
  std::vector<KeyReason> armed;
  // What the gate answers; none: it could not arm.
  std::optional<rp::NativeReceipt> answer;

  ArmRecovery arm() {
    return [this](KeyReason reason) -> std::optional<ArmedRecovery> {
      armed.push_back(reason);
      if (!answer) return std::nullopt;
      return ArmedRecovery{.receipt = *answer, .is_current = [] { return true; }};
    };
  }
  rp::NativeReceipt claim() { return *owner.claim_native_with_source(kSrc, 1'000, 15'000'000, {}); }
};

TEST(RecoveryAttempts, WhichRequestsStartAnAttempt) {
  Session s;
  const auto now = std::chrono::steady_clock::now();

  RecoveryAttempts without_watch(std::nullopt, s.arm(), s.ledger.get());
  EXPECT_FALSE(without_watch.enabled());
  EXPECT_FALSE(without_watch.request_observed(KeyReason::NativeClientRequest, now));
  RecoveryAttempts without_ledger(s.watch, s.arm(), nullptr);
  EXPECT_FALSE(without_ledger.request_observed(KeyReason::NativeClientRequest, now));
  EXPECT_TRUE(s.armed.empty()) << "nothing is armed without a watch or a ledger";

  RecoveryAttempts attempts(s.watch, s.arm(), s.ledger.get());
  ASSERT_TRUE(attempts.enabled());
  EXPECT_FALSE(attempts.request_observed(KeyReason::NativeClientRequest, now)) << "the gate could not arm";
  EXPECT_FALSE(attempts.active());

  s.answer = s.claim();
  EXPECT_TRUE(attempts.request_observed(KeyReason::NativeClientRequest, now));
  ASSERT_TRUE(attempts.active());
  EXPECT_EQ(attempts.attempt()->key(), s.answer->serial());
  const std::size_t asked = s.armed.size();
  // While the key is not yet published, neither request asks the gate
  // again; a dependency request never supersedes an attempt.
  EXPECT_FALSE(attempts.request_observed(KeyReason::NativeClientRequest, now));
  EXPECT_FALSE(attempts.request_observed(KeyReason::StaleNack, now));
  EXPECT_EQ(s.armed.size(), asked);
  ASSERT_TRUE(s.answer->published(9, 40));
  EXPECT_FALSE(attempts.request_observed(KeyReason::NativeLag, now));
  EXPECT_EQ(s.armed.size(), asked);
  // Published: the gate is asked, but arming the same recovery again keeps
  // the attempt that follows it.
  const auto* followed = attempts.attempt();
  EXPECT_FALSE(attempts.request_observed(KeyReason::NativeClientRequest, now));
  EXPECT_EQ(s.armed.size(), asked + 1);
  EXPECT_EQ(attempts.attempt(), followed);
  EXPECT_FALSE(followed->terminal());
}

TEST(RecoveryAttempts, AnAttemptsErrorsReachThePumpAndItsEndDropsIt) {
  Session s;
  s.answer = s.claim();
  ASSERT_TRUE(s.ledger->begin_pump(kSrc));
  RecoveryAttempts attempts(s.watch, s.arm(), s.ledger.get());
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(attempts.request_observed(KeyReason::NativeClientRequest, now));
  ASSERT_TRUE(s.answer->published(9, 40));
  EXPECT_EQ(attempts.observe_au(h264_unit(41, false, now)),
            std::unexpected(std::string("native recovery key lost before RTP admission")));
  EXPECT_EQ(attempts.full_write(kSrc, 40, 120'000, now),
            std::unexpected(std::string("native recovery missing first-write receipt")));
  // A key written whole on a session without receipts cannot be confirmed:
  // the attempt ends and is dropped.
  s.ledger->disable();
  attempts.first_written(40);
  EXPECT_TRUE(attempts.full_write(kSrc, 40, 120'000, now));
  EXPECT_FALSE(attempts.active());
  EXPECT_FALSE(s.answer->snapshot().presented_at) << "never counted presented";
}

// Records each packet's RTP timestamp.
struct StampWriter final : NativeRtpWriter {
  mutable std::vector<std::uint32_t> stamps;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    stamps.push_back(p.header.timestamp);
    co_return std::expected<void, PumpError>{};
  }
};

TEST(RecoveryAttempts, AViewersKeyRequestIsFollowedUntilTheViewerPresentsTheKey) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Session s(true);
    s.answer = s.claim();
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(rx));
    auto writer = std::make_shared<StampWriter>();
    std::vector<KeyReason> asked_gate;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto woken = std::make_shared<rt::Notify>();
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                       .writer = writer,
                       .request_keyframe =
                           [&asked_gate](KeyReason r) {
                             asked_gate.push_back(r);
                             return true;
                           },
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .key_request = flag,
                       .context = {.expected_src_gen = kSrc},
                       .presentation = s.ledger,
                       .recovery_watch = s.watch,
                       .arm_recovery = s.arm(),
                       .key_request_woken = woken};
    auto pump = LocalPump::create(std::move(deps), ingress).value();
    s.ledger->protocol()->ready(1, kBinding, rt::now());
    auto viewer = [](Session& s, rt::broadcast::Sender<video_au::BaseAu>& tx, std::shared_ptr<std::atomic<bool>> flag,
                     std::shared_ptr<rt::Notify> woken, const StampWriter& writer,
                     const LocalPump& pump) -> rt::Task<void> {
      co_await rt::sleep(100ms);
      // The viewer lost a picture while the pump sleeps.
      flag->store(true);
      woken->notify_one();
      co_await rt::sleep(10ms);
      EXPECT_EQ(s.armed, std::vector<KeyReason>{KeyReason::NativeClientRequest});
      EXPECT_TRUE(pump.recoveries().active());
      // The encoder publishes the recovery key and the pump writes it.
      EXPECT_TRUE(s.answer->published(9, 40));
      (void)tx.send(h264_unit(40, true, rt::now()));
      co_await rt::sleep(50ms);
      EXPECT_FALSE(writer.stamps.empty());
      if (writer.stamps.empty()) co_return;
      EXPECT_TRUE(pump.recoveries().active()) << "written, not yet presented";
      const np::PresentationReport report{std::string(kBinding), "1", writer.stamps.front(),
                                          std::to_string(s.answer->serial()), false};
      EXPECT_EQ(s.ledger->report(report, rt::now()), "settled");
      // The pump's next look at the attempt ends it.
      co_await rt::sleep(300ms);
      EXPECT_FALSE(pump.recoveries().active());
      auto closing = std::move(tx);
    };
    auto viewing = rt::spawn(viewer(s, tx, flag, woken, *writer, *pump));
    auto ended = co_await s.watch.run(pump->run());
    co_await std::move(viewing);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error());
    EXPECT_TRUE(asked_gate.empty()) << "the request became an attempt, not a plain key";
    EXPECT_TRUE(s.answer->snapshot().presented_at);
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
