// Opening a media lane on the WebRTC carrier: one outgoing data channel on
// the session's peer connection, wrapped in its lane writer and wired into
// the association's admission, pacer, framing model and recovery queries.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "host/carriers/carrier_web_dc/dc_lane_channel.h"
#include "host/carriers/carrier_web_dc/lane_queue_probe.h"
#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/webrtc/datachannel/dcep.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace dc = platform::webrtc::datachannel;
using carrier::IoErrorKind;
using carrier::LaneIoError;
using carrier::LanePriority;

namespace {

constexpr std::string_view kLaneTarget = "tavric_host::carrier_webrtc";
constexpr std::string_view kChunksProtocol = "tavric-dc-chunks-v2";

// An error built here has kind other, so it never reads as the viewer's own close.
LaneIoError other(std::string text) { return LaneIoError{std::move(text), false, IoErrorKind::other}; }

}  // namespace

namespace {

// The lane's framing for the association's framing model; nothing before
// the ICE route is bound.
std::expected<void, LaneIoError> register_lane_framing(AssociationAdmission& admission, const PeerLink* link,
                                                       const DcLaneChannel& channel, const DcWriter& writer,
                                                       bool enveloped) {
  // With no route bound yet this succeeds without registering anything, so the association and
  // cipher checks below apply only once a route exists.
  if (!admission.route()) return {};
  if (channel.channel()->ready_state() != dc::ReadyState::open)
    return std::unexpected(other("DataChannel " + channel.label() + " is not open"));
  const bool chunked = writer.is_chunked();
  const std::size_t piece = lane_message_bytes(channel);
  auto geometry = web::sctp::SctpTransport::message_geometry(piece);
  if (!geometry) return std::unexpected(other(geometry.error().message));
  // A null link, a link without SCTP and an unfinished DTLS handshake all end in the same "DC
  // cipher unavailable" error.
  const auto suite = link != nullptr && link->sctp() != nullptr ? usable_cipher_suite(link->dtls()) : std::nullopt;
  if (!suite) return std::unexpected(other("DC cipher unavailable"));
  std::optional<std::uint64_t> overhead;
  // A suite's overhead can vary with the plaintext length, as padding to a block makes it, so the
  // largest over the lengths 0 to 31 is taken. A record of 45 bytes for n = 16 would count as 29.
  // Lengths without a size, or with one below n, are skipped, which keeps the unsigned subtraction
  // from wrapping.
  for (std::size_t n = 0; n < 32; ++n) {
    if (auto size = web::record_size(*suite, n); size && *size >= n)
      overhead = std::max<std::uint64_t>(overhead.value_or(0), *size - n);
  }
  if (!overhead) return std::unexpected(other("DC cipher framing unavailable"));
  if (auto fb = admission.feedback()) writer.profile()->bind_feedback(fb);
  // No fragments would leave the largest at 0, so an empty geometry is refused before the loop.
  if (geometry->empty()) return std::unexpected(other("DC fragments empty"));
  std::uint64_t largest = 0;
  for (const auto& g : *geometry) largest = std::max(largest, g.user_bytes);
  // The owner is weak, so the registration does not keep the writer's profile alive. A plain lane
  // counts its whole piece as payload with no chunk header and a base of 17; a chunked lane has a
  // base of 45, or 59 when enveloped, so the envelope adds 14 bytes to each message.
  return admission.register_framing(LaneFraming{.owner = std::weak_ptr<const FramingOwner>(writer.profile()),
                                                .chunk_payload = chunked ? lane::kChunkPayload : piece,
                                                .chunk_header = chunked ? lane::kChunkHeader : 0,
                                                .message_base = std::uint64_t{!chunked ? 17U : (enveloped ? 59U : 45U)},
                                                .largest_fragment = largest,
                                                .record_overhead = *overhead});
}

}  // namespace

// Advertising v2 here advertises the first chunk repair with it, and withholding v2 withholds
// both.
void WebRtcCarrier::negotiate_dc_chunk_repair(bool v2, bool whole, bool outage_holes) const {
  negotiate_dc_chunk_repair(v2, v2, whole, outage_holes);
}

// The later features build on v2: with v2 false, whole and outage_holes are advertised as false
// whatever was passed, while v2 alone also turns on the first chunk repair. Call it before the
// first partially reliable Video lane opens, because that open latches v2 and a later
// advertisement does not change the lanes.
void WebRtcCarrier::negotiate_dc_chunk_repair(bool v1, bool v2, bool whole, bool outage_holes) const {
  chunk_repair_.advertise(v1 || v2);
  chunk_repair_v2_.advertise(v2);
  chunk_repair_whole_.advertise(v2 && whole);
  outage_holes_.advertise(v2 && outage_holes);
}

// Each pointer aims at a member but shares ownership of the carrier, so holding any one of them
// keeps the whole carrier alive. The order is fixed, as callers index it: [3] is the outage holes.
// The carrier must itself be owned by a shared_ptr for shared_from_this to work.
std::array<std::shared_ptr<carrier::WireNegotiation>, 4> WebRtcCarrier::repair_wires() const {
  const std::shared_ptr<const WebRtcCarrier> self = shared_from_this();
  return {std::shared_ptr<carrier::WireNegotiation>(self, &chunk_repair_),
          std::shared_ptr<carrier::WireNegotiation>(self, &chunk_repair_v2_),
          std::shared_ptr<carrier::WireNegotiation>(self, &chunk_repair_whole_),
          std::shared_ptr<carrier::WireNegotiation>(self, &outage_holes_)};
}

