// The pump's keys in the session's start-up key repair record: which key
// it registers, when it notes their writes and when it gives a key up.
#include "host/lanes/lane_pump/native_pump/pump_key_repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
namespace sr = native_startup_repair;

// Writes every original at once, except the `discard_at`-th (1-based).
class KeyRelease final : public OriginalRelease {
 public:
  // Compared with `handed` after that has been incremented, so counting starts at 1 and the
  // default 0 discards nothing.
  std::size_t discard_at = 0;
  std::size_t handed = 0;
  bool active() const override { return true; }
  rt::Task<std::expected<OriginalReceipt, PumpError>> write_original(OriginalScope scope,
                                                                     const rtp::Packet& packet) override {
    // Gives up the scope's work before either receipt is returned.
    scope.work.reset();
    // Equality, not a threshold: with `discard_at` 2 the second packet is discarded, while the
    // first and any later one still get a written receipt.
    if (++handed == discard_at) co_return OriginalReceipt(OriginalDiscarded{});
    co_return OriginalReceipt(OriginalWritten{packet});
  }
};

struct NoTrack final : NativeRtpWriter {
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    co_return std::expected<void, PumpError>{};
  }
};

// Reports the packet's full marshalled size, so to the caller each write looks complete.
struct NoRtx final : platform::webrtc::media::RtpWriter {
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    co_return packet.marshal_size();
  }
};

// The defaults make a bare `{}` in the case table a key of source generation 0.
struct Unit {
  bool key = true;
  std::uint64_t src_gen = 0;
};

// 2501 bytes cannot fit in two packets at the test's MTU of 1200, so a unit spans at least three
// and a discard at the second packet lands inside the key.
video_au::BaseAu unit_of(const Unit& u, std::uint32_t fid, rt::Instant at) {
  return testing::h264_unit({.bytes = 2501, .key = u.key, .at = at, .fid = fid, .src_gen = u.src_gen});
}

constexpr std::uint64_t kToken = 5;

// The defaults describe a record with no key, neither armed nor finished; a case names just the
// fields that differ.
struct Expect {
  std::optional<std::uint32_t> key_fid;
  bool armed = false;
  bool finished = false;
  // A PLI right after the last unit is absorbed (a current key's writes
  // were noted).
  bool coalesces = false;
};

