// An H.264 key's parameter sets on the wire: the STAP-A that carries a key's
// SPS and PPS is the packet a viewer cannot decode anything without. A
// viewer that lost it (a capped link drops it as readily as any other) asks
// for it and gets it back as RTX, the first key's as much as a later one's;
// and a key unit that comes without in-band parameter sets still goes out
// with them.
#include <gtest/gtest.h>

#include <algorithm>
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
using native_rtp_ingress::PacedIngress;

constexpr std::uint8_t kSps = 7, kPps = 8, kIdr = 5, kSlice = 1, kStapA = 24, kFuA = 28;

struct SetsWriter final : NativeRtpWriter {
  mutable std::vector<rtp::Packet> sent;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.push_back(p);
    co_return std::expected<void, PumpError>{};
  }
};

struct SetsRtx final : platform::webrtc::media::RtpWriter {
  std::vector<rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

// An H.264 NAL unit of `type` and `len` bytes (header included).
std::vector<std::uint8_t> h264_nal(std::uint8_t type, std::size_t len) {
  std::vector<std::uint8_t> n(len, 0x22);
  n[0] = static_cast<std::uint8_t>(0x60 | type);
  return n;
}

video_au::BaseAu h264_unit(const std::vector<std::vector<std::uint8_t>>& nals, bool key, rt::Instant at) {
  return testing::annex_b_unit(nals, key, at, "avc1.640020");
}

// A key as the encoder gives it: SPS, PPS, then a 3,000-byte IDR slice
// (a STAP-A and three FU-A fragments at an MTU of 1,200).
video_au::BaseAu h264_key(rt::Instant at) {
  return h264_unit({h264_nal(kSps, 20), h264_nal(kPps, 6), h264_nal(kIdr, 3000)}, true, at);
}
video_au::BaseAu h264_delta(rt::Instant at) { return h264_unit({h264_nal(kSlice, 500)}, false, at); }

std::uint8_t nal_type(const rtp::Packet& p) { return p.payload_view().empty() ? 0 : p.payload_view()[0] & 0x1F; }

// The newest key's first packet on the wire: the last STAP-A written.
std::uint16_t newest_stap_a(const SetsWriter& w) {
  for (auto it = w.sent.rbegin(); it != w.sent.rend(); ++it) {
    if (nal_type(*it) == kStapA) return it->header.sequence_number;
  }
  return 0;
}

struct SetsPump {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(8);
  PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<SetsWriter> writer = std::make_shared<SetsWriter>();
  std::shared_ptr<SetsRtx> rtx = std::make_shared<SetsRtx>();
  std::pair<native_nack_inbox::Sender, native_nack_inbox::Receiver> inbox = native_nack_inbox::channel();
  std::vector<KeyReason> requests;

  std::unique_ptr<LocalPump> pump() {
    auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
    slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = writer,
                       .request_keyframe =
                           [this](KeyReason r) {
                             requests.push_back(r);
                             return true;
                           },
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 10'546};
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(inbox.second));
    deps.rtx = std::move(slot);
    // The RTX writes these cases count are their repairs.
    deps.first_packet_twice = false;
    return LocalPump::create(std::move(deps), ingress, {}).value();
  }

  // The original each RTX repair carries, by its number.
  std::vector<std::uint16_t> repaired() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : rtx->written) {
      const auto p = r.payload_view();
      if (p.size() >= 2) out.push_back(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    }
    return out;
  }
  const rtp::Packet* original(std::uint16_t seq) const {
    auto it =
        std::ranges::find_if(writer->sent, [seq](const rtp::Packet& p) { return p.header.sequence_number == seq; });
    return it == writer->sent.end() ? nullptr : &*it;
  }
};

