// What the carrier needs of its negotiated peer connection: the viewer's
// channels as they open, the connection's state, its close, the selected
// ICE pair, and its transports once they exist (for the custody hooks).
// `PeerConnectionLink` is the one over the WebRTC stack's connection; tests
// give their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/carriers/carrier_web_dc/custody.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/peer_connection/outage_observation.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc {

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Channels the viewer opens (never those the host opens).
  virtual void on_data_channel(std::function<void(std::shared_ptr<platform::webrtc::datachannel::DataChannel>)> cb) = 0;
  virtual void on_connection_state_change(
      std::function<void(platform::webrtc::peer_connection::PeerConnectionState)> cb) = 0;
  // Called once both transports exist (at once when they already do).
  virtual void on_transports(
      std::function<void(platform::webrtc::DtlsTransport&, platform::webrtc::sctp::SctpTransport&)> cb) = 0;
  // The selected pair's text, at once when there is one, then on each change.
  virtual void on_selected_pair(std::function<void(const std::string&)> cb) = 0;
  // Charges every write of the association to `slot`: here, once both
  // transports exist; a link that can reach them as they are created does
  // so from their first datagram.
  virtual void install_custody(const std::shared_ptr<custody::AccountingSlot>& slot) {
    on_transports([slot](platform::webrtc::DtlsTransport& dtls, platform::webrtc::sctp::SctpTransport& sctp) {
      custody::attach_custody(slot, sctp, dtls);
    });
  }
  // The association, once it exists.
  virtual platform::webrtc::sctp::SctpTransport* sctp() const = 0;
  // The association's outbound queue as the admission reads it; none while
  // there is no association.
  virtual std::optional<platform::webrtc::sctp::SctpStats> outbound_queue_snapshot() const {
    auto* association = sctp();
    if (!association) return std::nullopt;
    return association->outbound_queue_snapshot();
  }
  // A stream's part of the association's queue, as the lanes' local-queue
  // probes read it; none while there is no association (or its lock is busy).
  virtual std::optional<platform::webrtc::sctp::PendingQueue> pending_queue(std::uint16_t stream) const {
    auto* association = sctp();
    if (!association) return std::nullopt;
    return association->pending_queue(stream);
  }
  virtual std::optional<std::uint64_t> inflight_queue_age(std::uint16_t stream) const {
    auto* association = sctp();
    if (!association) return std::nullopt;
    return association->inflight_queue_age(stream);
  }
  // Outage observation of one stream by the association (see the stack's
  // outage_observation.h): the switch, which fails without an association
  // or for a stream it does not have; the notifier that fires once holes
  // wait (null for a stream not watched); and the stream's next hole.
  virtual platform::webrtc::Result<void> observe_outages(std::uint16_t /*stream*/) {
    return platform::webrtc::fail(platform::webrtc::ErrorCode::closed, "no association to observe");
  }
  virtual std::shared_ptr<platform::runtime::Notify> outage_notifier(std::uint16_t /*stream*/) const { return nullptr; }
  virtual std::optional<platform::webrtc::peer_connection::OutageHole> next_outage_hole(std::uint16_t /*stream*/) {
    return std::nullopt;
  }
  // A data channel the host opens (its media lanes); the DTLS transport the
  // lanes price their records with, once it exists.
  // NOLINTBEGIN(performance-unnecessary-value-param): overriders take the values over
  virtual platform::webrtc::Result<std::shared_ptr<platform::webrtc::datachannel::DataChannel>> create_data_channel(
      std::string /*label*/, platform::webrtc::datachannel::DataChannelInit /*init*/) {
    return platform::webrtc::fail(platform::webrtc::ErrorCode::closed, "no peer connection to open it on");
  }
  // NOLINTEND(performance-unnecessary-value-param)
  virtual platform::webrtc::DtlsTransport* dtls() const { return nullptr; }
  // Idempotent; the result is ignored.
  virtual platform::runtime::Task<void> close() = 0;
};

// What the connection's owner watches beside the carrier: the stack keeps one
// callback per event, so the link calls these before the carrier's.
struct ConnectionWatches {
  std::function<void(platform::webrtc::peer_connection::PeerConnectionState)> state;
  std::function<void(const std::string&)> selected_pair;
};

// Over the WebRTC stack's data-only peer connection.
class PeerConnectionLink final : public PeerLink {
 public:
  explicit PeerConnectionLink(std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc,
                              ConnectionWatches watches = {});
  void on_data_channel(std::function<void(std::shared_ptr<platform::webrtc::datachannel::DataChannel>)> cb) override;
  void on_connection_state_change(
      std::function<void(platform::webrtc::peer_connection::PeerConnectionState)> cb) override;
  void on_transports(
      std::function<void(platform::webrtc::DtlsTransport&, platform::webrtc::sctp::SctpTransport&)> cb) override;
  void on_selected_pair(std::function<void(const std::string&)> cb) override;
  // Given to the connection for the transports it is yet to create (the
  // handshake's first flight included), and to transports already there.
  void install_custody(const std::shared_ptr<custody::AccountingSlot>& slot) override;
  platform::webrtc::sctp::SctpTransport* sctp() const override { return pc_->sctp(); }
  platform::webrtc::Result<std::shared_ptr<platform::webrtc::datachannel::DataChannel>> create_data_channel(
      std::string label, platform::webrtc::datachannel::DataChannelInit init) override {
    return pc_->create_data_channel(std::move(label), std::move(init));
  }
  platform::webrtc::DtlsTransport* dtls() const override { return pc_->dtls(); }
  platform::webrtc::Result<void> observe_outages(std::uint16_t stream) override;
  std::shared_ptr<platform::runtime::Notify> outage_notifier(std::uint16_t stream) const override;
  std::optional<platform::webrtc::peer_connection::OutageHole> next_outage_hole(std::uint16_t stream) override;
  platform::runtime::Task<void> close() override;
  const std::shared_ptr<platform::webrtc::peer_connection::PeerConnection>& connection() const { return pc_; }

 private:
  struct Hooks;
  std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc_;
  std::shared_ptr<Hooks> hooks_;
  std::function<void(const std::string&)> pair_watch_;
};

}  // namespace tavric_host::carrier_web_dc
