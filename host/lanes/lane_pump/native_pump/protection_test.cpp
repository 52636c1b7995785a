// FlexFEC through the pump: the protection session over the send
// statistics, and parity leaving with the originals of a unit.
#include "host/lanes/lane_pump/native_pump/protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;

// A policy with protection always on, so the outcome of a test depends on the ports and the repair
// credit.
class ProtectingPolicy final : public adaptive::BoundPolicy {
 public:
  bool protection_enabled() const override { return true; }
  std::optional<std::uint32_t> allocation_bps() const override { return 800'000; }
  std::uint8_t reservation_flag() const override { return 1; }
};

// Grants every reservation, whatever its arguments, with a fresh protecting policy, so a single
// `reserve_codec` call is enough to bind one.
class OneBook final : public adaptive::NativePolicyBook {
 public:
  adaptive::PolicyResult reserve_av1(const adaptive::ReservationCells&) override {
    return std::make_shared<ProtectingPolicy>();
  }
  adaptive::PolicyResult reserve(std::uint8_t, std::uint8_t, const adaptive::ReservationCells&) override {
    return std::make_shared<ProtectingPolicy>();
  }
};

// The amount equals the 800'000 that `ProtectingPolicy` reports, and bps plus amount, 3'800'000,
// stays under the ceiling of 4'000'000.
constexpr native_policy::ProtectionAllocation kAllocation{
    .bps = 3'000'000, .key = 1, .word = 2, .ceiling_bps = 4'000'000, .amount = 800'000};

// Ports for an H.264 session. `key_evidence` stays unset, so the session answers nothing for it,
// and without `decisions` the session makes its own recorder. The frame evidence echoes the
// identity it was asked about, so it fits whichever unit the pump sends.
ProtectionPorts ports() {
  return {.codec = [] { return std::optional(native_policy::NativeCodec::H264); },
          .allocation = [] { return std::optional(kAllocation); },
          .frame_evidence =
              [](const key_budget::FrameIdentity& f) {
                return std::optional(key_budget::ProtectedFrameEvidence{
                    .frame = f, .protection = {.allocation = kAllocation, .budget_bps = 4'000'000}});
              },
          .writer_binding =
              [] {
                // This SSRC differs from the media SSRC 0x1234 used below, so a mix-up of the two
                // streams would show.
                return std::optional(native_fec_pump::WriterBinding{.stream = 1, .ssrc = 0xFEC, .payload_type = 118});
              }};
}

// One object plays both writers, so originals and parities land in one string and their
// interleaving can be compared directly. The write methods are const in both interfaces, hence the
// mutable members.
struct Wire final : NativeRtpWriter, NativeFecWriter {
  // 'o' for an original, 'p' for a parity, in write order.
  mutable std::string order;
  mutable std::vector<native_fec::Packet> parities;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    order.push_back('o');
    co_return std::expected<void, PumpError>{};
  }
  rt::Task<std::expected<void, PumpError>> write_parity(const native_fec::Packet& parity) const override {
    order.push_back('p');
    parities.push_back(parity);
    co_return std::expected<void, PumpError>{};
  }
};

video_au::BaseAu h264_unit(std::size_t bytes, bool key, rt::Instant at, std::uint32_t fid) {
  // The source generation and picture size are fixed; tests vary only the size in bytes, the key
  // flag, the time and the frame id.
  return testing::h264_unit(
      {.bytes = bytes, .key = key, .at = at, .fid = fid, .src_gen = 3, .width = 320, .height = 240});
}

// Statistics whose bound policy protects, at a 4 Mbit/s target.
std::shared_ptr<adaptive::NativeTxStats> protecting_stats() {
  auto stats = std::make_shared<adaptive::NativeTxStats>(std::make_shared<OneBook>());
  // The reservation is what binds the policy from `OneBook`; before it `protection_enabled()` is
  // false.
  EXPECT_TRUE(stats->reserve_codec(0, 1));
  stats->set_target_bps(4'000'000);
  return stats;
}

// The deps of a pump at the statistics' target whose protection writes its
// parity to `wire` beside the originals.
LocalPumpDeps protected_deps(const std::shared_ptr<adaptive::NativeTxStats>& stats,
                             const std::shared_ptr<NativeTxStatsProtection>& session,
                             const std::shared_ptr<Wire>& wire) {
  // `wire` is passed both as the media writer and as the parity writer. The target is read from
  // the statistics at each call, so the pump and the protection session work from the same rate.
  return LocalPumpDeps{.packetization = {.mtu = 1156, .codec = native_payload::NativeCodec::H264},
                       .writer = wire,
                       .target_bps = [stats] { return stats->target_bps(); },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .protection = PumpProtection{.session = session, .writer = wire, .media_ssrc = 0x1234}};
}

TEST(NativeTxStatsProtection, AnswersFromTheStatisticsAndThePorts) {
  auto stats = std::make_shared<adaptive::NativeTxStats>(std::make_shared<OneBook>());
  NativeTxStatsProtection session(stats, ports());
  EXPECT_FALSE(session.protection_enabled()) << "no policy bound yet";
  EXPECT_TRUE(stats->reserve_codec(0, 1));
  EXPECT_TRUE(session.protection_enabled());
  stats->set_target_bps(3'000'000);
  EXPECT_EQ(session.target_bps(), 3'000'000u);
  // Compares addresses, not contents: the session has to charge the statistics' own book, not a
  // copy of it.
  EXPECT_EQ(&session.send_book(), stats->send_book().get());
  EXPECT_EQ(session.writer_binding()->ssrc, 0xFECu);
  // With default ports every function is unset, and the calls must come back empty rather than
  // throw.
  NativeTxStatsProtection bare(stats, {});
  EXPECT_FALSE(bare.codec());
  EXPECT_FALSE(bare.allocation());
  EXPECT_FALSE(bare.writer_binding());
}

TEST(PumpProtection, ParityLeavesRightAfterTheOriginalThatClosedItsBlock) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stats = protecting_stats();
    auto session = std::make_shared<NativeTxStatsProtection>(stats, ports());
    // Funds the credit by hand: two updates one second apart put a full second between them before
    // the unit is sent, so the parity can be paid at once.
    native_fec_pump::update_funding(*session, rt::now() - 1s);
    native_fec_pump::update_funding(*session, rt::now());

    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
    auto wire = std::make_shared<Wire>();
    auto pump = LocalPump::create(protected_deps(stats, session, wire), ingress).value();
    const auto t0 = rt::now();
    (void)ch.first.send(h264_unit(3000, true, t0, 7));
    { auto closing = std::move(ch.first); }
    // The unit is already queued and its sender is gone, so `run()` sends what is there and then
    // returns.
    EXPECT_TRUE(co_await pump->run());
    // Three originals close one block; its parity follows the third.
    EXPECT_EQ(wire->order, "ooop");
    EXPECT_EQ(pump->protection_counters().protected_units, 1u);
    EXPECT_EQ(pump->protection_counters().parities, 1u);
    // The gtest ASSERT macros leave with a plain `return`, which a coroutine does not allow, so
    // the count is tested by hand before indexing. The order check above has already failed in
    // that case.
    if (wire->parities.size() != 1u) co_return;
    const auto& parity = wire->parities[0];
    // The FlexFEC-03 header names one protected SSRC: the media SSRC the
    // viewer sees, not the 0 the packetizer leaves for the track to stamp.
    EXPECT_EQ(parity.at(8), 1) << "one SSRC";
    // The SSRC is big-endian on the wire: bytes 12 to 15 holding 00 00 12 34 give 0x1234.
    const std::uint32_t protected_ssrc = (std::uint32_t{parity.at(12)} << 24) | (std::uint32_t{parity.at(13)} << 16) |
                                         (std::uint32_t{parity.at(14)} << 8) | parity.at(15);
    EXPECT_EQ(protected_ssrc, 0x1234u);
  }());
}