// Creates the channel, waits for it to open, then builds the writer and attaches what its priority
// and reliability call for. The coroutine uses the carrier's members after it resumes, so the
// carrier must outlive the task.
rt::Task<std::expected<DcWriter, LaneIoError>> WebRtcCarrier::open_uni(wire::StreamIdent ident,
                                                                       LanePriority priority) const {
  // The number is taken before anything can fail, so a failed open leaves a gap in the labels.
  // Lanes of every priority share the count and the "video-" prefix.
  const std::uint32_t n = lanes_.fetch_add(1, std::memory_order_acq_rel);
  const std::string label = "video-" + std::to_string(n);
  const bool partial = lane::partial_reliability(platform::env::read("TAVRIC_RTC_PARTIAL").text());
  const std::uint16_t plt = lane::packet_lifetime_ms(platform::env::read("TAVRIC_RTC_PLT_MS").text());
  bool chunks_v2 = false;
  // Only a partially reliable Video lane latches chunk repair, so an audio or reliable lane opened
  // first leaves it undecided. This happens before the channel exists, because the protocol string
  // goes out in the channel's open message.
  if (partial && priority == LanePriority::Video) {
    chunks_v2 = chunk_repair_v2_.latch();
    if (chunks_v2) (void)chunk_repair_whole_.latch();
  }
  dc::DataChannelInit init;
  init.ordered = !partial;
  if (partial) init.max_packet_lifetime = plt;
  if (chunks_v2) init.protocol = std::string(kChunksProtocol);
  auto created = pc_->create_data_channel(label, init);
  if (!created) co_return std::unexpected(other("create_data_channel " + label + ": " + created.error().message));
  std::shared_ptr<dc::DataChannel> ch = std::move(*created);
  // Suspends until the channel opens or closes; a close that comes first ends the open with an
  // error.
  auto opened = co_await ch->opened();
  if (!opened) co_return std::unexpected(other("datachannel " + label + " closed before open"));
  // A partially reliable lane's chunks are whole 16,384-byte messages the
  // viewer reassembles by index: they cannot be cut to a smaller limit.
  if (const auto most = ch->max_message_size(); partial && most && *most < kLargestMessage) {
    (void)ch->close();
    co_return std::unexpected(other("datachannel " + label + ": the viewer takes messages of at most " +
                                    std::to_string(*most) + " bytes (its a=max-message-size), under the " +
                                    std::to_string(kLargestMessage) + " of a video lane's chunks"));
  }
  // A partially reliable video lane tells the session how long its oldest
  // message has waited here; the writer keeps the lease.
  std::optional<feedback::LocalQueueLease> lease;
  if (partial && priority == LanePriority::Video) {
    // With no hub bound at this moment the lane opens without a lease.
    if (auto hub = capacity_feedback()) lease.emplace(bind_lane_queue(hub, ident.sid, ident.epoch, ch, pc_));
  }

  // Any lane that gets this far latches multistream, even a reliable one that will not use it. An
  // open that failed above has not latched it.
  const bool multistream = wire_->latch();
  TAVRIC_INFO(kLaneTarget, "webrtc: video datachannel open", {"label", label}, {"partial", partial}, {"plt_ms", plt},
              {"multistream", multistream}, {"sid", ident.sid}, {"epoch", ident.epoch});
  auto channel = std::make_shared<DcLaneChannel>(ch, std::weak_ptr<PeerLink>(pc_));
  // Only chunked lanes carry the envelope with the stream's identity; a reliable lane stays plain
  // even when multistream is latched.
  const bool enveloped = partial && multistream;
  DcWriter writer = partial
                        ? DcWriter::chunked(channel, enveloped ? std::optional<wire::StreamIdent>(ident) : std::nullopt)
                        : DcWriter::plain(channel);
  // A "tavric-dc-chunks-v2" lane carries the repair header in every chunk:
  // the viewer reads its chunks at that geometry.
  writer.set_repair_version(chunks_v2);
  writer.set_admission(admission_);
  writer.set_priority(priority);
  if (partial) writer.set_hooks(recovery_hooks_);
  if (partial && lease) writer.set_queue_lease(std::move(*lease));
  // A chunks-v2 lane whose viewer reports outage holes watches its stream's
  // outages; without an association or the stream it opens without.
  if (chunks_v2 && outage_holes_.latch()) {
    // The outage wire stays latched even when no source is found for this stream.
    if (auto source = lane_outage_source(ch, pc_)) writer.set_outage(std::move(*source));
  }
  if (priority == LanePriority::Video || priority == LanePriority::VideoEnhancement) {
    writer.set_pacer(pacer_, priority == LanePriority::VideoEnhancement);
    writer.set_hints(hints_);
  }
  // Registration comes last because it reads the finished writer's chunking and profile. If it
  // fails, the writer goes away with the lease it holds.
  if (auto registered = register_lane_framing(*admission_, pc_.get(), *channel, writer, enveloped); !registered)
    co_return std::unexpected(registered.error());
  co_return std::move(writer);
}

}  // namespace tavric_host::carrier_web_dc
