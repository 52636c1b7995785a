// A peer connection: one ICE agent, the DTLS connection over its selected
// pair, the SCTP association over DTLS and the data channels over that;
// with media (see media_transport.h) SRTP and SRTCP beside DTLS on the same
// pair, told apart by their first byte. Descriptions are exchanged by the caller (its SDP is another
// layer's): it hands over the peer's ICE credentials, DTLS fingerprint and
// candidates, and takes ours.
//
//   auto pc = PeerConnection::create(loop, {.ice_controlling = false, .dtls_role = DtlsRole::client});
//   (*pc)->on_ice_candidate([](std::optional<Candidate> c) { ... });   // none: gathering done
//   (*pc)->on_data_channel([](std::shared_ptr<DataChannel> ch) { ... });
//   (*pc)->gather();
//   (*pc)->set_remote({.ice = creds, .fingerprint = fp});
//   (*pc)->add_remote_candidate("candidate:...");
//   auto ch = (*pc)->create_data_channel("video-0", {.ordered = false, .max_packet_lifetime = 1000});
//   co_await (*pc)->close();
//
// Callbacks run on the connection's own tasks and must not block. States:
// new until the peer is known, connecting while ICE, DTLS and SCTP come
// up, connected once the association is, disconnected while ICE has lost
// the path, failed when ICE or DTLS fail or the association ends by
// itself (closed when it ended in a SHUTDOWN or the peer's close_notify),
// closed after close().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/certificate.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/datachannel/sctp_channels.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/peer_connection/media_transport.h"
#include "platform/webrtc/peer_connection/outage_observation.h"
#include "platform/webrtc/peer_connection/transport_custody.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace platform::webrtc::peer_connection {

enum class PeerConnectionState : std::uint8_t { new_, connecting, connected, disconnected, failed, closed };
std::string_view to_string(PeerConnectionState state);

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers{};
  // Addresses to gather host candidates on; empty means every interface's.
  std::vector<std::string> local_addresses{};
  bool ice_controlling = false;
  // RFC 7675 consent checks on the selected pair: an ICE outage that lasts
  // fails the connection some seconds in (without them nothing would
  // notice for minutes: the association's retransmissions back off to 60 s).
  bool ice_consent_freshness = true;
  // Ours, as the descriptions settled it; it also picks our channels' ids.
  DtlsRole dtls_role = DtlsRole::client;
  // Generated when none is given.
  std::shared_ptr<const DtlsCertificate> certificate{};
  // We send INIT as well as answering one.
  bool sctp_active = true;
  std::size_t max_channels = 1024;
  // Of those, the channels the peer may open (see RegistryConfig).
  std::size_t max_peer_channels = 1024;
  // The host's bound on what every connection's channels keep unread
  // (datachannel::UnreadLedger); none: each is held to its own bound only.
  std::shared_ptr<datachannel::UnreadLedger> unread_ledger{};
  // How long close() lets the association's SHUTDOWN run before ABORT.
  runtime::Duration close_grace = std::chrono::seconds(1);
  // A connection not connected this long after set_remote() fails: ICE that
  // never finds a pair (a peer gone before its checks began, whose
  // candidates answer nothing) would otherwise check for ever, and nothing
  // above would hear of an end.
  runtime::Duration connect_timeout = std::chrono::seconds(30);
  // Tests and captures only: the DTLS session's NSS key log (see
  // DtlsConfig::key_log_path); none when empty.
  std::string dtls_key_log_path{};
  // False: no association at all (a media-only answer); the connection is
  // connected once DTLS is, and refuses data channels.
  bool data_channels = true;
  // Given: the connection carries media too (see media_transport.h). The
  // component's RTP and RTCP go to it, DTLS to the transport, and the
  // handshake must negotiate an SRTP profile. None: data only, SRTP dropped.
  std::optional<MediaConfig> media{};
};

struct RemoteDescription {
  IceCredentials ice;
  Fingerprint fingerprint;
  // The longest data-channel message the peer takes (its a=max-message-size,
  // as the answer read it); none: no limit. Sends over it are refused.
  std::optional<std::uint64_t> max_message_size{};
};

struct PeerConnectionShared;

// The ICE transport under the DTLS one: its selected pair, told on
// connection and on every change. It holds only a weak link to the agent.
class IceTransport {
 public:
  explicit IceTransport(std::weak_ptr<PeerConnectionShared> shared) : shared_(std::move(shared)) {}
  // None once the connection is gone or before a pair is chosen.
  std::optional<CandidatePair> selected_pair() const;
  // Called with the current pair at once when there is one, then on each
  // change; replaces the one before.
  void on_selected_candidate_pair_change(std::function<void(const CandidatePair&)> cb);

 private:
  std::weak_ptr<PeerConnectionShared> shared_;
};