// Each case queues its units before the pump runs, then reads the shared record twice: after the
// run with the pump still alive, and again once it is destroyed.
TEST(PumpKeyRepair, ThePumpRegistersItsKeysAndGivesUpTheOnesItStops) {
  struct Case {
    const char* what;
    std::vector<Unit> units;
    bool rtx = true;
    std::size_t discard_at = 0;
    Expect expect;
  };
  // `{{}}` is one key and `{{}, {}}` a start-up key followed by a current key. In the last case
  // the delta's generation 1 differs from the keys' 0: the record stays armed, but it is finished
  // and holds no key.
  const std::vector<Case> cases{
      {"the start-up key", {{}}, true, 0, {.key_fid = 1}},
      {"a current key with the RTX stream bound", {{}, {}}, true, 0, {.key_fid = 2, .armed = true, .coalesces = true}},
      {"a current key without an RTX stream", {{}, {}}, false, 0, {.finished = true}},
      {"the release discards the start-up key", {{}}, true, 2, {.finished = true}},
      {"a unit of another generation after the current key",
       {{}, {}, {.key = false, .src_gen = 1}},
       true,
       0,
       {.armed = true, .finished = true}},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      // Room for 8 units: the longest case sends three before the pump starts reading, so none is
      // overrun.
      auto ch = rt::broadcast::channel<video_au::BaseAu>(8);
      native_rtp_ingress::PacedIngress ingress(std::move(ch.second));
      auto release = std::make_shared<KeyRelease>();
      release->discard_at = c.discard_at;
      auto record = std::make_shared<sr::SharedStartupRepair>();
      // `repair_owner` is the token the record's key must carry, checked below against
      // `pump_token`.
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = std::make_shared<NoTrack>(),
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .context = {.repair_owner = kToken},
                         .release = release};
      if (c.rtx) {
        deps.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
        deps.rtx->set({.writer = std::make_shared<NoRtx>(), .ssrc = 0x7777, .payload_type = 113});
      }
      // The test keeps its own reference, because the record is read after the pump is gone.
      deps.startup_repair = record;
      auto pump = LocalPump::create(std::move(deps), ingress).value();
      const auto t0 = rt::now();
      // Frame ids start at 1, so `key_fid` 2 means the second unit; sample times run 0, 40 and 80
      // ms after `t0`.
      for (std::size_t i = 0; i < c.units.size(); ++i) {
        (void)ch.first.send(unit_of(c.units[i], static_cast<std::uint32_t>(i + 1), t0 + i * 40ms));
      }
      { auto closing = std::move(ch.first); }
      // The sole sender was destroyed in the block above, so the run ends once the queued units
      // are handled instead of waiting for more.
      EXPECT_TRUE(co_await pump->run());
      {
        // This inner scope releases the mutex before the pump is destroyed, since that teardown
        // changes the same record.
        const std::lock_guard lock(record->mutex);
        auto& r = record->record;
        // Compares presence and id together: an absent key matches only an expected `nullopt`.
        EXPECT_EQ(r.key() ? std::optional(r.key()->frame_id) : std::nullopt, c.expect.key_fid);
        if (r.key()) EXPECT_EQ(r.key()->pump_token, kToken);
        EXPECT_EQ(r.armed(), c.expect.armed);
        EXPECT_EQ(r.finished(), c.expect.finished);
        EXPECT_EQ(r.coalesce_current_pli(rt::now()), c.expect.coalesces);
      }
      pump.reset();
      const std::lock_guard lock(record->mutex);
      EXPECT_FALSE(record->record.key()) << "the dropped pump's key is finished";
    }(c));
  }
}

// A NACK the repair service served for one of the start-up key's packets
// keeps a PLI 350 ms after it coalesced; a NACK of any other packet does not.
TEST(PumpKeyRepair, AServedNackOfTheKeysPacketKeepsItsPictureLossCoalesced) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in the table's reading order
    const char* what;
    std::uint32_t timestamp;
    std::uint16_t seq;
    std::chrono::milliseconds pli_after;
    bool coalesced;
  };
  constexpr std::uint32_t kTs = 9000;
  // The key owns numbers 10 and 11 at timestamp 9000. The other-frame case reuses number 11, so
  // the timestamp alone tells it apart; 12 is one past the key's last packet.
  const Case cases[] = {
      {"a key packet, 100 ms before the PLI", kTs, 11, 100ms, true},
      {"a key packet, 350 ms before it", kTs, 10, 350ms, true},
      {"a key packet, 400 ms before it", kTs, 11, 400ms, false},
      {"a packet of another frame", kTs + 3000, 11, 100ms, false},
      {"a number the key never had", kTs, 12, 100ms, false},
  };
  // Times are passed in explicitly, so this test needs no runtime or clock.
  const rt::Instant t0{std::chrono::seconds(100)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = std::make_shared<sr::SharedStartupRepair>();
    PumpKeyRepair keys(record, kToken, {});
    std::vector<rtp::Packet> packets(2);
    for (std::uint16_t i = 0; i < 2; ++i)
      packets[i].header = {.sequence_number = std::uint16_t(10 + i), .timestamp = kTs, .ssrc = 0x42};
    // The key's packets have to be registered before the NACK is reported, or there would be
    // nothing for it to match.
    keys.key_packetized(0, 1, packets, false);
    rtp::Packet nacked;
    nacked.header = {.sequence_number = c.seq, .timestamp = c.timestamp, .ssrc = 0x42};
    keys.nack_served(nacked, t0);
    // Declared after `keys`, so the lock is released before `keys` is destroyed; the record is
    // read while its owner is still alive.
    const std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->record.coalesce_startup_pli(t0 + c.pli_after), c.coalesced);
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
