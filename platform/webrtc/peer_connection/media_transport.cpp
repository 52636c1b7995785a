/*
 * Ties the local tracks' outgoing RTP and the component's incoming datagrams to one SRTP session.
 * Setup fills the state behind mu_ in steps: tracks first, then sections, with the keys arriving
 * before or after the sections; whichever of set_sections() and start() comes second binds the
 * tracks. From then on a track's packet passes the registry's stages and ends in PhysicalRtp,
 * which looks the keys up on each write, while receive() decrypts, parses and hands packets to the
 * stages and the callback. close() takes the keys away, which stops both directions.
 */
#include "platform/webrtc/peer_connection/media_transport.h"

#include <random>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/srtp/demux.h"

namespace platform::webrtc::peer_connection {

namespace rt = platform::runtime;

// What exists once the handshake keyed SRTP: the session and its writers.
struct MediaTransport::Keyed {
  std::shared_ptr<srtp::SrtpSession> session;
  std::shared_ptr<media::SrtpRtpWriter> rtp;
  std::shared_ptr<media::SrtcpWriter> rtcp;
};

// The end of every track's chain: the keyed writer when there is one. It
// only looks at the transport, so a track holding it past the connection
// gets refusals.
class MediaTransport::PhysicalRtp final : public media::RtpWriter {
 public:
  explicit PhysicalRtp(std::weak_ptr<MediaTransport> transport) : transport_(std::move(transport)) {}
  rt::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    std::shared_ptr<Keyed> k;
    // Only the keys are held over the write, not the transport. A close() meanwhile resets keyed_,
    // but this copy keeps the session and writer alive until the write ends.
    if (auto t = transport_.lock()) k = t->keyed();
    if (!k) co_return fail(ErrorCode::not_connected, "SRTP is not keyed: the connection is not up, or closed.");
    co_return k->rtp->write_now(packet);
  }

 private:
  std::weak_ptr<MediaTransport> transport_;
};

Result<std::shared_ptr<MediaTransport>> MediaTransport::create(MediaConfig config) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<MediaTransport> t(new MediaTransport());
  t->config_ = std::move(config);
  // The SSRC our feedback messages name as their sender; any but 0.
  std::random_device rd;
  std::uint32_t sender_ssrc = 0;
  while (sender_ssrc == 0) sender_ssrc = rd();
  for (auto& stage : t->config_.wire_stages) t->registry_.add(stage);
  t->stages_ = media::register_default_stages(t->registry_, sender_ssrc);
  for (auto& stage : t->config_.track_stages) t->registry_.add(stage);
  // PhysicalRtp keeps a weak pointer: the transport owns it, and a strong one back would be a
  // cycle that never frees either.
  t->physical_rtp_ = std::make_shared<PhysicalRtp>(t);
  return t;
}

MediaTransport::~MediaTransport() = default;

std::shared_ptr<MediaTransport::Keyed> MediaTransport::keyed() const {
  std::lock_guard l(mu_);
  return keyed_;
}

Result<std::shared_ptr<media::RtpSender>> MediaTransport::add_track(std::shared_ptr<media::MediaTrack> track) {
  if (!track) return fail(ErrorCode::invalid_input, "add_track needs a track.");
  std::lock_guard l(mu_);
  if (closed_) return fail(ErrorCode::closed, "The peer connection is closed.");
  // Binding happens once, so a track added later would never be bound.
  if (sections_set_)
    return fail(ErrorCode::invalid_input, "A track is added before the answer settles the sections, not after.");
  auto sender = media::RtpSender::create(std::move(track));
  if (!sender) return sender;
  // The position here is the index a section's `track` refers to. Senders are never removed or
  // reordered, so it stays valid.
  senders_.push_back(*sender);
  return sender;
}

std::vector<media::LocalTrack> MediaTransport::local_tracks() const {
  std::lock_guard l(mu_);
  std::vector<media::LocalTrack> out;
  out.reserve(senders_.size());
  for (const auto& s : senders_) out.push_back(s->description());
  return out;
}

Result<void> MediaTransport::set_sections(const std::vector<media::NegotiatedSection>& sections) {
  std::lock_guard l(mu_);
  if (closed_) return fail(ErrorCode::closed, "The peer connection is closed.");
  if (sections_set_) return fail(ErrorCode::invalid_input, "The media sections are set already.");
  // Every section is checked before any is stored, so a refused call changes nothing and may be
  // repeated. With two senders, a section naming track 2 is refused, as the indexes are 0 and 1.
  for (const auto& section : sections) {
    if (!section.accepted || !section.track) continue;
    if (*section.track >= senders_.size())
      return fail(ErrorCode::invalid_input,
                  "The section '" + section.mid + "' names a track this connection does not have.");
    // Checked now, bound once keyed.
    if (!media::codec_for_track(senders_[*section.track]->track()->codec(), section,
                                senders_[*section.track]->track()->kind()))
      return fail(ErrorCode::invalid_input, "The section '" + section.mid + "' settled no codec for its track's " +
                                                senders_[*section.track]->track()->codec().mime_type + ".");
  }
  sections_ = sections;
  sections_set_ = true;
  // The keys came first; otherwise start() does the binding.
  if (keyed_) bind_tracks();
  return {};
}

