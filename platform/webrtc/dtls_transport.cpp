#include "platform/webrtc/dtls_transport.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"
#include "platform/webrtc/stun.h"

namespace platform::webrtc {
namespace rt = platform::runtime;

namespace {

// Finishes its custody exactly once: `failed` unless told otherwise, so a
// request dropped unprocessed (connection ended) still settles its charges.
class CustodyHold {
 public:
  CustodyHold() = default;
  explicit CustodyHold(std::shared_ptr<WriteCustody> c) noexcept : c_(std::move(c)) {}
  CustodyHold(CustodyHold&& o) noexcept : c_(std::move(o.c_)) {}
  CustodyHold& operator=(CustodyHold&&) = delete;
  ~CustodyHold() { finish(WriteOutcome::failed); }
  WriteCustody* get() const noexcept { return c_.get(); }
  void finish(WriteOutcome o) {
    if (auto c = std::move(c_)) c->finish(o);
  }

 private:
  std::shared_ptr<WriteCustody> c_;
};

struct WriteRequest {
  std::vector<Bytes> packets;
  CustodyHold custody;
  rt::oneshot::Sender<Result<std::size_t>> reply;
};

}  // namespace

struct DtlsTransport::Status {
  mutable std::mutex mu;
  DtlsState state = DtlsState::new_;
  std::optional<Error> error;
  std::optional<CipherSuite> suite;
  std::optional<Bytes> peer_certificate;
  std::optional<SrtpProfile> profile;
  std::optional<SrtpKeyingMaterial> keys;
  std::uint64_t refused = 0;
  ControlObserver observer;
  rt::watch::Sender<DtlsState> state_tx;
  DtlsState published = DtlsState::new_;  // the connection task's own

  explicit Status(rt::watch::Sender<DtlsState> tx) : state_tx(std::move(tx)) {}

  std::shared_ptr<WriteCustody> control_observer_custody() const {
    ControlObserver o;
    {
      std::lock_guard lk(mu);
      o = observer;
    }
    return o ? o() : nullptr;
  }
  CustodyHold control_custody() const { return CustodyHold(control_observer_custody()); }

