// Cuts one media frame into RTP packets: a payloader splits the frame under
// the payload limit (MTU − 12, the fixed header), and the packetizer stamps
// each piece with the stream's payload type, SSRC, the sequencer's next
// number and the frame's timestamp, the marker on the last.
//
//   auto pk = Packetizer::create({.mtu = 1200, .payload_type = 102, .ssrc = ssrc, .clock_rate = 90000},
//                                std::make_unique<H264Payloader>(), seq->clone());
//   pk->skip_samples(960);                          // an empty sample: time moves, nothing is sent
//   auto packets = pk->packetize(frame, 3000);      // then the timestamp moves by 3000
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/rtp/packet.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace platform::webrtc::rtp {

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads of one frame, none longer than `limit`.
  virtual Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) = 0;
  virtual std::unique_ptr<Payloader> clone() const = 0;
};

struct PacketizerConfig {
  std::size_t mtu = 1200;
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 90000;
  // The first frame's timestamp; random when absent (RFC 3550 §5.1).
  std::optional<std::uint32_t> first_timestamp{};
};

class Packetizer {
 public:
  static Result<std::unique_ptr<Packetizer>> create(PacketizerConfig config, std::unique_ptr<Payloader> payloader,
                                                    std::unique_ptr<Sequencer> sequencer);

  // Moves the timestamp without sending anything.
  void skip_samples(std::uint32_t samples) { timestamp_ += samples; }
  // The packets of `frame` at the current timestamp, which then moves by
  // `samples`. A frame that yields no payload yields no packet (and still
  // moves the timestamp); a payloader error sends nothing and keeps the time.
  Result<std::vector<Packet>> packetize(ByteView frame, std::uint32_t samples);

  std::uint32_t timestamp() const { return timestamp_; }
  std::size_t payload_limit() const { return config_.mtu - kFixedHeaderSize; }
  const PacketizerConfig& config() const { return config_; }

 private:
  Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader, std::unique_ptr<Sequencer> sequencer);
  PacketizerConfig config_;
  std::unique_ptr<Payloader> payloader_;
  std::unique_ptr<Sequencer> sequencer_;
  std::uint32_t timestamp_ = 0;
};

}  // namespace platform::webrtc::rtp
