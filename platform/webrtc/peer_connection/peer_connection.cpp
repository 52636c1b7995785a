/*
 * Brings a connection up through ICE, DTLS and SCTP on background tasks. run_ice turns the agent's
 * events into callbacks and states and calls start_dtls once ICE connects; that spawns run_link,
 * which waits for the handshake and the association. What tasks, callers and IceTransport share
 * sits in PeerConnectionShared under its mutex, and the ICE, pair and state callbacks are copied
 * out under it and called after it is released. DTLS cannot start before set_remote(), which
 * stores the peer's fingerprint. close() takes the layers down from the top, SCTP first and the
 * ICE agent last, and then reports closed.
 */
#include "platform/webrtc/peer_connection/peer_connection.h"

#include <atomic>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::peer_connection {

namespace rt = platform::runtime;

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a string.
  return "closed";
}

// Separate from the connection so that IceTransport can hold it weakly: an IceTransport that
// outlives the connection finds nothing to lock and reports no pair.
struct PeerConnectionShared {
  mutable std::mutex mu;
  PeerConnectionState state = PeerConnectionState::new_;
  bool remote_set = false;
  std::optional<Fingerprint> remote_fingerprint;
  // Set once and not cleared again: ICE may report connected and completed several times, and DTLS
  // must start on one of them only.
  bool dtls_started = false;
  // The association is up, or DTLS is when there is no association. run_ice reads it to go from
  // disconnected back to connected.
  bool established = false;
  // Set as the first close() begins, while `closed` is set at its end. In between, the link task
  // sees from it that the end is our own and leaves the final state to close().
  bool close_started = false;
  bool closed = false;
  // Cleared when close() gives up the agent. `selected` keeps its last pair, which this flag stops
  // IceTransport from handing out.
  bool agent_alive = true;
  std::optional<CandidatePair> selected;
  std::function<void(std::optional<Candidate>)> on_candidate;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(const CandidatePair&)> on_pair;
  rt::Notify closed_notify;
  std::shared_ptr<const DtlsCertificate> certificate;
  // Plain pointers for the accessors to read without the mutex; dtls_ and sctp_ own the objects.
  // Null until start_dtls() has set everything up.
  std::atomic<sctp::SctpTransport*> sctp{nullptr};
  std::atomic<DtlsTransport*> dtls{nullptr};
  std::shared_ptr<OutageObservation> outages;  // under mu
  TransportCustody custody;                    // under mu
};

std::optional<CandidatePair> IceTransport::selected_pair() const {
  auto s = shared_.lock();
  if (!s) return std::nullopt;
  std::lock_guard l(s->mu);
  if (!s->agent_alive) return std::nullopt;
  return s->selected;
}

