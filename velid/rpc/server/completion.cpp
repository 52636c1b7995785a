// Call completion: what happens to a routed call after routing.
#include <fmt/format.h>

#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/span_scope.h"
#include "platform/runtime/time.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::server {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view kDispatchTarget = "velid::rpc::dispatch";

// A call without a deadline never passes it. The comparison is inclusive, so a call whose deadline
// equals the current instant already counts as late.
bool passed(const std::optional<rt::Instant>& deadline) { return deadline && rt::now() >= *deadline; }

// The release store pairs with the acquire load in `is_cancelled`, so whoever sees the flag set
// also sees what was written before it. Parts may carry no flag, and then there is nothing to
// mark.
void set_cancelled(const CallParts& parts) {
  if (parts.cancelled) parts.cancelled->store(true, std::memory_order_release);
}

bool is_cancelled(const CallParts& parts) {
  return parts.cancelled && parts.cancelled->load(std::memory_order_acquire);
}

// A deadline signal: fired by the queue, or never when the call has none.
struct DeadlineSignal {
  std::optional<deadline::DeadlineGuard> guard;
  rt::oneshot::Receiver<bool> rx;
  bool armed = false;
};

// With no deadline the sender is not handed to anyone and dies when this function returns, so the
// receiver alone is no usable signal. Callers must pass `armed` along with `rx`, as both selects
// here do through `rt::when`.
DeadlineSignal arm(const deadline::DeadlineQueue& queue, const std::optional<rt::Instant>& at) {
  auto [tx, rx] = rt::oneshot::channel<bool>();
  DeadlineSignal s{std::nullopt, std::move(rx), at.has_value()};
  if (at) {
    // The callback owns the sender, hence `mutable`: sending changes the captured object. The send
    // result is ignored because the receiver may be gone by the time the deadline comes.
    s.guard.emplace(queue.register_at(*at, [tx = std::move(tx)]() mutable { (void)tx.send(true); }));
  }
  return s;
}

// Stamps once and uses that same status for the observation and for the wire, so both agree. The
// observation is finished first because the status is then moved into the send.
rt::Task<void> refuse(const Dispatcher& d, CallParts& parts, observe::CallObs& obs, RpcStatus status) {
  RpcStatus stamped = hlc::stamped(std::move(status), d.config().clock.get());
  finish_refused(obs, parts, stamped);
  (void)co_await emit_rpc_status(parts.responses, std::move(stamped));
}

}  // namespace

// Puts the forwarded principal in place of the caller, at most once per routed call. The first
// known transport peer wins: if the connection is "node-a", the authenticator made it "alice" and
// the forwarded principal is "bob", then `parts.peer` becomes "bob" and `transport_peer` stays
// "node-a". On a ready call `transport_peer` starts empty and takes the name being replaced.
void apply_forwarded(Routed& routed, CallParts& parts, std::optional<std::string>& transport_peer,
                     observe::CallObs& obs) {
  if (routed.forwarded_applied || !routed.forwarded) return;
  routed.forwarded_applied = true;
  obs.on_behalf_of(*routed.forwarded);
  std::string previous = std::exchange(parts.peer, routed.forwarded->principal);
  if (!transport_peer) transport_peer = std::move(previous);
  routed.transport_peer = transport_peer;
}

// `status` has meaning for Refused only. PeerCancelled leaves it default, and `complete_observed`
// supplies the status it records.
struct Dispatcher::AuthResult {
  enum class Kind : std::uint8_t { Ok, Refused, PeerCancelled };
  Kind kind = Kind::Ok;
  RpcStatus status;
};