// Until the connection has ended (its close_notify sent, or the peer's read).
runtime::Task<void> drain_dtls(DtlsTransport& dtls);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // Creates the ICE agent on `loop`; the connection's tasks run on the
  // current runtime.
  static Result<std::shared_ptr<PeerConnection>> create(std::shared_ptr<IceLoop> loop, PeerConnectionConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  IceCredentials local_credentials() const;
  const Fingerprint& local_fingerprint() const;
  DtlsRole dtls_role() const { return config_.dtls_role; }

  // Each candidate goes to on_ice_candidate with its type, then none.
  Result<void> gather();
  // Once: the peer's credentials and fingerprint; ICE starts checking.
  Result<void> set_remote(const RemoteDescription& remote);
  Result<void> add_remote_candidate(std::string_view sdp);

  void on_ice_candidate(std::function<void(std::optional<Candidate>)> cb);
  void on_connection_state_change(std::function<void(PeerConnectionState)> cb);
  // Channels the peer opens (never ours, nor pre-negotiated ones).
  void on_data_channel(std::function<void(std::shared_ptr<datachannel::DataChannel>)> cb);
  Result<std::shared_ptr<datachannel::DataChannel>> create_data_channel(std::string label,
                                                                        datachannel::DataChannelInit init);
  // Handed to the transports as they are created: set it before
  // set_remote() and every datagram of the association takes it, from the
  // first. Transports that exist already are not touched.
  void set_transport_custody(TransportCustody custody);

  PeerConnectionState connection_state() const;
  // SHUTDOWN (ABORT after close_grace), close_notify, the agent back to
  // its loop, then closed. A second call waits for the first.
  runtime::Task<void> close();

  // The transports, once they exist (null before); each lives as long as
  // the connection.
  sctp::SctpTransport* sctp() const;
  // Outage observation per stream of that association (see
  // outage_observation.h); null before the association exists. Let go when
  // the association ends or the connection closes: its notifiers fire and
  // it watches nothing more.
  std::shared_ptr<OutageObservation> outages() const;
  DtlsTransport* dtls() const;
  std::shared_ptr<IceTransport> ice() const { return ice_; }

  // Media (a connection created with `media` only): a sender for the track,
  // bound once the answer's sections are set on media_transport() and SRTP is keyed.
  Result<std::shared_ptr<media::RtpSender>> add_track(std::shared_ptr<media::MediaTrack> track);
  // Null for a data-only connection; lives as long as the connection.
  std::shared_ptr<MediaTransport> media_transport() const { return media_; }

 private:
  PeerConnection() = default;
  // The connection's tasks hold it only weakly, and strongly just while they
  // handle one event: a release from another worker cannot free it under a
  // running task, and one that lands during an event (a callback's own
  // included) ends it on that task once the event is done. What they await
  // meanwhile is theirs: the event queue, the transports.
  static runtime::Task<void> run_ice(std::weak_ptr<PeerConnection> weak, runtime::mpsc::Receiver<IceEvent> events);
  static runtime::Task<void> run_link(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DtlsTransport> dtls,
                                      std::shared_ptr<sctp::SctpTransport> sctp);
  // Fails the connection once `timeout` has passed with it still new or connecting.
  static runtime::Task<void> run_connect_deadline(std::weak_ptr<PeerConnection> weak, runtime::Duration timeout);
  void set_state(PeerConnectionState state);
  void start_dtls();
  // The component's datagrams for DTLS: all of them for a data-only
  // connection, else what the demultiplexer leaves after taking RTP and RTCP.
  runtime::mpsc::Receiver<Bytes> dtls_datagrams();
  Result<void> start_media();
  // The link task of a connection without an association: connected, then
  // closed or failed when DTLS ends.
  static runtime::Task<void> run_media_only(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DtlsTransport> dtls);
  // Without an association nothing else tells the peer: close_notify goes
  // out before the agent does (for at most close_grace).
  runtime::Task<void> finish_dtls();

  PeerConnectionConfig config_;
  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<IceTransport> ice_;

  // Destroyed bottom up: the tasks, the channels, then each transport under
  // (an aborted link task may hold the transports a little longer; the
  // association keeps its DTLS transport).
  std::unique_ptr<IceAgent> agent_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  std::shared_ptr<OutageObservation> outages_;
  std::unique_ptr<datachannel::SctpChannels> channels_;
  runtime::AbortOnDrop<void> ice_task_;
  runtime::AbortOnDrop<void> link_task_;
  runtime::AbortOnDrop<void> connect_deadline_task_;
  std::shared_ptr<MediaTransport> media_;
  std::shared_ptr<DatagramLink> media_link_;
  runtime::AbortOnDrop<void> demux_task_;  // first to go: it feeds the DTLS transport and media_
};

}  // namespace platform::webrtc::peer_connection
