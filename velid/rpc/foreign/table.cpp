/*
 * Ends each foreign call at most once and keeps live calls findable by id. Finishing, abandonment,
 * deadline, peer cancellation and table-wide closing all meet in `end`, where the first caller
 * under the state's mutex takes the responder, observation, deadline guard and permit, and later
 * callers get false. The winner then works unlocked: it wakes the waiter, sends the trailer,
 * leaves the table and gives the sink its last event. The table holds states strongly and they
 * hold it weakly, so no ownership cycle forms.
 */
#include "velid/rpc/foreign/table.h"

#include <utility>

#include "platform/log/log.h"
#include "velid-transport-core/framing/framing.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::foreign {

namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace framing = velid_transport_core::framing;
namespace envelope = velid_transport_core::envelope;

namespace {

constexpr std::string_view kTableTarget = "velid::rpc::foreign";

// Takes both arguments by value, so the detached coroutine owns them after `send_trailer` has
// returned.
rt::Task<void> queue_trailer(ResponseSender responses, Bytes frame) {
  (void)co_await responses.send(reactor::ResponseItem::trailer(std::move(frame)));
}

// A status outranks the reason: an expired call carries both and reports its status code 4, while
// a peer cancellation has no status and falls through to 1.
std::int32_t outcome_code(const std::optional<CancelReason>& reason, const std::optional<RpcStatus>& status) {
  if (status) return static_cast<std::int32_t>(status->status_code());
  if (reason == CancelReason::Deadline) return 4;
  if (reason == CancelReason::InvalidRequest) return 3;
  return 1;
}

}  // namespace

CallState::CallState(std::weak_ptr<CallTable> table, std::uint64_t call_id, CallSetup setup)
    : table_(std::move(table)), call_id_(call_id), setup_(std::move(setup)) {
  // `end` stores to this flag without a null check, so it must exist from here on.
  if (!setup_.cancelled) setup_.cancelled = std::make_shared<std::atomic<bool>>(false);
  if (setup_.observation) observation_.emplace(std::move(*setup_.observation));
  // A moved-from optional still counts as engaged, hence the explicit reset.
  setup_.observation.reset();
  permit_ = std::move(setup_.permit);
  setup_.permit.reset();
}

bool CallState::has_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool CallState::end(std::optional<CancelReason> reason, std::optional<RpcStatus> status) {
  std::optional<PendingResponse> responder;
  std::optional<observe::CallObs> obs;
  std::optional<deadline::DeadlineGuard> guard;
  std::optional<DispatchPermit> permit;
  {
    std::lock_guard lock(mu_);
    // Decides races: if the deadline fires while the handler finishes, whoever locks second leaves
    // here without side effects.
    if (ended_) return false;
    ended_ = true;
    responder = std::exchange(responder_, std::nullopt);
    if (observation_) obs.emplace(std::move(*observation_));
    observation_.reset();
    guard = std::exchange(deadline_, std::nullopt);
    permit = std::exchange(permit_, std::nullopt);
  }
  // Dropped with `mu_` already released, so the guard's destructor never runs under this lock.
  guard.reset();
  if (reason) {
    setup_.cancelled->store(true, std::memory_order_release);
    if (obs)
      TAVRIC_DEBUG(kTableTarget, "foreign call cancelled", {"call_id", call_id_}, {"reason", to_string(*reason)});
  }
  if (obs && !obs->observed()) {
    const StreamHeader& h = *setup_.header;
    obs->finish(h.service, h.method, h.call_id, *setup_.peer, outcome_code(reason, status));
  }
  const bool had_responder = responder.has_value();
  if (responder) {
    responder->reserved.reset();  // unused capacity goes back to the sender
    // `ended_` is already set, so a woken waiter that asks `has_ended` sees true.
    if (responder->waiter) responder->waiter->notify_one();
  }
  if (status) send_trailer(*status);
  // Comes before the last event, so a sink reacting to that event no longer finds the call by id.
  // The caller of `end` needs its own reference to the state, since the table's is dropped here
  // and members are still read afterwards.
  remove();
  last_event(reason, had_responder, std::move(permit));
  return true;
}

void CallState::send_trailer(const RpcStatus& status) {
  // `stamped` may refer to this storage, so it must outlive the encoding.
  std::optional<RpcStatus> copy;
  const RpcStatus& stamped = hlc::stamp_status(status, setup_.hlc.get(), copy);
  auto frame = encode_status_frame(stamped);
  if (!frame) return;
  auto reserved = setup_.responses.try_reserve(frame->size());
  if (reserved) {
    (void)std::move(*reserved).send(reactor::ResponseItem::trailer(std::move(*frame)));
    return;
  }
  // Only a lack of room is worth waiting for; on other errors the trailer is given up. Since `end`
  // cannot suspend, the wait moves to a spawned task, which needs a runtime captured earlier
  // because this thread may have none.
  if (reserved.error() != reactor::ReserveError::no_room) return;
  auto table = table_.lock();
  if (!table) return;
  if (auto handle = table->captured_runtime()) {
    handle->spawn(queue_trailer(setup_.responses, std::move(*frame))).detach();
  }
}

