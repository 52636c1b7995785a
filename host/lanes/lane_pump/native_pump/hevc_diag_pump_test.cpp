// An HEVC pump with the transition trace on: each traced unit logs its
// packetized row and exactly one send result, and the process's first units
// are laid out; with the trace off only the first-units lines appear.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/hevc_transition_diag.h"
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/platform/logging/log_budget.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
namespace diag = hevc_transition_diag;

// Accepts each packet at once, so no write error can be why a unit is withheld. The count is
// mutable because write_packet is const.
struct Writer final : NativeRtpWriter {
  mutable std::size_t sent = 0;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    ++sent;
    co_return std::expected<void, PumpError>{};
  }
};

// Builds an Annex B unit from filler NALs that carry only a valid HEVC header. A key is VPS, SPS,
// PPS and an IDR slice of 3000 bytes, too large for one packet at the 1200 MTU; a delta is one
// 600-byte slice, which fits.
video_au::BaseAu unit_at(bool key, rt::Instant at, std::uint32_t fid) {
  std::vector<std::vector<std::uint8_t>> nals;
  const auto nal = [](unsigned type, std::size_t len) {
    std::vector<std::uint8_t> n(len, 0x11);
    // The NAL type sits above the lowest bit of the first header byte: type 19 becomes 0x26, type
    // 32 becomes 0x40. The second byte, 0x01, is layer 0 and the lowest temporal layer. Three
    // bytes are written, so len must be at least 3.
    n[0] = static_cast<std::uint8_t>(type << 1);
    n[1] = 0x01;
    n[2] = 0x80;  // the picture's first slice (for a parameter set: a payload byte)
    return n;
  };
  if (key)
    nals = {nal(32, 30), nal(33, 40), nal(34, 8), nal(19, 3000)};
  else
    nals = {nal(1, 600)};
  auto u = testing::annex_b_unit(nals, key, at, "hvc1.1.6.L93.B0");
  u.fid = fid;
  return u;
}

// Log lines counted by kind. The four prefixes exclude each other, but withheld is matched
// anywhere in a payload, so one line can raise it as well as its own kind.
struct Rows {
  std::size_t packetized = 0;
  std::size_t results = 0;
  std::size_t withheld = 0;
  std::size_t layouts = 0;
  std::size_t wires = 0;
};

// Runs one pump over six units in virtual time and counts what it logged. The switch override
// lasts until the function returns, so it covers the whole run.
Rows send_key_and_five_deltas(bool trace) {
  const platform::env::Switch<bool>::ScopedOverride switched(diag::kHevcTransitionTraceSwitch, trace);
  // These budgets belong to the process, not to a pump. Without the reset, the second call in the
  // test would start with what the first had left.
  logging::process_budget(logging::Budget::hevc_layout_dumps).reset();
  logging::process_budget(logging::Budget::hevc_wire_lines).reset();
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // Installed before the pump is created, so its earliest lines are recorded too.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = rt::broadcast::channel<video_au::BaseAu>(8);
    native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
    // Declared before the pump, which is given a pointer to its sender, and so destroyed after it.
    auto ladder = rt::watch::channel(NativeLadderState{});
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                       .writer = std::make_shared<Writer>(),
                       .request_keyframe = [](KeyReason) { return true; },
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .ladder_tx = &ladder.first,
                       .first_sequence = 500};
    auto pump = LocalPump::create(std::move(deps), ingress, {}).value();
    // Sends fids 1 to 6, 40 ms apart, with only the first a key. The sender is moved in, so the
    // test body keeps none of its own while it waits for run() to finish.
    auto feed = [](rt::broadcast::Sender<video_au::BaseAu> tx) -> rt::Task<void> {
      const auto t0 = rt::now();
      for (std::uint32_t i = 0; i < 6; ++i) {
        (void)tx.send(unit_at(i == 0, t0 + i * 40ms, i + 1));
        co_await rt::sleep(40ms);
      }
    };
    auto feeding = rt::spawn(feed(std::move(ch.first)));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
  }());
  // The local pointer still holds the recorder, so its events can be read after the global logger
  // is reset.
  platform::log::testing::reset_global();
  Rows rows;
  for (const auto& e : log->events()) {
    rows.packetized += e.payload.starts_with("HEVC transition AU packetized") ? 1 : 0;
    rows.results += e.payload.starts_with("HEVC transition AU send result") ? 1 : 0;
    rows.withheld += e.payload.find("withheld=true") != std::string::npos ? 1 : 0;
    rows.layouts += e.payload.starts_with("OI-024 MF-HEVC AU NAL layout") ? 1 : 0;
    rows.wires += e.payload.starts_with("OI-024 WIRE packets") ? 1 : 0;
  }
  return rows;
}

// Of the six units, the trace covers the key and three deltas, hence 4 packetized rows and 4
// results, while all 6 get a layout line. The wire lines stop at 4 with the trace on or off, so
// they do not depend on the switch.
TEST(HevcDiagPump, TracesTheKeyAndThreeDeltasEachWithOneResult) {
  const Rows on = send_key_and_five_deltas(true);
  EXPECT_EQ(on.packetized, 4U);
  EXPECT_EQ(on.results, 4U);
  EXPECT_EQ(on.withheld, 0U);
  EXPECT_EQ(on.layouts, 6U);
  EXPECT_EQ(on.wires, 4U);

  const Rows off = send_key_and_five_deltas(false);
  EXPECT_EQ(off.packetized, 0U);
  EXPECT_EQ(off.results, 0U);
  EXPECT_EQ(off.layouts, 6U) << "the first units are laid out whatever the trace";
  EXPECT_EQ(off.wires, 4U);
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
