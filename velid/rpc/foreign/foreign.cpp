/*
 * Links calls to services described at run time with the sink that handles them. `for_epoch`
 * builds the lookup maps, which do not change afterwards. A call first gets its permit from
 * `admit_call`; `deliver` then checks the first payload, enters a `CallState` in the call table,
 * hands `CallStarted` to the sink, and lets `arm` attach deadline and cancellation. Connection
 * permits are kept in `connections_` under its mutex until `connection_closed` takes them out.
 */
#include "velid/rpc/foreign/foreign.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/log/log.h"
#include "velid-transport-core/framing/framing.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::foreign {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
namespace reactor = velid_transport_core::reactor;

namespace {

constexpr std::string_view kForeignTarget = "velid::rpc::foreign";

RpcStatus admission_refused() { return RpcStatus::not_dispatched(8, "foreign dispatch admission limit reached"); }

// Flattens the map in key order into one shared vector, which the event and the call state both
// refer to. Calls without attributes share the common empty value and allocate nothing here.
PeerAttributes shared_attributes(const std::map<std::string, std::string>& attrs) {
  if (attrs.empty()) return empty_attributes();
  auto pairs = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  pairs->reserve(attrs.size());
  for (const auto& [k, v] : attrs) pairs->emplace_back(k, v);
  return pairs;
}

}  // namespace

// An index outside the method list is treated like a method that declares no frame size.
std::size_t payload_limit(const ForeignService& service, std::uint32_t method_idx) {
  const dynamic::MethodDesc* m = service.method_at(method_idx);
  return server::payload_limit(m != nullptr ? m->max_frame_size : std::nullopt);
}

// Carries a deadline from the runtime's clock to the wall clock by adding the time left to
// `wall_now`. With 2 ms left at the Unix epoch the result is 2. A passed deadline counts as no
// time left and gives the present moment. The floor of 1 matters because `deliver` sends 0 for a
// call without a deadline.
std::uint64_t deadline_unix_ms(rt::Instant deadline, rt::Instant now, std::chrono::system_clock::time_point wall_now) {
  const auto remaining = std::max(deadline - now, rt::Instant::duration::zero());
  const auto at = wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms <= 1 ? 1 : static_cast<std::uint64_t>(ms);
}

Foreign::Foreign(std::shared_ptr<DispatchSink> sink, bool has_sink)
    : sink_(std::move(sink)), calls_(std::make_shared<CallTable>(sink_)), has_sink_(has_sink) {}

std::shared_ptr<Foreign> Foreign::for_epoch(const std::vector<dynamic::DynamicService>& services,
                                            std::shared_ptr<DispatchSink> sink, std::int32_t epoch) {
  // Must be read before the `NullSink` takes the empty place, or every instance would claim to
  // have a sink.
  const bool has_sink = sink != nullptr;
  if (!sink) sink = std::make_shared<NullSink>();
  std::shared_ptr<Foreign> f(new Foreign(sink, has_sink));
  // One counter for all factories, so session keys are unique across the services of this
  // instance. It starts at 1 because `deliver` uses 0 for a call without a session.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  for (std::uint32_t idx = 0; idx < services.size(); ++idx) {
    const dynamic::DynamicService& desc = services[idx];
    ServiceKey key{desc.name, desc.version};
    if (desc.scoped) {
      f->factories_[key] = [sink, counter]() -> std::expected<sessions::SessionInstance, sessions::SessionError> {
        // The permit comes first, so a refused session uses up no key.
        auto permit = sink->try_admit(AdmissionKind::Session);
        if (!permit) {
          return std::unexpected(sessions::SessionError{sessions::SessionError::Kind::LimitReached,
                                                        "foreign dispatch admission limit reached"});
        }
        return sessions::SessionInstance(
            std::make_shared<ForeignSession>(sink, counter->fetch_add(1), std::move(*permit)));
      };
    } else {
      // When a name and version occur twice, the later description wins. Were the earlier one
      // scoped and this one not, its factory would otherwise remain beside the replaced service.
      f->factories_.erase(key);
    }
    f->services_[key] = std::make_shared<const ForeignService>(desc, idx, epoch);
  }
  return f;
}

