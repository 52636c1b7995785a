// The media half of a peer connection: the local tracks' senders, SRTP and
// SRTCP keyed from the DTLS handshake (RFC 5764), the default stages, and
// the component's RTP and RTCP datagrams (first byte 128-191, RFC 7983)
// read through them.
//
//   auto sender = pc->add_track(std::make_shared<media::SampleTrack>());
//   options.tracks = pc->media()->local_tracks();       // in add_track order
//   auto answer = media::create_answer(offer, engine, options);
//   pc->media()->set_sections(answer->sections);         // binds each track to its section
//   ... once connected: co_await track->write_sample(frame, 20ms);
//
// A track writes in its own task through the stages to SRTP and the
// selected pair; the tracks are bound only once the handshake has keyed
// SRTP, so a write before that is refused (not_connected) and nothing is
// counted or sent. Once keyed, sender reports go out
// every period and transport-wide feedback every interval for the remote
// streams bound. Incoming SRTCP is unprotected, parsed and shown to the
// settings' observer before the stages; SRTP to the stages and on_rtp.
// What arrives before the keys, or fails to unprotect or parse, is dropped
// and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/srtp/session.h"

namespace platform::webrtc::peer_connection {

struct MediaConfig {
  // The switches and the RTCP observer (decrypted compound RTCP with its
  // read instant, before SSRC routing; runs on the read task, must not block).
  media::MediaSettings settings{};
  std::string cname = "tavric";
  runtime::Duration sender_report_period = std::chrono::seconds(1);
  // Registered before the default stages, so nearest the wire: they see
  // every packet as stamped.
  std::vector<std::shared_ptr<media::Stage>> wire_stages{};
  // Registered after the default stages, so nearest the tracks: a track's
  // write reaches them first, before any stamping.
  std::vector<std::shared_ptr<media::Stage>> track_stages{};
};

struct MediaCounters {
  std::uint64_t rtp_received = 0;   // unprotected and parsed
  std::uint64_t rtcp_received = 0;  // unprotected and parsed compounds
  std::uint64_t early = 0;          // RTP or RTCP before SRTP was keyed
  std::uint64_t malformed = 0;      // unprotected but not RTP or RTCP
  srtp::SrtpCounters srtp{};        // refused by SRTP (authentication, replay, garbage)
};

class MediaTransport : public std::enable_shared_from_this<MediaTransport> {
 public:
  static Result<std::shared_ptr<MediaTransport>> create(MediaConfig config);
  ~MediaTransport();
  MediaTransport(const MediaTransport&) = delete;
  MediaTransport& operator=(const MediaTransport&) = delete;

  // A sender with random SSRCs; refused once sections are set.
  Result<std::shared_ptr<media::RtpSender>> add_track(std::shared_ptr<media::MediaTrack> track);
  // What the answer needs of the tracks, in add_track order (a section's
  // `track` is an index into this).
  std::vector<media::LocalTrack> local_tracks() const;
  // Once: the answer's settled sections; each track is bound to the section
  // that names it once SRTP is keyed (until then, and for a track no section
  // names, its writes are refused by the track, before any stage).
  Result<void> set_sections(const std::vector<media::NegotiatedSection>& sections);
  // Each incoming RTP packet, after SRTP, on the read task (must not block).
  void on_rtp(std::function<void(const rtp::Packet&, runtime::Instant)> cb);

  const media::StageRegistry& registry() const { return registry_; }
  const media::DefaultStages& stages() const { return stages_; }
  std::optional<SrtpProfile> srtp_profile() const;
  MediaCounters counters() const;

  // The connection's side: keys from the handshake (our role picks which key
  // is ours) and the link the datagrams go out on; starts the report loops.
  Result<void> start(const SrtpKeyingMaterial& material, DtlsRole role, std::shared_ptr<DatagramLink> link);
  // One RTP or RTCP datagram of the component, in place.
  void receive(Bytes datagram, runtime::Instant at);
  // Unbinds the tracks and stops the report loops; writes are refused after.
  void close();

 private:
  struct Keyed;
  class PhysicalRtp;
  MediaTransport() = default;
  std::shared_ptr<Keyed> keyed() const;
  void bind_tracks();  // under mu_

  MediaConfig config_;
  media::StageRegistry registry_;
  media::DefaultStages stages_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<media::RtpSender>> senders_;            // under mu_
  std::vector<media::NegotiatedSection> sections_;                    // under mu_
  bool sections_set_ = false;                                         // under mu_
  bool closed_ = false;                                               // under mu_
  std::shared_ptr<Keyed> keyed_;                                      // under mu_, once started
  std::function<void(const rtp::Packet&, runtime::Instant)> on_rtp_;  // under mu_
  std::shared_ptr<media::RtpWriter> physical_rtp_;
  std::atomic<std::uint64_t> rtp_received_{0}, rtcp_received_{0}, early_{0}, malformed_{0};
  std::optional<runtime::AbortOnDrop<void>> reports_, feedback_;  // under mu_
};

}  // namespace platform::webrtc::peer_connection
