#include "host/carriers/carrier_web_dc/dc_lane_channel.h"

#include <string>
#include <utility>

#include "host/carriers/carrier_web_dc/custody.h"
#include "platform/webrtc/datachannel/dcep.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace dc = platform::webrtc::datachannel;
using carrier::IoErrorKind;
using carrier::LaneIoError;

namespace {

constexpr carrier::MediaWriteRetired kTransportGone{"physical transport gone"};
constexpr carrier::MediaWriteRetired kNoDtlsFraming{"negotiated DTLS framing unavailable"};

LaneIoError channel_error(std::string text) { return LaneIoError{std::move(text), false, IoErrorKind::other}; }

}  // namespace

std::optional<web::CipherSuite> usable_cipher_suite(const web::DtlsTransport* dtls) {
  if (dtls == nullptr || dtls->state() != web::DtlsState::connected) return std::nullopt;
  return dtls->cipher_suite();
}

std::expected<MessageFraming, LaneIoError> DcLaneChannel::framing(std::size_t bytes) const {
  if (channel_->ready_state() != dc::ReadyState::open) return std::unexpected(not_open());
  auto geometry = web::sctp::SctpTransport::message_geometry(bytes);
  if (!geometry) return std::unexpected(channel_error(geometry.error().message));
  auto link = link_.lock();
  // A transport the viewer's departure ended ends the lane as the viewer's
  // close: retired, the unit would cost the chain a recovery key for a
  // viewer that is gone.
  if (!link) return std::unexpected(ended(std::string(kTransportGone.text)));
  if (link->sctp() == nullptr) return std::unexpected(kTransportGone.error());
  const auto suite = usable_cipher_suite(link->dtls());
  if (!suite) {
    if (transport_ended(*link)) return std::unexpected(ended(std::string(kNoDtlsFraming.text)));
    return std::unexpected(kNoDtlsFraming.error());
  }
  MessageFraming f{std::move(*geometry), {}};
  for (const auto& g : f.geometry) {
    const auto record = web::record_size(*suite, g.chunk_bytes + 12);
    if (!record) return std::unexpected(kNoDtlsFraming.error());
    f.records.push_back(*record);
  }
  return f;
}

rt::Task<std::expected<void, LaneIoError>> DcLaneChannel::send(std::vector<std::uint8_t> message,
                                                               std::optional<std::uint32_t> lifetime_ms,
                                                               std::shared_ptr<custody::Accounting> account) {
  if (channel_->ready_state() != dc::ReadyState::open) return failed(not_open());
  // The custody write goes past the channel's own send: the viewer's
  // limit is held here too.
  if (const auto most = channel_->max_message_size(); most && message.size() > *most) {
    return failed(channel_error("A message of " + std::to_string(message.size()) + " bytes on " + channel_->label() +
                                " is over the " + std::to_string(*most) +
                                " bytes the viewer takes (its a=max-message-size)."));
  }
  auto link = link_.lock();
  auto* sctp = link ? link->sctp() : nullptr;
  if (account && sctp != nullptr && !message.empty()) {
    web::sctp::ReliabilityLimit limit;
    if (lifetime_ms) {
      limit.lifetime_ms = *lifetime_ms;
    } else if (auto own = channel_->max_packet_lifetime()) {
      limit.lifetime_ms = *own;
    }
    return finish(custody::write_with_custody(*sctp, channel_->id(), dc::kPpidBinary, std::move(message),
                                              !channel_->ordered(), limit, std::move(account)));
  }
  // Without an account the channel's own send, which keeps its
  // buffered amount.
  dc::SendOptions options;
  if (lifetime_ms) options.lifetime_ms = *lifetime_ms;
  return finish(channel_->send(std::move(message), options));
}

std::expected<void, LaneIoError> DcLaneChannel::close() {
  auto closed = channel_->close();
  if (!closed) return std::unexpected(channel_error(closed.error().message));
  return {};
}

std::optional<LaneIoError> DcLaneChannel::gone() const {
  // A channel still connecting may yet open: only its end counts.
  const dc::ReadyState state = channel_->ready_state();
  if (state == dc::ReadyState::closing || state == dc::ReadyState::closed) return not_open();
  const auto link = link_.lock();
  if (!link || transport_ended(*link)) return ended(std::string(kTransportGone.text));
  return std::nullopt;
}

rt::Task<std::expected<void, LaneIoError>> DcLaneChannel::failed(LaneIoError error) {
  co_return std::unexpected(error);
}

// The stack's outcome of a started send, its failure told as the channel's.
rt::Task<std::expected<void, LaneIoError>> DcLaneChannel::finish(rt::Task<web::Result<void>> sending) const {
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(ended(sent.error().message));
  co_return std::expected<void, LaneIoError>{};
}

LaneIoError DcLaneChannel::not_open() const { return ended("DataChannel " + channel_->label() + " is not open"); }

// A failure of the channel's own: the viewer's close when the peer closed
// the channel or the session's link is gone, a fault of the lane otherwise.
// The association or its DTLS connection having ended counts too: the
// channel learns of that end a moment after its writes do.
LaneIoError DcLaneChannel::ended(std::string text) const {
  const auto link = link_.lock();
  const bool viewer_closed = channel_->closed_by_peer() || !link || transport_ended(*link);
  return LaneIoError{std::move(text), false, viewer_closed ? IoErrorKind::closed_by_peer : IoErrorKind::other};
}

bool DcLaneChannel::transport_ended(const PeerLink& link) {
  if (const auto* dtls = link.dtls();
      dtls != nullptr && (dtls->state() == web::DtlsState::closed || dtls->state() == web::DtlsState::failed)) {
    return true;
  }
  const auto* sctp = link.sctp();
  return sctp != nullptr &&
         (sctp->state() == web::sctp::AssociationState::failed || sctp->state() == web::sctp::AssociationState::closed);
}

DcWriter viewer_channel_writer(std::shared_ptr<dc::DataChannel> channel, std::weak_ptr<PeerLink> link,
                               std::shared_ptr<AssociationAdmission> admission, carrier::LanePriority priority) {
  DcWriter writer = DcWriter::plain(std::make_shared<DcLaneChannel>(std::move(channel), std::move(link)));
  writer.set_admission(std::move(admission));
  writer.set_priority(priority);
  return writer;
}

}  // namespace tavric_host::carrier_web_dc