std::shared_ptr<const ForeignService> Foreign::service(const std::string& name, std::int32_t version) const {
  auto it = services_.find(ServiceKey{name, version});
  return it == services_.end() ? nullptr : it->second;
}

// The pointer refers into the map, so it is valid only as long as this object.
const SessionFactory* Foreign::factory(const std::string& name, std::int32_t version) const {
  auto it = factories_.find(ServiceKey{name, version});
  return it == factories_.end() ? nullptr : &it->second;
}

// The lock is held while the sink is asked, so that two calls arriving together on a new
// connection take one permit. The sink must therefore not call back into this method from
// `try_admit`. A refusal is not remembered, and the next call asks again.
bool Foreign::ensure_connection_admitted(std::optional<std::uint64_t> connection_id) {
  if (!connection_id) return true;
  std::lock_guard lock(connections_mu_);
  if (connections_.contains(*connection_id)) return true;
  auto permit = sink_->try_admit(AdmissionKind::Connection);
  if (!permit) return false;
  connections_.emplace(*connection_id, std::move(*permit));
  return true;
}

// If the connection is refused, the call's permit is given back as the local goes out of scope.
std::expected<DispatchPermit, RpcStatus> Foreign::admit_call(std::optional<std::uint64_t> connection_id) {
  auto permit = sink_->try_admit(AdmissionKind::Call);
  if (!permit) return std::unexpected(admission_refused());
  if (!ensure_connection_admitted(connection_id)) return std::unexpected(admission_refused());
  return std::move(*permit);
}

// The calls are closed first, so their events reach the sink before `ConnectionClosed`. The permit
// is moved out under the lock and the event is delivered after it is released.
void Foreign::connection_closed(std::uint64_t connection_id, std::string peer) {
  (void)calls_->close_connection(connection_id);
  std::optional<DispatchPermit> permit;
  {
    std::lock_guard lock(connections_mu_);
    auto it = connections_.find(connection_id);
    if (it != connections_.end()) {
      permit.emplace(std::move(it->second));
      connections_.erase(it);
    }
  }
  if (!permit) return;
  handle_final_delivery(sink_->deliver_admitted(
      ConnectionClosed{std::make_shared<const std::string>(std::move(peer)), connection_id}, std::move(*permit)));
}

void Foreign::protocol_connection(Bytes alpn, velid_transport_core::CoreConnection connection) {
  // Copied for the log lines, as `alpn` itself is moved into the event.
  const std::string alpn_text(alpn.begin(), alpn.end());
  if (!has_sink_) {
    TAVRIC_DEBUG(kForeignTarget, "no handler for ALPN; connection dropped", {"alpn", alpn_text});
    return;
  }
  auto permit = sink_->try_admit(AdmissionKind::ProtocolConnection);
  if (!permit) {
    TAVRIC_DEBUG(kForeignTarget, "foreign dispatch admission full; connection dropped", {"alpn", alpn_text});
    return;
  }
  Delivery d = sink_->deliver_admitted(ProtocolConnection{std::move(alpn), std::move(connection)}, std::move(*permit));
  if (d.outcome == DeliveryOutcome::QuotaExhausted) {
    TAVRIC_ERROR(kForeignTarget, "admitted non-RPC dispatch event quota exhausted", {"alpn", alpn_text});
  }
}