void IceTransport::on_selected_candidate_pair_change(std::function<void(const CandidatePair&)> cb) {
  auto s = shared_.lock();
  if (!s) return;
  std::optional<CandidatePair> now;
  std::function<void(const CandidatePair&)> call;
  {
    // One lock for storing the callback and reading the pair, matched by run_ice storing a pair
    // and copying the callback under one lock: a change lands either before this and is read here,
    // or after it and finds the new callback. None is missed.
    std::lock_guard l(s->mu);
    s->on_pair = std::move(cb);
    if (s->agent_alive) now = s->selected;
    call = s->on_pair;
  }
  // Called without the mutex, which is not recursive: the callback may well ask selected_pair(),
  // and that locks it.
  if (now && call) call(*now);
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(std::shared_ptr<IceLoop> loop,
                                                               PeerConnectionConfig config) {
  // The constructor is private, out of make_shared's reach. Owning the object by shared_ptr from
  // the start is also what makes weak_from_this() work for the tasks spawned later.
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->shared_ = std::make_shared<PeerConnectionShared>();
  pc->shared_->certificate = config.certificate;
  if (!pc->shared_->certificate) {
    auto made = DtlsCertificate::generate();
    if (!made) return std::unexpected(made.error());
    pc->shared_->certificate = std::move(*made);
  }
  auto agent = IceAgent::create(std::move(loop), {.controlling = config.ice_controlling,
                                                  .servers = config.ice_servers,
                                                  .local_addresses = config.local_addresses,
                                                  .consent_freshness = config.ice_consent_freshness});
  if (!agent) return std::unexpected(agent.error());
  pc->agent_ = std::move(*agent);
  pc->channels_ = datachannel::SctpChannels::create({.dtls_role = config.dtls_role,
                                                     .streams = sctp::HandshakeConfig{}.outbound_streams,
                                                     .max_channels = config.max_channels,
                                                     .host_unread = config.unread_ledger,
                                                     .max_peer_channels = config.max_peer_channels});
  if (config.media) {
    auto media = MediaTransport::create(*config.media);
    if (!media) return std::unexpected(media.error());
    pc->media_ = std::move(*media);
  }
  // Moved only after the last step that reads `config`, and before the ICE task starts, since
  // start_dtls() on that task reads config_.
  pc->config_ = std::move(config);
  pc->ice_ = std::make_shared<IceTransport>(pc->shared_);
  // Last, when every member the task may touch is in place. It receives `pc` as a weak pointer, so
  // the task does not keep the connection alive.
  pc->ice_task_ = rt::AbortOnDrop<void>(rt::spawn(run_ice(pc, pc->agent_->take_events())));
  return pc;
}

PeerConnection::~PeerConnection() {
  // The tasks first: they use the transports below them.
  connect_deadline_task_ = {};
  link_task_ = {};
  ice_task_ = {};
  // Others may hold the observation: it lets the association go now.
  if (outages_) outages_->detach();
}

// The mutex guards agent_ too, because close() moves it out under the lock. After that the
// credentials come back empty.
IceCredentials PeerConnection::local_credentials() const {
  std::lock_guard l(shared_->mu);
  return agent_ ? agent_->local_credentials() : IceCredentials{};
}

// Needs no lock: create() sets the certificate before anyone has the connection, and it is not
// replaced.
const Fingerprint& PeerConnection::local_fingerprint() const { return shared_->certificate->fingerprint(); }

Result<void> PeerConnection::gather() {
  // Held across the agent's call, so that close() cannot take the agent away in the middle of it.
  std::lock_guard l(shared_->mu);
  if (!agent_) return fail(ErrorCode::closed, "The peer connection is closed.");
  return agent_->gather();
}

Result<void> PeerConnection::set_remote(const RemoteDescription& remote) {
  std::lock_guard l(shared_->mu);
  if (!agent_) return fail(ErrorCode::closed, "The peer connection is closed.");
  if (shared_->remote_set) return fail(ErrorCode::invalid_input, "The peer's description is set already.");
  // Before anything is recorded: when the agent refuses the credentials, remote_set stays false
  // and the caller may try again.
  if (auto r = agent_->set_remote_credentials(remote.ice); !r) return r;
  shared_->remote_set = true;
  // start_dtls() does nothing without this. The lock has been held since before the agent got the
  // credentials, so an ICE connection that follows at once waits for it and finds the fingerprint
  // set.
  shared_->remote_fingerprint = remote.fingerprint;
  channels_->registry().set_peer_max_message_size(remote.max_message_size);
  // The time counts from here, not from create(): a connection still waiting for the peer's
  // description has no deadline. The weak pointer lets it be freed during the sleep.
  connect_deadline_task_ =
      rt::AbortOnDrop<void>(rt::spawn(run_connect_deadline(weak_from_this(), config_.connect_timeout)));
  return {};
}

Result<void> PeerConnection::add_remote_candidate(std::string_view sdp) {
  std::lock_guard l(shared_->mu);
  if (!agent_) return fail(ErrorCode::closed, "The peer connection is closed.");
  return agent_->add_remote_candidate(sdp);
}

// A candidate handled while no callback is set is not repeated later, so set this before gather().
void PeerConnection::on_ice_candidate(std::function<void(std::optional<Candidate>)> cb) {
  std::lock_guard l(shared_->mu);
  shared_->on_candidate = std::move(cb);
}

// Tells later changes only; unlike the pair callback of IceTransport, it is not called with the
// current value.
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> cb) {
  std::lock_guard l(shared_->mu);
  shared_->on_state = std::move(cb);
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<datachannel::DataChannel>)> cb) {
  channels_->registry().on_data_channel(std::move(cb));
}

Result<std::shared_ptr<datachannel::DataChannel>> PeerConnection::create_data_channel(
    std::string label, datachannel::DataChannelInit init) {
  {
    std::lock_guard l(shared_->mu);
    // Refused from the moment close() starts, not when it has finished. Before the connection is
    // up a channel may be asked for already; run_link attaches the association later.
    if (shared_->close_started) return fail(ErrorCode::closed, "The peer connection is closed.");
  }
  if (!config_.data_channels)
    return fail(ErrorCode::invalid_input, "The peer connection was created without data channels.");
  return channels_->registry().create_data_channel(std::move(label), std::move(init));
}

void PeerConnection::set_transport_custody(TransportCustody custody) {
  std::lock_guard l(shared_->mu);
  shared_->custody = std::move(custody);
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard l(shared_->mu);
  return shared_->state;
}