// Settles the caller in a fixed order: base attributes, authenticator, runtime role, forwarded
// identity, gate, session claim. The claim comes last so that a call refused by an earlier step
// claims no session. On Ok the results are left in `parts.peer`, `routed.forwarded` and
// `routed.attributes`.
rt::Task<Dispatcher::AuthResult> Dispatcher::authenticate_step(CallParts& parts, Routed& routed) const {
  using Kind = AuthResult::Kind;
  const bool foreign_caller = routed.admission && routed.admission->external;
  Attributes attrs;
  bool sourced = true;
  if (foreign_caller) {
    attrs = routed.admission->foreign_attributes();
  } else {
    auto r = c_.attributes.resolve(parts.peer);
    attrs = std::move(r.attributes);
    sourced = r.sourced;
  }
  // Kept because the authenticator may rename `parts.peer` below, while the forwarded identity is
  // resolved against the name the call came in with.
  const std::string caller_before = parts.peer;
  if (c_.authenticator) {
    // Checked before the authenticator is started, so a call that is already cancelled or late
    // does not cost an authentication.
    if (is_cancelled(parts)) co_return AuthResult{Kind::PeerCancelled, {}};
    if (passed(routed.deadline)) {
      set_cancelled(parts);
      co_return AuthResult{Kind::Refused, RpcStatus::error(4, "deadline exceeded")};
    }
    DeadlineSignal signal = arm(c_.deadlines, routed.deadline);
    auth::AuthContext ctx{parts.peer, routed.header.service, routed.header.method, metadata_map(routed.header),
                          routed.header.session_id};
    // The argument order fixes both the indexes in the switch and the priority when several are
    // ready: cancellation, deadline, drain, and the authenticator last.
    auto ev =
        co_await rt::select_biased(peer_cancelled(parts.cancelled, parts.cancel), rt::when(signal.armed, signal.rx),
                                   c_.drain->closed(), c_.authenticator->authenticate(std::move(ctx)));
    signal.guard.reset();
    switch (ev.index()) {
      case 0: co_return AuthResult{Kind::PeerCancelled, {}};
      case 1: set_cancelled(parts); co_return AuthResult{Kind::Refused, RpcStatus::error(4, "deadline exceeded")};
      case 2: set_cancelled(parts); co_return AuthResult{Kind::Refused, drain::sealed_status()};
      default: break;
    }
    auto outcome = std::move(std::get<3>(ev));
    if (!outcome) co_return AuthResult{Kind::Refused, std::move(outcome.error())};
    // Cancellation and deadline are looked at again, since either may have come about while the
    // authenticator was finishing and its answer must not revive such a call.
    if (is_cancelled(parts)) co_return AuthResult{Kind::PeerCancelled, {}};
    if (passed(routed.deadline)) {
      set_cancelled(parts);
      co_return AuthResult{Kind::Refused, RpcStatus::error(4, "deadline exceeded")};
    }
    // For an external caller the authenticator can only refuse: neither its principal nor its
    // attributes are taken over.
    if (!foreign_caller) {
      if (outcome->principal && *outcome->principal != parts.peer) parts.peer = *outcome->principal;
      for (auto& [k, v] : outcome->attributes) {
        if (attrs.contains(k)) continue;
        // Roles are accepted only for a caller whose attributes are not sourced, and after the
        // gateway role is removed: "admin, velid.gateway" leaves "admin". If nothing is left the
        // key stays absent.
        if (k == identity::kRoleKey) {
          if (sourced) continue;
          std::string roles = identity::without_gateway_role(v);
          if (!roles.empty()) attrs[k] = std::move(roles);
          continue;
        }
        attrs[k] = v;
      }
    }
  }
  // Must follow the merge above. The runtime role is written into the role attribute, and the
  // merge skips keys that already exist, so setting it earlier would shut out the authenticator's
  // roles.
  admission::set_runtime_role(attrs, foreign_caller ? admission::kExternal : admission::kInternal);
  auto fwd = identity::resolve(c_.identity->policy(), routed.header, false, caller_before, attrs);
  if (auto* refusal = std::get_if<RpcStatus>(&fwd)) co_return AuthResult{Kind::Refused, std::move(*refusal)};
  // A forwarded identity replaces the attributes gathered so far instead of adding to them, so the
  // gate below judges the forwarded caller.
  if (auto* id = std::get_if<std::shared_ptr<const identity::ForwardedIdentity>>(&fwd)) {
    routed.forwarded = *id;
    attrs = (*id)->attributes();
    admission::set_runtime_role(attrs, std::nullopt);
  }
  const ServiceDispatch& svc =
      std::visit([](const auto& t) -> const ServiceDispatch& { return *t.service; }, routed.target);
  if (!routed.session_close) {
    if (auto refusal = gate3(svc, routed.header, attrs)) co_return AuthResult{Kind::Refused, std::move(*refusal)};
  }
  if (routed.session_scoped) {
    // `apply_forwarded` runs only after this step, so `parts.peer` still names the forwarding
    // caller here and the principal has to be read from `routed.forwarded`.
    const std::string principal = routed.forwarded ? routed.forwarded->principal : parts.peer;
    if (auto bad = c_.store->claim(parts.connection_id, routed.key, routed.header.session_id, principal)) {
      co_return AuthResult{Kind::Refused, bad->status()};
    }
  }
  routed.attributes = std::move(attrs);
  co_return AuthResult{Kind::Ok, {}};
}

// Runs after `apply_forwarded`, so the session is closed in the name of the forwarded principal
// when there is one. A failed close is reported to the peer as the trailer status.
rt::Task<void> Dispatcher::close_session(CallParts parts, Routed routed, observe::CallObs obs) const {
  auto closed = c_.store->close_session(parts.connection_id, routed.header.session_id, parts.peer);
  RpcStatus status = closed ? RpcStatus{} : closed.error().status();
  status = hlc::stamped(std::move(status), c_.clock.get());
  obs.finish(routed.header.service, routed.header.method, routed.header.call_id, parts.peer,
             static_cast<std::int32_t>(status.status_code()));
  (void)co_await emit_rpc_status(parts.responses, std::move(status));
}

