// One data channel of the session's peer connection as the lane writer's
// send path needs it: its label, stream and packet lifetime, its buffered
// amount, the DTLS records a message of n bytes takes, and the custody write
// into the association's stream. The carrier's video lanes and the viewer's
// own "control" and "bulk" channels are all written through it.
//
//   auto w = viewer_channel_writer(channel, link, admission, LanePriority::Bulk);
//   co_await w.write(frame);   // the whole frame, as messages of at most 16,384 bytes
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/lane_send.h"
#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/peer_link.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/dtls_transport.h"

namespace tavric_host::carrier_web_dc {

// The connection's cipher suite once its DTLS handshake is done; none before
// or after.
std::optional<platform::webrtc::CipherSuite> usable_cipher_suite(const platform::webrtc::DtlsTransport* dtls);

class DcLaneChannel final : public LaneChannel {
 public:
  DcLaneChannel(std::shared_ptr<platform::webrtc::datachannel::DataChannel> channel, std::weak_ptr<PeerLink> link)
      : channel_(std::move(channel)), link_(std::move(link)) {}

  const std::string& label() const override { return channel_->label(); }
  std::uint16_t stream_id() const override { return channel_->id(); }
  std::optional<std::uint16_t> packet_lifetime_ms() const override { return channel_->max_packet_lifetime(); }
  std::uint64_t buffered() const override { return channel_->buffered_amount(); }
  std::optional<std::uint64_t> max_message_size() const override { return channel_->max_message_size(); }
  std::expected<MessageFraming, carrier::LaneIoError> framing(std::size_t bytes) const override;
  // Not a coroutine: the channel's own send counts the message in its
  // buffered amount now, while the sender's decision still holds.
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> send(
      std::vector<std::uint8_t> message, std::optional<std::uint32_t> lifetime_ms,
      std::shared_ptr<custody::Accounting> account) override;
  std::expected<void, carrier::LaneIoError> close() override;
  std::optional<carrier::LaneIoError> gone() const override;

  const std::shared_ptr<platform::webrtc::datachannel::DataChannel>& channel() const noexcept { return channel_; }

 private:
  static platform::runtime::Task<std::expected<void, carrier::LaneIoError>> failed(carrier::LaneIoError error);
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> finish(
      platform::runtime::Task<platform::webrtc::Result<void>> sending) const;
  carrier::LaneIoError not_open() const;
  carrier::LaneIoError ended(std::string text) const;
  static bool transport_ended(const PeerLink& link);

  std::shared_ptr<platform::webrtc::datachannel::DataChannel> channel_;
  std::weak_ptr<PeerLink> link_;
};

// The writer of a channel the viewer opened ("control", "bulk"): unchunked,
// each write whole, through the association's admission at the lane's
// priority and charged to its physical accounting once the route is bound.
DcWriter viewer_channel_writer(std::shared_ptr<platform::webrtc::datachannel::DataChannel> channel,
                               std::weak_ptr<PeerLink> link, std::shared_ptr<AssociationAdmission> admission,
                               carrier::LanePriority priority);

}  // namespace tavric_host::carrier_web_dc
