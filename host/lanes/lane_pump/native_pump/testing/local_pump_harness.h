// The native pump's test harness: a recording writer, HEVC units of given NALs,
// a pump over a paced ingress with its switches as fields, a warm fence that
// takes only keys, the log capture with its field readers, and the deferrable
// cadence with a feed of a key and a delta a second. Shared by the pump's
// loop tests and its record tests.
//
//   Harness h;
//   auto pump = h.pump();
//   (void)h.ch.first.send(key_at(rt::now()));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump::testing {

namespace rtp = platform::webrtc::rtp;
using native_rtp_ingress::PacedIngress;

struct RecordingWriter final : NativeRtpWriter {
  mutable std::vector<rtp::Packet> sent;
  // With `stamps`, when each packet went.
  bool stamps = false;
  mutable std::vector<rt::Instant> at;
  // How long each write takes on the runtime's clock.
  rt::Duration delay{};
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    if (delay > rt::Duration::zero()) co_await rt::sleep(delay);
    sent.push_back(p);
    if (stamps) at.push_back(rt::now());
    co_return std::expected<void, PumpError>{};
  }
};

inline std::vector<std::uint8_t> nal(unsigned type, std::size_t len) {
  std::vector<std::uint8_t> n(len, 0x11);
  n[0] = static_cast<std::uint8_t>(type << 1);
  n[1] = 0x01;
  return n;
}

inline video_au::BaseAu hevc_unit(const std::vector<std::vector<std::uint8_t>>& nals, bool key, rt::Instant at) {
  return annex_b_unit(nals, key, at, "hvc1.1.6.L93.B0");
}

inline video_au::BaseAu key_at(rt::Instant at, std::size_t sps_len = 40) {
  return hevc_unit({nal(32, 30), nal(33, sps_len), nal(34, 8), nal(19, 5000)}, true, at);
}
inline video_au::BaseAu delta_at(rt::Instant at) { return hevc_unit({nal(1, 600)}, false, at); }

struct Harness {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::vector<KeyReason> requests;
  std::uint32_t target = 2'000'000;
  std::pair<rt::watch::Sender<NativeLadderState>, rt::watch::Receiver<NativeLadderState>> ladder =
      rt::watch::channel(NativeLadderState{});
  std::shared_ptr<native_nack_inbox::Receiver> nacks;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  CadenceEnv cadence{};
  std::optional<std::uint32_t> trace_ms;
  std::optional<std::uint64_t> wire_trace_pump;
  std::function<bool()> gate_admits;
  std::shared_ptr<native_present::NativePresentation> presentation;
  std::uint32_t first_timestamp = 0;
  std::optional<std::uint16_t> first_sequence = 500;
  std::function<rt::Task<std::expected<native_repair_service::WireTurn, std::string>>()> wire_turn;
  // Off here: most cases count the writes of what they look at.
  bool first_packet_twice = false;
  bool pace_floor_off = false;
  std::function<void()> startup_key_delivered;

  std::unique_ptr<LocalPump> pump(StartupHold hold = {}) {
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                       .writer = writer,
                       .request_keyframe =
                           [this](KeyReason r) {
                             requests.push_back(r);
                             return true;
                           },
                       .target_bps = [this] { return target; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .ladder_tx = &ladder.first,
                       .first_sequence = first_sequence,
                       .first_timestamp = first_timestamp};
    deps.nacks = nacks;
    deps.rtx = rtx;
    deps.cadence = cadence;
    deps.context.rtp_trace_threshold_ms = trace_ms;
    deps.context.wire_trace_pump = wire_trace_pump;
    deps.admit.gate_admits = gate_admits;
    deps.presentation = presentation;
    deps.wire_turn = wire_turn;
    deps.startup_claim_given = hold.warm_fence != nullptr;
    deps.first_packet_twice = first_packet_twice;
    deps.pace_floor_off = pace_floor_off;
    deps.startup_key_delivered = startup_key_delivered;
    return LocalPump::create(std::move(deps), ingress, std::move(hold)).value();
  }
};

// A warm proof that takes only key units; counts its release.
struct LoopFence final : WarmFence {
  explicit LoopFence(int& released) : released_(released) {}
  ~LoopFence() override { ++released_; }
  bool matches(const video_au::BaseAu& unit) const override { return unit.is_key(); }
  bool owner_current() const override { return true; }
  std::function<bool()> release_check() const override {
    return [] { return true; };
  }
  WarmReplacement replacement_state(const video_au::BaseAu&) const override { return WarmReplacement::Refused; }
  bool accepts_replacement_claim(const StartupClaim&) const override { return false; }
  std::uint64_t reservation() const override { return 1; }
  std::uint64_t src_gen() const override { return 0; }
  std::uint32_t min_fid() const override { return 0; }
  int& released_;
};

// From a first timestamp just short of 2^32 the third unit's wraps past 0.

struct LogCapture {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  LogCapture() { platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value()); }
  ~LogCapture() { platform::log::testing::reset_global(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& l : log->lines()) {
      if (l.starts_with(message) && (l.size() == message.size() || l[message.size()] == ' ')) out.push_back(l);
    }
    return out;
  }
};

// The value of `key=` in a captured line; none when the line lacks it.
inline std::optional<std::string> field(const std::string& line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  const auto at = line.find(k);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + k.size();
  return line.substr(from, line.find(' ', from) - from);
}
inline std::uint64_t number(const std::string& line, std::string_view key) {
  const auto v = field(line, key);
  EXPECT_TRUE(v) << key << " missing in: " << line;
  return v ? std::stoull(*v) : 0;
}

inline video_au::BaseAu delta_fid(rt::Instant at, std::uint32_t fid, std::size_t len = 600) {
  auto u = hevc_unit({nal(1, len)}, false, at);
  u.fid = fid;
  u.src_gen = 7;
  return u;
}

// The cadence of a session whose budget keeps the deferred key interval and
// whose viewer is progressing: the one a periodic key may wait under.
inline CadenceEnv deferrable_cadence() {
  return {.budget_interval = [](rt::Duration, std::uint64_t) -> rt::Duration { return kDeferredInterval; },
          .viewer_progressing = [] { return true; }};
}

// Sends a key now, then a delta at each of the next `seconds` whole seconds,
// and closes the pump's input.
inline rt::Task<void> key_then_a_delta_a_second(Harness& h, int seconds) {
  const auto t0 = rt::now();
  (void)h.ch.first.send(key_at(t0));
  for (int s = 1; s <= seconds; ++s) {
    co_await rt::sleep_until(t0 + std::chrono::seconds(s));
    (void)h.ch.first.send(delta_at(rt::now()));
  }
  auto closing = std::move(h.ch.first);
}

}  // namespace tavric_host::lane_pump::native_pump::testing