// Decodes the first payload, builds the context, then races the handler against drain, peer
// cancellation and deadline. Whichever of those three wins cancels the context.
rt::Task<void> Dispatcher::serve_native(CallParts parts, Routed routed, observe::CallObs obs) const {
  auto& native = std::get<NativeTarget>(routed.target);
  const StreamHeader& h = routed.header;
  const std::size_t limit = payload_limit(native.service->max_frame_size(h.method));
  auto first = first_payload(parts.first, limit);
  if (!first) {
    warn_corrupt(h.service, h.method, h.call_id, parts.peer, 0, first.error());
    co_await refuse(*this, parts, obs, corrupt_frame_status(first.error()));
    co_return;
  }
  std::optional<std::string> session_text;
  // Session id 0 stands for no session, so the context then gets no session text.
  if (routed.session_scoped && h.session_id != 0) session_text = std::to_string(h.session_id);
  auto ctx = context::CallContext::make({.header = h,
                                         .caller = parts.peer,
                                         .peer = routed.transport_peer,
                                         .session_id = std::move(session_text),
                                         .deadline = routed.deadline,
                                         .attributes = std::move(routed.attributes),
                                         .cancelled = parts.cancelled,
                                         .node_properties = c_.properties ? c_.properties->load() : nullptr,
                                         .cancel_signal = parts.cancel,
                                         .forwarded = routed.forwarded,
                                         .admission = routed.admission,
                                         .connection = parts.connection});
  // Without a flag of its own the call adopts the context's, so the Call and `peer_cancelled`
  // below watch the same flag.
  if (!parts.cancelled) parts.cancelled = ctx.cancelled_flag();
  // These copies are taken before `parts` moves into the Call, because the branches after the
  // select still need them.
  const ResponseSender responses = parts.responses;
  const auto clock = c_.clock;
  const std::string method = h.method;
  const auto cancelled = parts.cancelled;
  const auto cancel = parts.cancel;
  DeadlineSignal signal = arm(c_.deadlines, routed.deadline);
  // The handler runs with its context current and inside the call's span;
  // the call itself (and its drop) lives inside both.
  platform::log::Span span = obs.span();
  Call call(std::move(parts), std::move(*first), ctx, std::move(obs), c_.drain, limit);
  auto handler =
      rt::in_span(std::move(span), context::CallContext::scope(ctx, native.service->dispatch(method, std::move(call))));
  // The handler ranks before cancellation and deadline: if it finishes at the very instant the
  // deadline fires, its own answer stands. Only a closed drain goes ahead of it.
  auto ev = co_await rt::select_biased(c_.drain->closed(), std::move(handler), peer_cancelled(cancelled, cancel),
                                       rt::when(signal.armed, signal.rx));
  switch (ev.index()) {
    case 0:
      ctx.cancel();
      TAVRIC_DEBUG(kDispatchTarget, "server closed; handler dropped", {"method", method});
      (void)end_closed(responses, clock.get());
      break;
    // No status is sent here, unlike the other two cancelling branches, as the peer has given the
    // call up.
    case 2:
      ctx.cancel();
      TAVRIC_DEBUG(kDispatchTarget, "peer cancelled; handler dropped", {"method", method});
      break;
    case 3:
      ctx.cancel();
      TAVRIC_DEBUG(kDispatchTarget, "deadline exceeded; handler cancelled", {"method", method});
      (void)end_now(responses, hlc::stamped(RpcStatus::error(4, "deadline exceeded"), clock.get()));
      break;
    default: break;  // the handler ended the call itself
  }
  signal.guard.reset();
}

// Takes everything by value, the dispatcher included, so the task can be detached and outlive the
// caller's copies. `ready` means authentication is not needed.
rt::Task<void> Dispatcher::complete_observed(Dispatcher d, CallParts parts, Routed routed, bool ready,
                                             observe::CallObs obs) {
  open_routed(obs, routed, parts.peer);
  std::optional<std::string> transport_peer;
  if (!ready) {
    transport_peer = parts.peer;
    AuthResult r = co_await d.authenticate_step(parts, routed);
    if (r.kind == AuthResult::Kind::Refused) {
      co_await refuse(d, parts, obs, std::move(r.status));
      co_return;
    }
    if (r.kind == AuthResult::Kind::PeerCancelled) {
      // Recorded for observation only; the cancelled peer gets no trailer.
      finish_refused(obs, parts, RpcStatus::error(1, "peer cancelled"));
      co_return;
    }
    // The transport peer is noted only if authentication changed the caller's name.
    if (transport_peer != parts.peer) routed.transport_peer = transport_peer;
  }
  // Has to come before the three ways out below, since each of them works with `parts.peer` as the
  // final caller.
  apply_forwarded(routed, parts, transport_peer, obs);
  if (routed.session_close) {
    co_await d.close_session(std::move(parts), std::move(routed), std::move(obs));
    co_return;
  }
  if (std::holds_alternative<ForeignTarget>(routed.target)) {
    d.deliver_foreign(std::move(routed), std::move(parts), std::move(obs));
    co_return;
  }
  co_await d.serve_native(std::move(parts), std::move(routed), std::move(obs));
}

}  // namespace velid::rpc::server
