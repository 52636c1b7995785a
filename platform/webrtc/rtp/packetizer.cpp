/*
 * Turns one media frame into a run of RTP packets that share a timestamp. The factory checks the
 * configuration and settles the first timestamp; after that each call asks the payloader for
 * pieces, checks them all, stamps them with numbers from the sequencer and moves the timestamp.
 * Sequence numbers are taken only once nothing in the call can be refused any more.
 */
#include "platform/webrtc/rtp/packetizer.h"

#include <fmt/format.h>

#include "platform/crypto/random.h"

namespace platform::webrtc::rtp {

Packetizer::Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader,
                       std::unique_ptr<Sequencer> sequencer)
    : config_(config), payloader_(std::move(payloader)), sequencer_(std::move(sequencer)) {}

Result<std::unique_ptr<Packetizer>> Packetizer::create(PacketizerConfig config, std::unique_ptr<Payloader> payloader,
                                                       std::unique_ptr<Sequencer> sequencer) {
  if (!payloader || !sequencer)
    return fail(ErrorCode::invalid_input, "A packetizer needs a payloader and a sequencer.");
  // payload_limit() subtracts the header size without a check, so an MTU of 12 would give 0 and 11
  // would wrap to a huge limit.
  if (config.mtu <= kFixedHeaderSize)
    return fail(ErrorCode::invalid_input, fmt::format("An MTU of {} leaves no room past the RTP header.", config.mtu));
  if (config.payload_type > 127)
    return fail(ErrorCode::invalid_input, fmt::format("RTP payload type {} is over 127.", config.payload_type));
  if (config.clock_rate == 0) return fail(ErrorCode::invalid_input, "An RTP clock rate of 0 Hz.");
  std::uint32_t first = 0;
  // Tests for presence, not value, so an explicit timestamp of 0 is used as given.
  if (config.first_timestamp) {
    first = *config.first_timestamp;
  } else {
    auto r = platform::crypto::random_u32();
    if (!r) return fail(ErrorCode::backend_failure, "No random first RTP timestamp: " + r.error().message);
    first = *r;
  }
  // The constructor is private, so std::make_unique could not call it.
  auto p = std::unique_ptr<Packetizer>(new Packetizer(config, std::move(payloader), std::move(sequencer)));
  p->timestamp_ = first;
  return p;
}

Result<std::vector<Packet>> Packetizer::packetize(ByteView frame, std::uint32_t samples) {
  auto payloads = payloader_->payload(payload_limit(), frame);
  if (!payloads) return std::unexpected(payloads.error());
  std::vector<Packet> out;
  out.reserve(payloads->size());
  // A separate pass, so that an oversized piece found late does not leave a gap in the sequence
  // numbers.
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    if ((*payloads)[i].size() > payload_limit())
      return fail(ErrorCode::invalid_input,
                  fmt::format("The payloader made a payload of {} bytes over the limit of {}.", (*payloads)[i].size(),
                              payload_limit()));
  }
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    Packet p;
    p.header = {.marker = i + 1 == payloads->size(),
                .payload_type = config_.payload_type,
                .sequence_number = sequencer_->next_sequence_number(),
                .timestamp = timestamp_,
                .ssrc = config_.ssrc};
    p.payload = share(std::move((*payloads)[i]));
    out.push_back(std::move(p));
  }
  // Unsigned, so it wraps modulo 2^32: 4294967000 + 3000 becomes 2704.
  timestamp_ += samples;
  return out;
}

}  // namespace platform::webrtc::rtp
