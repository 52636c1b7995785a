#include "host/lanes/lane_pump/audio.h"

#include <algorithm>

namespace tavric_host::lane_pump::audio {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

std::string describe_child_value(const AudioEnd& end) {
  switch (end.kind) {
    case AudioEnd::Kind::SourceClosed: return "SourceClosed";
    case AudioEnd::Kind::NotServed: return "NotServed";
    case AudioEnd::Kind::LaneFailed: break;
  }
  return "LaneFailed(\"" + end.text + "\")";
}

std::array<std::uint8_t, kAudioInitBytes> audio_init_message() {
  std::array<std::uint8_t, kAudioInitBytes> out{};
  out[0] = 0x00;
  put_u32(out.data() + 1, static_cast<std::uint32_t>(kAudioInitJson.size()));
  std::ranges::copy(kAudioInitJson, out.begin() + 5);
  return out;
}

std::vector<std::uint8_t> audio_packet_message(std::uint32_t seq, std::uint64_t wall_us,
                                               std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out(kAudioPacketHeader + packet.size());
  out[0] = kAudioPacketKind;
  put_u32(out.data() + 1, static_cast<std::uint32_t>(12 + packet.size()));
  put_u32(out.data() + 5, seq);
  put_u64(out.data() + 9, wall_us);
  std::ranges::copy(packet, out.begin() + kAudioPacketHeader);
  return out;
}

OpusStage::Step OpusStage::take(const audio_source::AudioChunk& chunk, const AudioCtrl& ctrl) {
  if (!ctrl.enabled_copy()) {
    encoder_.reset();
    current_bitrate_ = 0;
    return Step::Nothing;
  }
  const std::uint32_t bitrate = ctrl.bitrate_copy();
  const std::uint8_t wanted = chunk.channels >= 2 ? 2 : 1;
  if (!encoder_ || encoder_->channels() != wanted) {
    encoder_.reset();
    auto created = ::tavric_host::audio::AudioEncoder::create(bitrate, wanted, fec_);
    // A refused encoder drops this chunk; the next one tries again.
    if (!created) return Step::Nothing;
    encoder_.emplace(std::move(*created));
    current_bitrate_ = bitrate;
  } else if (bitrate != current_bitrate_) {
    (void)encoder_->set_bitrate(bitrate);
    current_bitrate_ = bitrate;
  }
  packets_.clear();
  if (chunk.samples) {
    encoder_->push(*chunk.samples, [this](std::vector<std::uint8_t> packet) { packets_.push_back(std::move(packet)); });
  }
  return Step::Encoded;
}

platform::runtime::Task<OpusStage::Step> OpusStage::next(const AudioCtrl& ctrl) {
  auto got = co_await rx_.recv();
  if (!got) co_return got.error().is_closed() ? Step::SourceClosed : Step::Nothing;
  co_return take(*got, ctrl);
}

platform::runtime::Task<AudioEnd> run_audio_track(platform::runtime::mpsc::Sender<std::vector<std::uint8_t>> track,
                                                  audio_source::AudioBus& bus, std::shared_ptr<AudioCtrl> ctrl,
                                                  lane_gate::LaneFailure latch) {
  OpusStage stage(bus.subscribe(), true);
  while (true) {
    const OpusStage::Step step = co_await stage.next(*ctrl);
    if (step == OpusStage::Step::SourceClosed) co_return AudioEnd::source_closed();
    if (step == OpusStage::Step::Nothing) continue;
    std::vector<std::vector<std::uint8_t>> packets = std::move(stage.packets());
    stage.packets().clear();
    for (std::vector<std::uint8_t>& packet : packets) {
      if (auto sent = co_await track.send(std::move(packet)); !sent) {
        latch.fail(internal::kLane, "native audio track sink closed");
        co_return AudioEnd::lane_failed("native audio track sink closed");
      }
    }
  }
}

}  // namespace tavric_host::lane_pump::audio
