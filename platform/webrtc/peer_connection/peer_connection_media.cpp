// The media side of the peer connection: the component's datagrams told
// apart by their first byte (RFC 7983), SRTP keyed once DTLS is up, and the
// close of a connection without an association.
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

}  // namespace

rt::Task<void> drain_dtls(DtlsTransport& dtls) {
  for (;;) {
    auto message = co_await dtls.recv();
    if (!message) break;
  }
}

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

rt::Task<void> PeerConnection::finish_dtls() { (void)co_await rt::timeout(config_.close_grace, drain_dtls(*dtls_)); }

}  // namespace platform::webrtc::peer_connection