// Only once keyed: a write into an unbound track is refused by the track
// before any stage counts or stamps it (a transport-wide number taken by a
// packet that never went would read as a loss at the peer).
void MediaTransport::bind_tracks() {
  for (const auto& section : sections_) {
    if (!section.accepted || !section.track) continue;
    // A failed bind is logged and the remaining sections are still bound. The caller holds mu_,
    // which is not recursive, so nothing run from here may call keyed().
    if (auto r = senders_[*section.track]->bind(section, registry_, physical_rtp_); !r)
      TAVRIC_WARN("webrtc", "media: a track was not bound", {"mid", section.mid}, {"reason", r.error().message});
  }
}

// Replaces the previous callback. A packet already in receive() may still go to the old one, which
// was copied out.
void MediaTransport::on_rtp(std::function<void(const rtp::Packet&, rt::Instant)> cb) {
  std::lock_guard l(mu_);
  on_rtp_ = std::move(cb);
}

std::optional<SrtpProfile> MediaTransport::srtp_profile() const {
  auto k = keyed();
  if (!k) return std::nullopt;
  return k->session->profile();
}

MediaCounters MediaTransport::counters() const {
  // Each counter is loaded on its own, so the values need not belong to one instant. The SRTP
  // counts live in the session and read as defaults before start() and after close(), while the
  // other four persist.
  MediaCounters c{.rtp_received = rtp_received_.load(std::memory_order_relaxed),
                  .rtcp_received = rtcp_received_.load(std::memory_order_relaxed),
                  .early = early_.load(std::memory_order_relaxed),
                  .malformed = malformed_.load(std::memory_order_relaxed)};
  if (auto k = keyed()) c.srtp = k->session->counters();
  return c;
}

Result<void> MediaTransport::start(const SrtpKeyingMaterial& material, DtlsRole role,
                                   std::shared_ptr<DatagramLink> link) {
  auto keys = srtp::keys_for(material, role);
  if (!keys) return std::unexpected(keys.error());
  auto session = srtp::SrtpSession::create(*keys);
  if (!session) return std::unexpected(session.error());
  auto k = std::make_shared<Keyed>();
  k->session = std::move(*session);
  // The closure shares ownership of the link, so the link lasts as long as a writer that can send
  // on it.
  auto send = [link = std::move(link)](std::span<const std::uint8_t> d) { return link->send(d); };
  k->rtp = std::make_shared<media::SrtpRtpWriter>(k->session, send);
  k->rtcp = std::make_shared<media::SrtcpWriter>(k->session, send);
  // The report loops write to what the registry returns, not to k->rtcp directly. This comes
  // before k is moved into keyed_ below.
  std::shared_ptr<media::RtcpWriter> rtcp = registry_.bind_rtcp_writer(k->rtcp);
  std::lock_guard l(mu_);
  if (closed_) return fail(ErrorCode::closed, "The peer connection is closed.");
  if (keyed_) return fail(ErrorCode::invalid_input, "SRTP is keyed already.");
  // Session and writers are published together, so a reader sees all of them or none. A track
  // bound on the next line may write at once from its own task; its keyed() call waits until mu_
  // is released.
  keyed_ = std::move(k);
  if (sections_set_) bind_tracks();
  // Started under the same lock as the closed_ check, so close() cannot slip in between and leave
  // a loop running.
  reports_.emplace(
      rt::spawn(media::run_sender_reports(stages_.sender_reports, rtcp, config_.cname, config_.sender_report_period)));
  feedback_.emplace(rt::spawn(media::TransportFeedbackStage::run(stages_.feedback, rtcp)));
  return {};
}

void MediaTransport::receive(Bytes datagram, rt::Instant at) {
  const auto kind = srtp::classify_media(datagram);
  std::shared_ptr<Keyed> k;
  std::function<void(const rtp::Packet&, rt::Instant)> cb;
  {
    // Keys and callback are copied under the lock and used outside it, so the callback may itself
    // call on_rtp() or close() without deadlocking on mu_.
    std::lock_guard l(mu_);
    k = keyed_;
    if (kind == srtp::MediaKind::rtp) cb = on_rtp_;
  }
  // Tested before the keys, so an unrecognised datagram counts as malformed, not early, even
  // before start().
  if (kind == srtp::MediaKind::unknown) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Also taken after close(), which resets keyed_: late datagrams count as early too.
  if (!k) {
    early_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (kind == srtp::MediaKind::rtcp) {
    if (media::receive_rtcp(*k->session, config_.settings, registry_, datagram, at, &malformed_))
      rtcp_received_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Decrypts in place and returns the length left. With a 10-byte authentication tag, a 122-byte
  // datagram gives 112, and only those bytes are parsed.
  auto n = k->session->unprotect_rtp(datagram);
  if (!n) return;  // counted by the session
  auto packet = rtp::Packet::unmarshal(ByteView(datagram.data(), *n));
  if (!packet) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtp_received_.fetch_add(1, std::memory_order_relaxed);
  registry_.on_remote_rtp(*packet, at);
  if (cb) cb(*packet, at);
}

void MediaTransport::close() {
  std::vector<std::shared_ptr<media::RtpSender>> senders;
  std::optional<rt::AbortOnDrop<void>> reports, feedback;
  {
    std::lock_guard l(mu_);
    // A second call does nothing.
    if (closed_) return;
    closed_ = true;
    senders = senders_;
    keyed_.reset();
    reports = std::move(reports_);
    feedback = std::move(feedback_);
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
    // explicitly.
    reports_.reset();
    feedback_.reset();
  }
  // The loops stop first, then the tracks unbind while the registry is still open, and the
  // registry closes last. All of it runs without mu_, which a track's write in progress may need
  // in keyed().
  reports.reset();
  feedback.reset();
  for (const auto& s : senders) s->unbind(registry_);
  registry_.close();
}

}  // namespace platform::webrtc::peer_connection
