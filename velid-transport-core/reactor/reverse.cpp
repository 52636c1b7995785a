/*
 * Decides for a dialled connection whether the peer's calls are served or refused, and carries out
 * the refusals. attach claims the connection, weighs the admission hook and the state of the
 * server, then detaches either a connection loop or refusal_loop. The refusal loop takes a permit,
 * accepts a stream and hands both to a task that reads the opening frame and answers with a
 * trailer. Hook and server sit behind separate locks and are copied out before use, so neither
 * lock is held while the hook runs.
 */
#include "velid-transport-core/reactor/reverse.h"

#include "platform/runtime/select.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/reactor/loops.h"

namespace velid_transport_core::reactor {

using platform::runtime::Task;

// Returns a shared copy, so a hook being called stays alive even if set_admission replaces it
// meanwhile.
Admission ReverseCalls::admission() const {
  std::shared_lock lk(admission_mu_);
  return admission_;
}

void ReverseCalls::set_admission(Admission hook) {
  std::unique_lock lk(admission_mu_);
  admission_ = std::move(hook);
}

void ReverseCalls::set_server(ReverseServer server) {
  std::unique_lock lk(server_mu_);
  server_ = std::move(server);
}

void ReverseCalls::attach(CoreConnection conn, bool answer, DialerRelease release) {
  // The exchange makes the claim atomic: of two racing attaches, one goes on. The claim comes
  // before the decision, so a refused connection is claimed too.
  if (conn.reverse_attached().exchange(true)) return;
  Admission hook = admission();
  // An installed hook decides alone. With none, or an empty function, the connection is admitted
  // only if admission is not required.
  const bool admitted = hook && *hook ? (*hook)(conn) : !require_admission_;
  if (answer && admitted) {
    std::optional<ReverseServer> server;
    {
      std::shared_lock lk(server_mu_);
      server = server_;
    }
    // The server is held weakly, so each handle may have expired; a missing one leads to refusal,
    // not an error.
    std::optional<EventSender> events = server ? server->events.upgrade() : std::nullopt;
    std::shared_ptr<ReactorControl> control = server ? server->control.lock() : nullptr;
    SharedResolver resolver;
    bool ok = events && control && !control->draining() && !control->stopped();
    // No resolver configured is fine and passes null on; one that was configured but has expired
    // means refusal.
    if (ok && server->resolver) {
      resolver = server->resolver->lock();
      ok = resolver != nullptr;
    }
    if (ok) {
      platform::runtime::spawn(connection_loop(ReverseAttachment{hook, std::move(release)}, std::string(kRpcAlpn),
                                               std::move(conn), std::move(*events), std::move(resolver),
                                               std::move(control)))
          .detach();
      return;
    }
  }
  // Reached by every refused case; conn and release are still intact, as they are moved only on
  // the path that returns above.
  platform::runtime::spawn(refusal_loop(std::move(conn), std::move(release))).detach();
}

Task<Result<void>> write_reverse_refusal(const CoreSendStream& send, const CoreRecvStream& recv) {
  auto status = envelope::RpcStatus::not_dispatched(kRefusalStatus, std::string(kRefusalMessage));
  auto payload = envelope::encode_rpc_status(status);
  if (!payload) co_return fail(payload.error().display());
  // The payload is encoded before this, so an encoding failure leaves the stream untouched.
  if (auto r = recv.stop(kCodeNotDispatched); !r) co_return r;
  auto frame = framing::encode_frame(*payload, framing::FLAG_TRAILER);
  if (!frame) co_return std::unexpected(frame.error());
  if (auto r = co_await send.write_all(std::move(*frame)); !r) co_return r;
  co_return co_await send.finish();
}

namespace {

Task<Result<void>> refuse_inner(const CoreSendStream& send, const CoreRecvStream& recv) {
  auto first = co_await recv.read_one_frame_capped(framing::kOpeningFrameCap);
  if (!first) co_return std::unexpected(first.error());
  // A stream that opens with another kind of frame, such as a tunnel, ends here with an error and
  // gets no trailer.
  if ((first->flags & framing::FLAG_HEADER) == 0) co_return fail("missing call header");
  co_return co_await write_reverse_refusal(send, recv);
}

// The permit is held until the refusal ends.
Task<void> refuse_and_release(CoreSendStream send, CoreRecvStream recv, platform::runtime::SemaphorePermit permit) {
  co_await refuse_stream(std::move(send), std::move(recv));
  permit.reset();
}

}  // namespace

// Errors and timeouts are dropped alike. The limit keeps a peer that never completes its first
// frame from holding a refusal slot forever.
Task<void> refuse_stream(CoreSendStream send, CoreRecvStream recv) {
  (void)co_await platform::runtime::timeout(kRefusalTimeLimit, refuse_inner(send, recv));
}

Task<void> refusal_loop(CoreConnection conn, DialerRelease release) {
  auto slots = std::make_shared<platform::runtime::Semaphore>(kRefusalsInFlight);
  for (;;) {
    // The permit is taken before accepting, so with 64 refusals running the next stream stays
    // unaccepted until one ends.
    auto permit = co_await slots->acquire(1);
    if (!permit) co_return;
    std::optional<platform::p2p::BiStream> stream;
    if (release) {
      // Index 0 is the dialler's release, which ends the loop; it is passed by reference, so the
      // next round can wait on it again.
      auto ev = co_await platform::runtime::select_biased(*release, conn.p2p().accept_bi());
      if (ev.index() == 0) co_return;
      auto& bi = std::get<1>(ev);
      if (!bi) co_return;
      stream = std::move(*bi);
    } else {
      auto bi = co_await conn.p2p().accept_bi();
      if (!bi) co_return;
      stream = std::move(*bi);
    }
    platform::runtime::spawn(
        refuse_and_release(CoreSendStream(stream->send), CoreRecvStream(stream->recv), std::move(*permit)))
        .detach();
  }
}

}  // namespace velid_transport_core::reactor