// The events depend on both inputs. A deadline during a pending response gives `CallEnded`, then
// `CallCancelled`; without a pending response, just `CallCancelled`. A normal end gives
// `CallEnded` if a response was pending and otherwise no event.
void CallState::last_event(std::optional<CancelReason> reason, bool had_responder,
                           std::optional<DispatchPermit> permit) {
  if (!permit) return;
  if (!reason) {
    if (had_responder) deliver_admitted(CallEnded{call_id_}, std::move(*permit));
    return;  // without a responder the permit is simply dropped
  }
  if (had_responder) {
    if (auto table = table_.lock()) {
      // Lends the permit instead of moving it, because `CallCancelled` still has to carry it.
      Delivery d = table->sink()->deliver_for(CallEnded{call_id_}, *permit);
      if (d.outcome == DeliveryOutcome::QuotaExhausted) {
        TAVRIC_ERROR(kTableTarget, "admitted dispatch event quota exhausted", {"call_id", call_id_});
      }
    }
  }
  deliver_admitted(CallCancelled{call_id_, *reason}, std::move(*permit));
}

void CallState::expire() { (void)end(CancelReason::Deadline, RpcStatus::error(4, "deadline exceeded")); }

void CallState::abandon() {
  if (end(std::nullopt, RpcStatus::error(13, "handler dropped call"))) {
    TAVRIC_DEBUG(kTableTarget, "foreign call abandoned by its handler", {"call_id", call_id_});
  }
}

void CallState::cancelled() { (void)end(CancelReason::Peer, std::nullopt); }

void CallState::remove() {
  if (auto table = table_.lock()) table->remove(call_id_);
}

void CallState::deliver_admitted(DispatchEvent event, DispatchPermit permit) {
  auto table = table_.lock();
  if (!table) return;
  handle_final_delivery(table->sink()->deliver_admitted(std::move(event), std::move(permit)));
}

// The check and the store share one lock, so either `end` finds this responder or the caller gets
// false. On false the caller must not wait, as no notification will follow.
bool CallState::hold_responder(PendingResponse pending) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  responder_ = std::move(pending);
  return true;
}

// Empty when `end` took the responder first.
std::optional<PendingResponse> CallState::clear_responder() {
  std::lock_guard lock(mu_);
  return std::exchange(responder_, std::nullopt);
}

// The first caller gets the receiver, later ones nothing.
std::optional<rt::mpsc::Receiver<RequestFrame>> CallState::take_requests() {
  std::lock_guard lock(requests_mu_);
  return std::exchange(setup_.requests, std::nullopt);
}

std::optional<rt::Handle> CallTable::runtime() {
  std::lock_guard lock(runtime_mu_);
  // Retried on each call until one comes from a thread with a current runtime; that handle is then
  // kept.
  if (!runtime_) runtime_ = rt::Handle::try_current();
  return runtime_;
}

std::optional<rt::Handle> CallTable::captured_runtime() {
  std::lock_guard lock(runtime_mu_);
  return runtime_;
}

void CallTable::insert(const std::shared_ptr<CallState>& state) {
  Shard& s = shards_[shard_of(state->call_id())];
  std::lock_guard lock(s.mu);
  // Ids must be unique among live calls: a second insert under the same id replaces the first
  // state.
  s.calls[state->call_id()] = state;
}

void CallTable::remove(std::uint64_t call_id) {
  // Declared outside the lock's scope, so if this is the last reference the state is destroyed
  // after the shard is unlocked.
  std::shared_ptr<CallState> removed;
  Shard& s = shards_[shard_of(call_id)];
  {
    std::lock_guard lock(s.mu);
    auto it = s.calls.find(call_id);
    if (it == s.calls.end()) return;
    removed = std::move(it->second);
    s.calls.erase(it);
  }
}

std::shared_ptr<CallState> CallTable::find(std::uint64_t call_id) const {
  const Shard& s = shards_[shard_of(call_id)];
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(call_id);
  return it == s.calls.end() ? nullptr : it->second;
}

std::size_t CallTable::size() const {
  std::size_t n = 0;
  // Shards are locked one at a time, so under concurrent changes the sum is not a snapshot.
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.calls.size();
  }
  return n;
}

// Copies references out so that callers can end the calls after the locks are gone; `end` calls
// `remove`, which locks a shard and erases from the map walked here. An empty `connection_id`
// selects all calls.
std::vector<std::shared_ptr<CallState>> CallTable::collect(const std::optional<std::uint64_t>& connection_id) const {
  std::vector<std::shared_ptr<CallState>> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [id, state] : s.calls) {
      if (!connection_id || state->connection_id() == connection_id) out.push_back(state);
    }
  }
  return out;
}

std::size_t CallTable::end_all(const RpcStatus& status) {
  auto calls = collect(std::nullopt);
  for (const auto& state : calls) (void)state->end(std::nullopt, status);
  // Counts the calls collected, including any that another path ended in the meantime.
  return calls.size();
}

std::size_t CallTable::close_connection(std::uint64_t connection_id) {
  auto calls = collect(connection_id);
  for (const auto& state : calls) (void)state->end(CancelReason::Peer, std::nullopt);
  return calls.size();
}

std::expected<Bytes, std::string> encode_status_frame(const RpcStatus& status) { return server::trailer_frame(status); }

rt::Task<void> watch_closed(std::shared_ptr<CallState> state) {
  // The coroutine keeps the state alive until the response side closes. If the call ended before
  // that, `end` returns false and nothing more happens.
  co_await state->responses().closed();
  (void)state->end(CancelReason::Peer, std::nullopt);
}

}  // namespace velid::rpc::foreign