sctp::SctpTransport* PeerConnection::sctp() const { return shared_->sctp.load(); }

std::shared_ptr<OutageObservation> PeerConnection::outages() const {
  // start_dtls() fills this copy on the ICE task while callers may be asking, hence the lock; the
  // member outages_ is not guarded by it.
  std::lock_guard l(shared_->mu);
  return shared_->outages;
}
DtlsTransport* PeerConnection::dtls() const { return shared_->dtls.load(); }

void PeerConnection::set_state(PeerConnectionState state) {
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard l(shared_->mu);
    // Check and write share one lock, so when two tasks both report failed, say the deadline and
    // ICE, the callback hears it once. Nothing follows closed.
    if (shared_->state == state || shared_->state == PeerConnectionState::closed) return;
    // Only close() closes; a connection that failed stays failed.
    if (shared_->state == PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    shared_->state = state;
    cb = shared_->on_state;
  }
  TAVRIC_DEBUG("webrtc", "peer connection: state", {"state", to_string(state)});
  // Outside the lock, so the callback may call connection_state() and other methods that take it.
  if (cb) cb(state);
}

void PeerConnection::start_dtls() {
  DtlsTransportConfig dc;
  TransportCustody custody;
  {
    std::lock_guard l(shared_->mu);
    // Without a fingerprint this returns before the flag is set, so a later ICE event can still
    // start DTLS. Once the flag is set, a start that fails below is not tried again.
    if (shared_->dtls_started || shared_->close_started || !shared_->remote_fingerprint) return;
    shared_->dtls_started = true;
    dc.dtls.remote_fingerprint = shared_->remote_fingerprint;
    custody = shared_->custody;
  }
  dc.control_observer = std::move(custody.dtls_control);
  dc.dtls.role = config_.dtls_role;
  dc.dtls.certificate = shared_->certificate;
  dc.dtls.key_log_path = config_.dtls_key_log_path;
  auto dtls = DtlsTransport::start(std::move(dc), agent_->link(), dtls_datagrams());
  if (!dtls) {
    set_state(PeerConnectionState::failed);
    return;
  }
  dtls_ = std::move(*dtls);
  if (config_.data_channels) {
    auto sctp = sctp::SctpTransport::start({.active = config_.sctp_active}, dtls_);
    if (!sctp) {
      set_state(PeerConnectionState::failed);
      return;
    }
    // The association uses its DTLS transport to the end, whoever lets go last.
    sctp_ = std::shared_ptr<sctp::SctpTransport>(
        sctp->release(), [under = dtls_](sctp::SctpTransport* association) { delete association; });
    if (custody.sctp_packets) sctp_->set_packet_hook(std::move(custody.sctp_packets));
    outages_ = OutageObservation::start(*sctp_);
    {
      std::lock_guard l(shared_->mu);
      shared_->outages = outages_;
    }
  }
  // Published after the setup, so a reader gets null or a transport that has started. Without data
  // channels sctp_ is empty and sctp() stays null.
  shared_->dtls.store(dtls_.get());
  shared_->sctp.store(sctp_.get());
  link_task_ = rt::AbortOnDrop<void>(rt::spawn(run_link(weak_from_this(), dtls_, sctp_)));
}