TEST(PumpProtection, AnUnprotectedSessionSendsOriginalsOnly) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stats = std::make_shared<adaptive::NativeTxStats>();  // no policy: protection off
    auto session = std::make_shared<NativeTxStatsProtection>(stats, ports());
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
    auto wire = std::make_shared<Wire>();
    // The session, its ports and the parity writer are all set, so it is not a missing part that
    // keeps the parity away.
    LocalPumpDeps deps{.packetization = {.mtu = 1156, .codec = native_payload::NativeCodec::H264},
                       .writer = wire,
                       .target_bps = [] { return 4'000'000U; },
                       .protection = PumpProtection{.session = session, .writer = wire, .media_ssrc = 0x1234}};
    auto pump = LocalPump::create(std::move(deps), ingress).value();
    (void)ch.first.send(h264_unit(3000, true, rt::now(), 7));
    { auto closing = std::move(ch.first); }
    EXPECT_TRUE(co_await pump->run());
    // The same 3000-byte unit as in the test above, so the same three originals, with no 'p' after
    // them.
    EXPECT_EQ(wire->order, "ooo");
    EXPECT_EQ(pump->protection_counters().protected_units, 0u);
  }());
}

// The pump funds its protection itself: every turn keeps the session's
// repair credit reserved at the protection rate, so a unit that comes once
// the credit has accrued gets its parity paid.
TEST(PumpProtection, ThePumpsTurnsFundTheParity) {
  // Unlike the first parity test, nothing here calls `update_funding`; the credit can only come
  // from the pump's own turns.
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stats = protecting_stats();
    auto session = std::make_shared<NativeTxStatsProtection>(stats, ports());
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
    auto wire = std::make_shared<Wire>();
    auto pump = LocalPump::create(protected_deps(stats, session, wire), ingress).value();
    // The lambda captures nothing and takes the sender by value, so the coroutine frame owns it.
    // When the feed ends the sender is dropped, which closes the channel and lets `run()` finish.
    auto feed = [](rt::broadcast::Sender<video_au::BaseAu> tx) -> rt::Task<void> {
      // This second passes on the virtual clock while the pump is idle, and gives the credit time
      // to accrue before the unit comes.
      co_await rt::sleep(1s);
      (void)tx.send(h264_unit(3000, true, rt::now(), 7));
    };
    // The feed has to run beside the pump: `run()` does not return while the sender is open, so
    // awaiting it first would leave the feed unstarted.
    auto feeding = rt::spawn(feed(std::move(ch.first)));
    EXPECT_TRUE(co_await pump->run());
    co_await std::move(feeding);
    EXPECT_EQ(wire->order, "ooop");
    EXPECT_EQ(pump->protection_counters().parities, 1u);
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