// Consumes an admitted call. A bad first payload is answered on the wire before anything is
// registered, so the sink hears nothing of it.
void Foreign::deliver(AdmittedCall call, const deadline::DeadlineQueue& queue) {
  const ForeignService& svc = *call.service;
  auto payload = server::first_payload(call.first, payload_limit(svc, call.method_idx));
  if (!payload) {
    const RpcStatus status = server::corrupt_frame_status(payload.error());
    server::warn_corrupt(call.header.service, call.header.method, call.header.call_id, call.peer, 0, payload.error());
    if (call.observation)
      call.observation->finish(call.header.service, call.header.method, call.header.call_id, call.peer, 3);
    server::reject_now(call.responses, hlc::stamped(status, call.clock.get()));
    return;
  }
  const dynamic::MethodDesc* method = svc.method_at(call.method_idx);
  const auto pattern = static_cast<std::uint8_t>(method != nullptr ? method->pattern : 0);
  const bool end_stream = (call.first.flags & framing::FLAG_END_STREAM) != 0;
  std::uint8_t flags = end_stream ? kFlagEndStream : 0;
  if (call.peer_to_peer) flags |= kFlagPeerToPeer;
  // `take_first_call` answers true once per session. Asking only after the payload check means
  // that a rejected call does not use up the mark.
  if (call.session && call.session->take_first_call()) flags |= kFlagFirstInSession;
  const std::uint64_t session_key = call.session ? call.session->session_key() : 0;

  // From here on `call.peer` and `call.header` are moved from; the shared copies must be used
  // instead.
  auto peer = std::make_shared<const std::string>(std::move(call.peer));
  SharedText forwarded = call.forwarded_by ? std::make_shared<const std::string>(*call.forwarded_by) : nullptr;
  auto header = std::make_shared<const StreamHeader>(std::move(call.header));
  PeerAttributes attributes = shared_attributes(call.attributes);

  (void)calls_->runtime();
  const std::uint64_t call_id = calls_->next_id();
  // The first frame was also the last, so no request channel is kept.
  if (end_stream) call.requests.reset();
  auto state = std::make_shared<CallState>(
      calls_, call_id,
      CallSetup{call.connection_id, call.responses, call.cancelled, header, peer, attributes, forwarded, call.client,
                std::move(call.requests), call.clock, std::move(call.observation), call.permit});
  // Registered before the sink sees the event, because a handler may end the call during delivery.
  calls_->insert(state);

  const std::uint64_t deadline_ms =
      call.deadline ? deadline_unix_ms(*call.deadline, rt::now(), std::chrono::system_clock::now()) : 0;
  TAVRIC_TRACE(kForeignTarget, "foreign call delivered", {"call_id", call_id}, {"service", header->service},
               {"method", header->method}, {"service_idx", svc.service_idx()}, {"method_idx", call.method_idx},
               {"session_key", session_key}, {"peer", *peer});

  // The fields are positional, so their order must follow the struct. `call_id` is the table's
  // number and the last field is the caller's own: a first call sent with id 9 has 1 and 9.
  ForeignCall fc{std::move(*payload),
                 peer,
                 header,
                 attributes,
                 call_id,
                 session_key,
                 call.connection_id.value_or(0),
                 deadline_ms,
                 forwarded,
                 call.connection,
                 CallHandle(state),
                 pattern,
                 svc.service_idx(),
                 call.method_idx,
                 svc.epoch(),
                 flags,
                 header->call_id};
  Delivery d = sink_->deliver_for(CallStarted{std::move(fc)}, call.permit);
  if (d.outcome == DeliveryOutcome::Delivered) {
    // Armed only after delivery, so that even a deadline already passed yields `CallStarted`
    // before `CallCancelled`.
    arm(state, call, pattern, queue);
    return;
  }
  if (d.outcome == DeliveryOutcome::QuotaExhausted) {
    TAVRIC_ERROR(kForeignTarget, "admitted dispatch event quota exhausted", {"call_id", call_id});
  }
  // Dropping the handed-back event abandons the call: 13 "handler dropped call".
}

void Foreign::arm(const std::shared_ptr<CallState>& state, AdmittedCall& call, std::uint8_t pattern,
                  const deadline::DeadlineQueue& queue) {
  if (call.deadline) {
    // The queue holds a weak reference, so a pending deadline does not prolong a call that is
    // over.
    std::weak_ptr<CallState> weak = state;
    const rt::Instant at = *call.deadline;
    (void)state->while_open([&] {
      state->set_deadline(queue.register_at(at, [weak] {
        if (auto s = weak.lock()) s->expire();
      }));
    });
  }
  if (call.cancel) {
    // A cancel signal, when there is one, ends the call. Without it a streaming call is watched
    // for its response channel closing, and a call of pattern 0 gets no watcher.
    call.cancel->on_cancel(std::weak_ptr<reactor::CancelHook>(std::static_pointer_cast<reactor::CancelHook>(state)));
  } else if (pattern != 0) {
    (void)state->while_open([&] {
      if (auto handle = calls_->captured_runtime()) handle->spawn(watch_closed(state)).detach();
    });
  }
}

}  // namespace velid::rpc::foreign