  void publish(const DtlsSession& s, std::optional<Error> err = std::nullopt) {
    DtlsState st = s.state();
    // Only the connection task publishes, so this unlocked copy is current.
    if (st == published && !err) return;
    published = st;
    {
      std::lock_guard lk(mu);
      if (st == state && !err) return;
      state = st;
      if (err && !error) error = std::move(err);
      if (st == DtlsState::connected && !suite) {
        suite = s.cipher_suite();
        peer_certificate = s.peer_certificate_der();
        profile = s.srtp_profile();
        if (auto k = s.export_srtp_keying_material()) keys = std::move(*k);
      }
    }
    state_tx.send_replace(st);
  }
};

struct DtlsTransport::Parts {
  std::shared_ptr<Status> status;
  rt::watch::Receiver<DtlsState> state_rx;
  rt::mpsc::Sender<WriteRequest> writes;
  rt::mpsc::Receiver<Bytes> app;
  rt::CancellationToken stop;
  rt::AbortOnDrop<void> task;
};

namespace {

// Sends what one write or control step produced, under its custody.
Result<std::size_t> send_datagrams(DatagramLink& link, const std::vector<Bytes>& datagrams, CustodyHold& custody) {
  if (WriteCustody* c = custody.get(); c && !datagrams.empty()) {
    std::vector<std::size_t> sizes;
    sizes.reserve(datagrams.size());
    for (const Bytes& d : datagrams) sizes.push_back(d.size());
    if (auto p = c->prepare(sizes); !p) {
      custody.finish(WriteOutcome::failed);
      return fail(ErrorCode::custody_refused, "The write custody refused the datagrams: " + p.error());
    }
  }
  std::size_t total = 0;
  for (const Bytes& d : datagrams) {
    if (auto r = link.send(d); !r) {
      custody.finish(WriteOutcome::failed);
      return std::unexpected(r.error());
    }
    total += d.size();
  }
  custody.finish(WriteOutcome::written);
  return total;
}

void send_control(DatagramLink& link, DtlsSession& session, const DtlsTransport::Status& status) {
  std::vector<Bytes> out = session.take_outgoing();
  if (out.empty()) return;
  CustodyHold custody = status.control_custody();
  if (auto r = send_datagrams(link, out, custody); !r) {
    TAVRIC_DEBUG("webrtc", "dtls: control write not sent", {"reason", r.error().message});
  }
}

Result<std::size_t> serve_write(DatagramLink& link, DtlsSession& session, WriteRequest& req) {
  if (session.state() != DtlsState::connected) {
    return fail(ErrorCode::not_connected, "The DTLS connection is not established.");
  }
  // Records are built for the whole request before custody is asked.
  for (const Bytes& p : req.packets) {
    if (auto r = session.write(p); !r) return std::unexpected(r.error());
  }
  return send_datagrams(link, session.take_outgoing(), req.custody);
}

// One received datagram; false when the connection has ended.
bool handle_incoming(const Bytes& d, DtlsSession& session, DatagramLink& link, const rt::mpsc::Sender<Bytes>& app,
                     DtlsTransport::Status& status) {
  bool refuse = false;
  switch (classify_datagram(d)) {
    case DatagramKind::dtls: {
      auto r = session.handle_datagram(d);
      if (!r && r.error().code == ErrorCode::invalid_input) {
        refuse = true;
        TAVRIC_DEBUG("webrtc", "dtls: datagram refused", {"reason", r.error().message});
      } else if (!r) {
        send_control(link, session, status);
        status.publish(session, r.error());
        return false;
      } else {
        for (Bytes& m : *r) (void)app.try_send(std::move(m));  // full: dropped, as a datagram would be
      }
      break;
    }
    case DatagramKind::stun:  // well-formed STUN is the ICE agent's; whatever reaches us is refused
      if (auto m = parse_stun(d); !m) TAVRIC_DEBUG("webrtc", "stun: datagram refused", {"reason", m.error().message});
      refuse = true;
      break;
    default: refuse = true; break;
  }
  if (refuse) {
    std::lock_guard lk(status.mu);
    ++status.refused;
  }
  send_control(link, session, status);
  status.publish(session);
  return session.state() != DtlsState::closed;
}

rt::Task<void> run_connection(std::shared_ptr<DtlsTransport::Status> status, DtlsSession session,
                              std::shared_ptr<DatagramLink> link, rt::mpsc::Receiver<Bytes> incoming,
                              rt::mpsc::Receiver<WriteRequest> writes, rt::mpsc::Sender<Bytes> app,
                              rt::CancellationToken stop, rt::Duration handshake_timeout) {
  if (auto r = session.start(); !r) {
    status->publish(session, r.error());
    co_return;
  }
  status->publish(session);
  send_control(*link, session, *status);
  rt::Sleep deadline = rt::sleep(handshake_timeout);

  for (;;) {
    const bool handshaking = session.state() == DtlsState::handshaking;
    const auto retransmit = session.retransmit_timeout();
    const rt::Duration retransmit_in = retransmit ? rt::Duration(*retransmit) : rt::Duration::zero();
    auto ev =
        co_await rt::select_biased(stop.cancelled(), rt::when(handshaking, deadline), incoming.recv(), writes.recv(),
                                   rt::when(handshaking && retransmit.has_value(), rt::sleep(retransmit_in)));
    switch (ev.index()) {
      case 0: {  // closed by the owner
        session.close();
        send_control(*link, session, *status);
        status->publish(session);
        co_return;
      }
      case 1: {
        session.close();
        status->publish(
            session,
            Error{ErrorCode::handshake_timeout,
                  fmt::format("The DTLS handshake did not complete within {} ms.",
                              std::chrono::duration_cast<std::chrono::milliseconds>(handshake_timeout).count())});
        co_return;
      }
      case 2: {
        std::optional<Bytes>& d = std::get<2>(ev);
        if (!d) {
          session.close();
          status->publish(session, Error{ErrorCode::closed, "The ICE component under the DTLS connection closed."});
          co_return;
        }
        // A burst is served in one turn; the bound keeps writes and close from waiting long.
        bool more = handle_incoming(*d, session, *link, app, *status);
        for (int i = 0; more && i < 64; ++i) {
          auto next = incoming.try_recv();
          if (!next) break;
          more = handle_incoming(*next, session, *link, app, *status);
        }
        if (!more) co_return;
        break;
      }
      case 3: {
        std::optional<WriteRequest>& req = std::get<3>(ev);
        if (!req) break;  // unreachable: the transport holds a sender while this task runs
        Result<std::size_t> r = serve_write(*link, session, *req);
        (void)req->reply.send(std::move(r));
        if (session.state() == DtlsState::failed) {
          status->publish(session, Error{ErrorCode::backend_failure, "A DTLS record could not be written."});
          co_return;
        }
        break;
      }
      case 4: {
        auto r = session.on_retransmit_timer();
        send_control(*link, session, *status);
        if (!r) {
          status->publish(session, r.error());
          co_return;
        }
        break;
      }
    }
  }
}

}  // namespace

DtlsTransport::DtlsTransport(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::start(DtlsTransportConfig config,
                                                            std::shared_ptr<DatagramLink> link,
                                                            rt::mpsc::Receiver<Bytes> incoming) {
  if (!link) return fail(ErrorCode::invalid_input, "A DTLS transport needs a datagram link.");
  if (config.write_queue_capacity == 0 || config.receive_queue_capacity == 0) {
    return fail(ErrorCode::invalid_input, "The DTLS queues need a capacity of at least one.");
  }
  auto session = DtlsSession::create(std::move(config.dtls));
  if (!session) return std::unexpected(session.error());

  auto [state_tx, state_rx] = rt::watch::channel<DtlsState>(DtlsState::new_);
  auto [writes_tx, writes_rx] = rt::mpsc::channel<WriteRequest>(config.write_queue_capacity);
  auto [app_tx, app_rx] = rt::mpsc::channel<Bytes>(config.receive_queue_capacity);
  auto parts = std::make_unique<Parts>(Parts{
      .status = std::make_shared<Status>(std::move(state_tx)),
      .state_rx = std::move(state_rx),
      .writes = std::move(writes_tx),
      .app = std::move(app_rx),
      .stop = rt::CancellationToken(),
      .task = {},
  });
  parts->task = rt::AbortOnDrop<void>(
      rt::spawn(run_connection(parts->status, std::move(*session), std::move(link), std::move(incoming),
                               std::move(writes_rx), std::move(app_tx), parts->stop, config.handshake_timeout)));
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(parts)));
}

