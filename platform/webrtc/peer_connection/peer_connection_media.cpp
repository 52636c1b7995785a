// The media side of the peer connection: the component's datagrams told
// apart by their first byte (RFC 7983), SRTP keyed once DTLS is up, and the
// link task of a connection without an association.
#include <utility>

#include "platform/runtime/time.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "platform/webrtc/stun.h"

namespace platform::webrtc::peer_connection {

namespace rt = platform::runtime;

namespace {

// RTP and RTCP to the media side, the rest (DTLS, and what the DTLS
// transport refuses and counts: stray STUN, unknown bytes) to DTLS. A full
// DTLS queue drops, as the component's own queue would.
rt::Task<void> demultiplex(rt::mpsc::Receiver<Bytes> in, rt::mpsc::Sender<Bytes> dtls,
                           std::shared_ptr<MediaTransport> media) {
  for (;;) {
    auto d = co_await in.recv();
    if (!d) break;
    if (classify_datagram(*d) == DatagramKind::rtp) {
      media->receive(std::move(*d), rt::now());
    } else {
      (void)dtls.try_send(std::move(*d));
    }
  }
}

// Until the connection has ended (its close_notify sent, or the peer's read).
rt::Task<void> drain(DtlsTransport& dtls) {
  for (;;) {
    auto message = co_await dtls.recv();
    if (!message) break;
  }
}

}  // namespace

rt::mpsc::Receiver<Bytes> PeerConnection::dtls_datagrams() {
  if (!media_) return agent_->take_datagrams();
  auto [tx, rx] = rt::mpsc::channel<Bytes>(DtlsTransportConfig{}.receive_queue_capacity);
  media_link_ = agent_->link();
  demux_task_ = rt::AbortOnDrop<void>(rt::spawn(demultiplex(agent_->take_datagrams(), std::move(tx), media_)));
  return std::move(rx);
}

Result<void> PeerConnection::start_media() {
  auto material = dtls_->srtp_keying_material();
  if (!material) return fail(ErrorCode::handshake_failed, "The DTLS handshake negotiated no SRTP profile.");
  return media_->start(*material, config_.dtls_role, media_link_);
}

rt::Task<void> PeerConnection::run_media_only() {
  {
    std::lock_guard l(shared_->mu);
    shared_->established = true;
  }
  set_state(PeerConnectionState::connected);
  // Nothing but DTLS's own alerts comes as application data here; reading
  // is what sees the connection end.
  co_await drain(*dtls_);
  bool closing = false;
  {
    std::lock_guard l(shared_->mu);
    closing = shared_->close_started;
  }
  if (closing) co_return;
  set_state(dtls_->state() == DtlsState::failed ? PeerConnectionState::failed : PeerConnectionState::closed);
}

rt::Task<void> PeerConnection::finish_dtls() { (void)co_await rt::timeout(config_.close_grace, drain(*dtls_)); }

Result<std::shared_ptr<media::RtpSender>> PeerConnection::add_track(std::shared_ptr<media::MediaTrack> track) {
  if (!media_) return fail(ErrorCode::invalid_input, "The peer connection was created without media.");
  {
    std::lock_guard l(shared_->mu);
    if (shared_->close_started) return fail(ErrorCode::closed, "The peer connection is closed.");
  }
  return media_->add_track(std::move(track));
}

}  // namespace platform::webrtc::peer_connection