// Every key on the wire opens with one STAP-A holding its SPS and PPS, and a
// NACK for that packet is answered with an RTX repair carrying it whole:
// the first key's (the key a viewer that joins behind a capped link loses
// first) as much as a later one's, and after the deltas that followed.
TEST(KeyParameterSets, TheStapAOfAKeyIsRepairedWhenTheViewerLosesIt) {
  struct Case {
    const char* name;
    std::size_t key_index;  // which key's STAP-A the viewer lost
  };
  for (const Case c : {Case{"the first key", 0}, Case{"a later key", 1}}) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SetsPump h;
      auto pump = h.pump();
      const auto t0 = rt::now();
      std::vector<std::uint16_t> key_heads;
      auto feed = [](SetsPump& h, rt::Instant t0, std::size_t lost_key,
                     std::vector<std::uint16_t>& key_heads) -> rt::Task<void> {
        for (int k = 0; k < 2; ++k) {
          const auto base = t0 + k * 200ms;
          co_await rt::sleep_until(base);
          (void)h.ch.first.send(h264_key(base));
          for (int d = 1; d <= 3; ++d) {
            co_await rt::sleep_until(base + d * 33ms);
            if (d == 1) key_heads.push_back(newest_stap_a(*h.writer));
            (void)h.ch.first.send(h264_delta(base + d * 33ms));
          }
          if (static_cast<std::size_t>(k) == lost_key) {
            // The viewer saw the deltas after the key, found the key's head
            // missing and asks for it.
            co_await rt::sleep_until(base + 120ms);
            EXPECT_TRUE(h.inbox.first.try_send({key_heads.back()}));
          }
        }
        co_await rt::sleep_until(t0 + 600ms);
        auto closing = std::move(h.ch.first);
      };
      auto feeding = rt::spawn(feed(h, t0, c.key_index, key_heads));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      if (key_heads.size() != 2u) {
        ADD_FAILURE() << key_heads.size() << " keys seen";
        co_return;
      }
      const std::uint16_t lost = key_heads[c.key_index];
      const auto* head = h.original(lost);
      if (!head) {
        ADD_FAILURE() << "no original " << lost;
        co_return;
      }
      const auto p = head->payload_view();
      if (p.size() < 1u + 2u + 20u + 2u + 6u) {
        ADD_FAILURE() << "a first packet of " << p.size() << " bytes";
        co_return;
      }
      EXPECT_EQ(p[0] & 0x1F, kStapA);
      EXPECT_EQ(p[3] & 0x1F, kSps);
      EXPECT_EQ(p[3 + 20 + 2] & 0x1F, kPps);
      // The repair, and the one copy of a first repair that follows it.
      const auto repaired = h.repaired();
      EXPECT_FALSE(repaired.empty()) << "the lost STAP-A was repaired";
      EXPECT_TRUE(std::ranges::all_of(repaired, [lost](std::uint16_t s) { return s == lost; })) << "and nothing else";
      if (h.rtx->written.empty()) co_return;
      const auto r = h.rtx->written.front().payload_view();
      EXPECT_TRUE(std::ranges::equal(r.subspan(2), p)) << "the repair carries the parameter sets whole";
      EXPECT_EQ(h.rtx->written.front().header.timestamp, head->header.timestamp);
      EXPECT_EQ(pump->repair().counters().resend_miss, 0u);
      EXPECT_EQ(pump->repair().counters().stale, 0u);
    }(c));
  }
}

// A key unit without in-band SPS and PPS (an encoder that sent them once,
// with its first key) still goes out with the stream's parameter sets ahead
// of its IDR slice: a viewer that lost the first key's, or joined after it,
// decodes from any key. The sets are the newest the stream carried.
TEST(KeyParameterSets, AKeyWithoutInBandParameterSetsGoesOutWithTheStreamsLast) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SetsPump h;
    auto pump = h.pump();
    const auto t0 = rt::now();
    auto feed = [](SetsPump& h, rt::Instant t0) -> rt::Task<void> {
      auto newer_sps = h264_nal(kSps, 24);
      newer_sps[1] = 0x33;
      (void)h.ch.first.send(h264_key(t0));
      co_await rt::sleep_until(t0 + 40ms);
      (void)h.ch.first.send(h264_delta(t0 + 40ms));
      co_await rt::sleep_until(t0 + 80ms);
      // A key with its IDR slice alone.
      (void)h.ch.first.send(h264_unit({h264_nal(kIdr, 800)}, true, t0 + 80ms));
      co_await rt::sleep_until(t0 + 120ms);
      // New parameter sets with a key, then a bare key again.
      (void)h.ch.first.send(h264_unit({newer_sps, h264_nal(kPps, 6), h264_nal(kIdr, 800)}, true, t0 + 120ms));
      co_await rt::sleep_until(t0 + 160ms);
      (void)h.ch.first.send(h264_unit({h264_nal(kIdr, 800)}, true, t0 + 160ms));
      co_await rt::sleep_until(t0 + 200ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, t0));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    // Each unit's packets by timestamp, padding left out.
    std::vector<std::vector<const rtp::Packet*>> units;
    for (const auto& p : h.writer->sent) {
      if (p.payload_view().empty()) continue;
      if (units.empty() || units.back().front()->header.timestamp != p.header.timestamp) units.emplace_back();
      units.back().push_back(&p);
    }
    if (units.size() != 5u) {
      ADD_FAILURE() << units.size() << " units on the wire";
      co_return;
    }
    std::vector<std::uint8_t> sps_second_byte;
    for (const std::size_t k : {0U, 2U, 3U, 4U}) {
      SCOPED_TRACE(k);
      const auto& unit = units[k];
      if (unit.size() < 2u || unit.front()->payload_view().size() < 5u || unit[1]->payload_view().size() < 2u) {
        ADD_FAILURE() << "key " << k << " has " << unit.size() << " packets";
        continue;
      }
      const auto head = unit.front()->payload_view();
      EXPECT_EQ(head[0] & 0x1F, kStapA) << "the key opens with its parameter sets";
      EXPECT_EQ(head[3] & 0x1F, kSps);
      sps_second_byte.push_back(head[4]);
      const auto slice = unit[1]->payload_view();
      EXPECT_TRUE((slice[0] & 0x1F) == kIdr || ((slice[0] & 0x1F) == kFuA && (slice[1] & 0x1F) == kIdr));
    }
    EXPECT_EQ(sps_second_byte, (std::vector<std::uint8_t>{0x22, 0x22, 0x33, 0x33})) << "the newest sets";
    EXPECT_EQ(nal_type(*units[1].front()), kSlice) << "a delta goes as it came";
    EXPECT_TRUE(h.requests.empty());
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