rt::Task<Result<void>> DtlsTransport::connected() {
  rt::watch::Receiver<DtlsState> rx = parts_->state_rx;
  std::shared_ptr<Status> status = parts_->status;
  for (;;) {
    DtlsState s = *rx.borrow_and_update();
    if (s == DtlsState::connected) co_return Result<void>{};
    if (s == DtlsState::failed || s == DtlsState::closed) break;
    if (!(co_await rx.changed())) break;
  }
  std::lock_guard lk(status->mu);
  if (status->state == DtlsState::connected) co_return Result<void>{};
  co_return std::unexpected(status->error.value_or(Error{ErrorCode::closed, "The DTLS connection closed."}));
}

rt::Task<Result<std::size_t>> DtlsTransport::write_packets_with_custody(std::vector<Bytes> packets,
                                                                        std::shared_ptr<WriteCustody> custody) {
  if (!custody && !packets.empty()) custody = parts_->status->control_observer_custody();
  auto [reply_tx, reply_rx] = rt::oneshot::channel<Result<std::size_t>>();
  WriteRequest req{std::move(packets), CustodyHold(std::move(custody)), std::move(reply_tx)};
  auto permit = co_await parts_->writes.reserve();
  if (!permit) co_return fail(ErrorCode::closed, "The DTLS connection is closed.");  // req's custody fails on drop
  permit->send(std::move(req));
  auto r = co_await reply_rx;
  if (!r) co_return fail(ErrorCode::closed, "The DTLS connection closed before the write was sent.");
  co_return std::move(*r);
}

rt::mpsc::Recv<Bytes> DtlsTransport::recv() { return parts_->app.recv(); }

std::optional<Bytes> DtlsTransport::try_recv() {
  auto m = parts_->app.try_recv();
  if (!m) return std::nullopt;
  return std::move(*m);
}

void DtlsTransport::set_control_observer(ControlObserver observer) {
  std::lock_guard lk(parts_->status->mu);
  parts_->status->observer = std::move(observer);
}

void DtlsTransport::close() { parts_->stop.cancel(); }

DtlsState DtlsTransport::state() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->state;
}
std::optional<Error> DtlsTransport::error() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->error;
}
std::optional<CipherSuite> DtlsTransport::cipher_suite() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->suite;
}
std::optional<Bytes> DtlsTransport::peer_certificate_der() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->peer_certificate;
}
std::optional<SrtpProfile> DtlsTransport::srtp_profile() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->profile;
}
std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->keys;
}
std::uint64_t DtlsTransport::refused_datagrams() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->refused;
}

}  // namespace platform::webrtc