// Handles one event at a time in queue order, until the queue ends or the connection is gone.
rt::Task<void> PeerConnection::run_ice(std::weak_ptr<PeerConnection> weak, rt::mpsc::Receiver<IceEvent> events) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;
    // Let go before the next wait (the end of this turn): a release meanwhile
    // may make this the last reference, and end the connection here.
    std::shared_ptr<PeerConnection> self = weak.lock();
    if (!self) break;
    if (auto* c = std::get_if<IceCandidateGathered>(&*ev)) {
      std::function<void(std::optional<Candidate>)> cb;
      {
        std::lock_guard l(self->shared_->mu);
        cb = self->shared_->on_candidate;
      }
      if (cb) cb(c->candidate);
    } else if (std::holds_alternative<IceGatheringDone>(*ev)) {
      std::function<void(std::optional<Candidate>)> cb;
      {
        std::lock_guard l(self->shared_->mu);
        cb = self->shared_->on_candidate;
      }
      if (cb) cb(std::nullopt);
    } else if (auto* s = std::get_if<IceStateChanged>(&*ev)) {
      switch (s->state) {
        case IceState::checking:
          // Only from new: checks that run again later must not take a connected connection back
          // to connecting.
          if (self->connection_state() == PeerConnectionState::new_) self->set_state(PeerConnectionState::connecting);
          break;
        case IceState::connected:
        case IceState::completed: {
          // ICE may be up with no checking event handled before; listeners still hear connecting
          // ahead of connected.
          if (self->connection_state() == PeerConnectionState::new_) self->set_state(PeerConnectionState::connecting);
          bool up = false;
          {
            std::lock_guard l(self->shared_->mu);
            up = self->shared_->established;
          }
          // The way back from an outage: connected, path lost, disconnected, path found, connected
          // again. DTLS was started before, so start_dtls() below returns at its flag.
          if (up && self->connection_state() == PeerConnectionState::disconnected) {
            self->set_state(PeerConnectionState::connected);
          }
          self->start_dtls();
          break;
        }
        case IceState::disconnected:
          // A loss while still connecting is not shown. The state stays connecting, which keeps
          // the connection under its deadline.
          if (self->connection_state() == PeerConnectionState::connected)
            self->set_state(PeerConnectionState::disconnected);
          break;
        case IceState::failed:
          TAVRIC_INFO("webrtc", "peer connection: ICE failed");
          self->set_state(PeerConnectionState::failed);
          break;
        default: break;
      }
    } else if (auto* p = std::get_if<IceSelectedPairChanged>(&*ev)) {
      std::function<void(const CandidatePair&)> cb;
      {
        std::lock_guard l(self->shared_->mu);
        self->shared_->selected = p->pair;
        cb = self->shared_->on_pair;
      }
      if (cb) cb(p->pair);
    }
  }
}

rt::Task<void> PeerConnection::run_connect_deadline(std::weak_ptr<PeerConnection> weak, rt::Duration timeout) {
  co_await rt::sleep(timeout);
  std::shared_ptr<PeerConnection> self = weak.lock();
  if (!self) co_return;
  const PeerConnectionState state = self->connection_state();
  // The sleep is not cancelled when the connection comes up, so the state decides. With the
  // default 30 s, one that connected after 5 s and is disconnected at 30 s is left alone: its
  // deadline was met.
  if (state != PeerConnectionState::new_ && state != PeerConnectionState::connecting) co_return;
  TAVRIC_INFO("webrtc", "peer connection: not connected in time",
              {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  // Before the state changes, so that the channels are already given up when the callback hears of
  // the failure.
  self->channels_->abandon();
  self->set_state(PeerConnectionState::failed);
}

// Each wait holds only the transports; each block between waits locks the connection anew and lets
// go at its end, or stops if it is gone.
rt::Task<void> PeerConnection::run_link(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DtlsTransport> dtls,
                                        std::shared_ptr<sctp::SctpTransport> sctp) {
  auto up = co_await dtls->connected();
  {
    std::shared_ptr<PeerConnection> self = weak.lock();
    if (!self) co_return;
    if (!up) {
      TAVRIC_INFO("webrtc", "peer connection: DTLS failed", {"reason", up.error().message});
      self->channels_->abandon();
      self->set_state(PeerConnectionState::failed);
      co_return;
    }
    if (self->media_) {
      // SRTP takes its keys from the DTLS handshake, so media can start no earlier, and it starts
      // before connected is reported.
      if (auto r = self->start_media(); !r) {
        TAVRIC_INFO("webrtc", "peer connection: SRTP failed", {"reason", r.error().message});
        self->channels_->abandon();
        self->set_state(PeerConnectionState::failed);
        co_return;
      }
    }
  }
  // Null is how a connection configured without data channels arrives here.
  if (!sctp) {
    co_await run_media_only(std::move(weak), std::move(dtls));
    co_return;
  }
  auto established = co_await sctp->established();
  {
    std::shared_ptr<PeerConnection> self = weak.lock();
    if (!self) co_return;
    if (!established) {
      TAVRIC_INFO("webrtc", "peer connection: SCTP failed", {"reason", established.error().message});
      self->channels_->abandon();
      self->set_state(PeerConnectionState::failed);
      co_return;
    }
    {
      // Before the state: once connected shows, the ICE task may go through an outage and back,
      // and it needs this flag to return to connected.
      std::lock_guard l(self->shared_->mu);
      self->shared_->established = true;
    }
    self->set_state(PeerConnectionState::connected);
    // Only now: a channel opens after its connection does. What the peer sent
    // meanwhile waits in the association's queue.
    self->channels_->attach(sctp);
  }
  co_await sctp->ended();
  std::shared_ptr<PeerConnection> self = weak.lock();
  if (!self) co_return;
  self->outages_->detach();
  bool closing = false;
  {
    std::lock_guard l(self->shared_->mu);
    closing = self->shared_->close_started;
  }
  // close() ended the association and reports closed itself, after the rest is taken down. A state
  // set here would announce the end too early.
  if (closing) co_return;
  // Ended by itself: the peer's SHUTDOWN is a close, anything else a failure.
  const std::string failure = sctp->failure();
  if (!failure.empty()) TAVRIC_INFO("webrtc", "peer connection: SCTP association ended", {"reason", failure});
  self->set_state(failure.empty() ? PeerConnectionState::closed : PeerConnectionState::failed);
}

rt::Task<void> PeerConnection::close() {
  // Keeps the connection alive across the waits below, even if the caller drops its own reference
  // meanwhile.
  std::shared_ptr<PeerConnection> self = shared_from_this();
  bool first = false;
  {
    std::lock_guard l(shared_->mu);
    first = !shared_->close_started;
    shared_->close_started = true;
  }
  if (!first) {
    for (;;) {
      // Registered before the flag is read: close() sets `closed` and then notifies, so a
      // notification that falls between the check and the wait still reaches this waiter.
      auto n = shared_->closed_notify.notified();
      n.enable();
      {
        std::lock_guard l(shared_->mu);
        if (shared_->closed) co_return;
      }
      co_await n;
    }
  }
  if (sctp_) {
    sctp_->shutdown();
    // With the default close_grace, a peer that has not finished the SHUTDOWN after 1 s gets an
    // ABORT, and the end is awaited again, this time without a limit.
    auto ended = co_await rt::timeout(config_.close_grace, sctp_->ended());
    if (!ended) {
      sctp_->abort("The peer connection closed.");
      co_await sctp_->ended();
    }
  }
  link_task_ = {};  // it attaches the channels: not while we look
  if (outages_) outages_->detach();
  if (media_) media_->close();
  // Ends them at once when they never got their association; else their
  // reader ends with it.
  channels_->abandon();
  co_await channels_->ended();
  if (dtls_) dtls_->close();
  if (dtls_ && !sctp_) co_await finish_dtls();
  // Before the agent goes: start_dtls() runs on this task and takes its link from agent_.
  ice_task_ = {};
  std::unique_ptr<IceAgent> agent;
  {
    std::lock_guard l(shared_->mu);
    // Moved out under the lock, destroyed after it: callers from now on find no agent and get the
    // closed error, and the agent's teardown does not run with the mutex held.
    agent = std::move(agent_);  // back to its loop
    shared_->agent_alive = false;
  }
  agent.reset();
  // Left running until here because, with media, DTLS gets its datagrams through it, and
  // finish_dtls() may still have been waiting on the peer.
  demux_task_ = {};
  // Ahead of the `closed` flag, so the state callback has returned by the time a second caller of
  // close() gets through.
  set_state(PeerConnectionState::closed);
  {
    std::lock_guard l(shared_->mu);
    shared_->closed = true;
  }
  shared_->closed_notify.notify_waiters();
}

rt::Task<void> PeerConnection::run_media_only(std::weak_ptr<PeerConnection> weak, std::shared_ptr<DtlsTransport> dtls) {
  {
    std::shared_ptr<PeerConnection> self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard l(self->shared_->mu);
      self->shared_->established = true;
    }
    self->set_state(PeerConnectionState::connected);
  }
  // Nothing but DTLS's own alerts comes as application data here; reading
  // is what sees the connection end.
  co_await drain_dtls(*dtls);
  std::shared_ptr<PeerConnection> self = weak.lock();
  if (!self) co_return;
  bool closing = false;
  {
    std::lock_guard l(self->shared_->mu);
    closing = self->shared_->close_started;
  }
  if (closing) co_return;
  // Read once the drain has ended, when the state tells how: failed gives failed, any other end,
  // such as the peer's close_notify, gives closed.
  const bool failed = dtls->state() == DtlsState::failed;
  if (failed) TAVRIC_INFO("webrtc", "peer connection: DTLS ended in failure");
  self->set_state(failed ? PeerConnectionState::failed : PeerConnectionState::closed);
}

Result<std::shared_ptr<media::RtpSender>> PeerConnection::add_track(std::shared_ptr<media::MediaTrack> track) {
  // create() makes media_ when the config asks for media, so null means a data-only connection and
  // needs no lock to check.
  if (!media_) return fail(ErrorCode::invalid_input, "The peer connection was created without media.");
  {
    std::lock_guard l(shared_->mu);
    if (shared_->close_started) return fail(ErrorCode::closed, "The peer connection is closed.");
  }
  return media_->add_track(std::move(track));
}

}  // namespace platform::webrtc::peer_connection
