// The repair handle's requests: admission against the lane's budget, the
// checks before each chunk, the viewer's wire requests, the decision record
// and the dispatch guard that settles a request while the writer sends it.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "host/viewer_feedback/dc_repair/lane_handle.h"  // IWYU pragma: associated
#include "host/viewer_feedback/dc_repair/repair_request.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::dc_repair {
namespace {

constexpr std::string_view kRequestTarget = "tavric_host::dc_repair";
// How long after staging a unit may be repaired. The end is exclusive: 999 ms is in time, 1000 ms
// is Expired.
constexpr std::chrono::seconds kRepairWindow{1};
// Logged as the fid when a refused wire request matches neither a retained unit nor the delivered
// key.
constexpr std::uint32_t kUnknownFid = 0xFFFFFFFF;

// Compares against max - b, which can't overflow, and clamps at the maximum. A wrapped sum would
// make a huge cost look small.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Stops at zero, so charging more than was reserved can't wrap a reservation into a huge one.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

bool strictly_increasing(const std::vector<std::uint16_t>& indexes) {
  // Looks for a neighbouring pair where the first is not less than the second, so {4, 2} and {2,
  // 2} both fail. An empty list passes, which is why admission tests for that separately.
  return std::ranges::adjacent_find(indexes, std::greater_equal<>()) == indexes.end();
}

// `inner` lists only indexes `outer` lists; both strictly increasing.
bool covers(const std::vector<std::uint16_t>& outer, const std::vector<std::uint16_t>& inner) {
  // Needs both lists sorted. {1, 2, 4} covers {2, 4} but not {3}, and a list covers itself.
  return std::ranges::includes(outer, inner);
}

std::uint64_t chunks_cost(Version version, std::span<const std::uint8_t> unit,
                          const std::vector<std::uint16_t>& indexes) {
  std::uint64_t cost = 0;
  // An index with no chunk size adds nothing; admission has checked the range before it calls
  // this.
  for (std::uint16_t i : indexes) cost = add_sat(cost, chunk_bytes(version, unit, i).value_or(0));
  return cost;
}

std::string reason_text(std::optional<Refusal> refusal) {
  if (!refusal) return "None";
  return "Some(" + std::string(refusal_name(*refusal)) + ")";
}

}  // namespace

// ---- eligibility, under the state mutex ----

std::optional<Refusal> LaneHandle::eligible_locked(const Ticket& ticket, platform::runtime::Instant now,
                                                   const LedgerStatus& status) const {
  // The checks run in order of precedence and the first failure is the answer. The caller holds
  // the state mutex and has read the ledger status beforehand. No refusal means that the unit is
  // retained, which admit_locked and dispatch_chunk rely on when they look it up without a null
  // check.
  if (closed_) return Refusal::Closed;
  if (ticket.feedback_inc != identity_.feedback_inc || ticket.lane_inc != identity_.lane_inc ||
      ticket.sid != identity_.sid || ticket.epoch != identity_.epoch || ticket.source_gen != identity_.source_gen ||
      ticket.wire_generation != wire_generation_) {
    return Refusal::Owner;
  }
  // The ledger has moved to another revision, so the frames this handle tracks no longer count.
  // handed_superseding_key brings the two back in step.
  if (status.repair_revision != repair_revision_) return Refusal::WrittenOff;
  // Covers every frame up to the acknowledged one: with 42 acknowledged, 41 and 42 are refused. It
  // precedes the Missing checks, so an acknowledged frame that is no longer retained still reports
  // Acknowledged.
  if (status.acked_fid && ticket.fid <= *status.acked_fid) return Refusal::Acknowledged;
  if (!status.handed) return Refusal::Missing;
  const RetainedUnit* unit = units_.find(ticket);
  if (!unit) return Refusal::Missing;
  const auto deadline = platform::runtime::checked_add(unit->staged_at, kRepairWindow);
  if (!deadline || now >= *deadline) return Refusal::Expired;
  return std::nullopt;
}

RepairBooks LaneHandle::books() const {
  std::lock_guard lock(state_mutex_);
  return budget_.books(requests_.size());
}

// ---- the decision record ----

void LaneHandle::repair_decision(const Ticket& ticket, std::optional<Refusal> outcome,
                                 const std::vector<std::uint16_t>& indexes, std::string_view stage,
                                 std::optional<BudgetSnapshot> snapshot) {
  // Writes the decision to the log and, if it rules out repairing the delivered key, latches that
  // and tells the owner once. The callback is copied under the mutex and called after it is
  // released.
  std::function<void(const Ticket&, Refusal)> callback;
  {
    std::lock_guard lock(state_mutex_);
    // Admission passes the snapshot it decided on. Refusals made before the budget was looked at
    // arrive without one, so it is built here.
    if (!snapshot) {
      std::uint64_t cost = 0;
      if (stage == "admission") {
        if (const RetainedUnit* unit = units_.find(ticket); unit && unit->bytes) {
          const auto count = chunk_count(version_, *unit->bytes);
          if (count) {
            // A refused list may hold indexes beyond the unit, and those are left out of the
            // logged cost.
            for (std::uint16_t i : indexes)
              if (i < *count) cost = add_sat(cost, chunk_bytes(version_, *unit->bytes, i).value_or(0));
          }
        }
      }
      snapshot = budget_.snapshot(ticket, cost, requests_.size(), delivered_key_);
    }
    const std::string reason = reason_text(outcome);
    TAVRIC_INFO(kRequestTarget, "DC repair decision", {"sid", ticket.sid}, {"epoch", ticket.epoch},
                {"lane_inc", ticket.lane_inc}, {"source_gen", ticket.source_gen},
                {"wire_generation", ticket.wire_generation}, {"seq", ticket.seq}, {"fid", ticket.fid}, {"stage", stage},
                {"admitted", !outcome.has_value()}, {"reason", reason}, {"ordinary_bytes", snapshot->ordinary_bytes},
                {"debt", snapshot->debt}, {"reserved_bytes", snapshot->reserved_bytes}, {"cost", snapshot->cost},
                {"limit", snapshot->limit}, {"limiting", snapshot->limiting},
                {"key_allowance_bytes", snapshot->key_allowance_bytes});
    // These three refusals don't count against the key: the ticket belongs to another owner, the
    // viewer already has the frame, or the list itself was wrong.
    const bool latches = outcome && *outcome != Refusal::Owner && *outcome != Refusal::Acknowledged &&
                         *outcome != Refusal::InvalidIndexes;
    // Comparing with refused_key_ limits the callback to the first refusal of a given key ticket.
    if (latches && delivered_key_ && delivered_key_->ticket == ticket && refused_key_ != ticket) {
      refused_key_ = ticket;
      callback = key_refused_;
    }
  }
  if (callback) {
    callback(ticket, *outcome);
    notifier_.notify_one();
  }
}

// ---- admission ----

std::optional<ReceiptReceiver> LaneHandle::join_replay_locked(const Ticket& ticket,
                                                              const std::vector<std::uint16_t>& indexes) {
  // Looks for a replay that already includes all the chunks asked for, first the one being sent,
  // then those queued. Recovery gets the result, even if empty, and decides whether there is
  // something to share.
  std::optional<std::vector<std::uint16_t>> candidate;
  if (current_dispatch_ && current_dispatch_->first == ticket && covers(current_dispatch_->second, indexes)) {
    candidate = current_dispatch_->second;
  } else {
    const auto queued = std::ranges::find_if(
        requests_, [&](const Request& r) { return r.ticket == ticket && covers(r.indexes, indexes); });
    if (queued != requests_.end()) candidate = queued->indexes;
  }
  // The outage lock is taken while the state mutex is held, so code that holds the outage lock
  // must not go on to take the state mutex.
  const auto recovery = outage_.lock();
  return recovery->join_replay(ticket.seq, indexes, candidate);
}

std::optional<Refusal> LaneHandle::admit_locked(const Ticket& ticket, const std::vector<std::uint16_t>& indexes,
                                                const LedgerStatus& status, std::optional<ReceiptReceiver>& admitted,
                                                std::optional<BudgetSnapshot>& snapshot) {
  // Decides a request and, if it passes, reserves its cost and queues it in one locked step. On
  // success `admitted` holds the receiver; `snapshot` is filled only if the budget was consulted.
  if (auto refused = eligible_locked(ticket, now_(), status)) return refused;
  RetainedUnit* unit = units_.find(ticket);
  const std::optional<std::uint16_t> count = unit->bytes ? chunk_count(version_, *unit->bytes) : std::nullopt;
  // The size is checked first so a hostile list costs nothing to refuse.
  if (!count || indexes.empty() || indexes.size() > kMaxRequestIndexes || !strictly_increasing(indexes) ||
      indexes.back() >= *count) {
    return Refusal::InvalidIndexes;
  }
  // One repeated index is enough. If chunk 2 was asked for before, a request for {2, 3} can only
  // join a replay that covers both and is otherwise Attempted.
  const bool asked_before = std::ranges::any_of(
      indexes, [&](std::uint16_t i) { return std::ranges::find(unit->requested, i) != unit->requested.end(); });
  if (asked_before) {
    // Chunks are admitted once a unit; asked again, they can only share a
    // replay that covers them.
    admitted = join_replay_locked(ticket, indexes);
    if (!admitted) return Refusal::Attempted;
    return std::nullopt;
  }
  // The cap applies to all the chunks ever asked of this unit, not just to this list, so many
  // small requests can't get past it.
  if (unit->requested.size() + indexes.size() > kMaxRequestIndexes) return Refusal::InvalidIndexes;
  const std::uint64_t cost = chunks_cost(version_, *unit->bytes, indexes);
  // Taken before the reservation below, so the log shows the figures the decision was based on.
  snapshot = budget_.snapshot(ticket, cost, requests_.size(), delivered_key_);
  if (budget_.limit(ticket, cost, requests_.size(), delivered_key_)) {
    std::optional<std::uint32_t> hole_fid;
    {
      const auto recovery = outage_.lock();
      hole_fid = recovery->fid(ticket.wire_generation, ticket.seq);
    }
    // An empty lookup never equals the fid, so the plain Budget refusal also covers units with no
    // hole.
    return hole_fid == ticket.fid ? Refusal::AbandonedBudget : Refusal::Budget;
  }
  // Marking the indexes, reserving the bytes and queuing must happen together: a later request has
  // to see all three or none. settle_dispatch gives back what remains of the reservation.
  unit->requested.insert(unit->requested.end(), indexes.begin(), indexes.end());
  budget_.reserve(ticket.fid, cost);
  auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
  requests_.push_back(Request{.indexes = indexes, .ticket = ticket, .cost = cost, .reply = std::move(tx)});
  admitted.emplace(std::move(rx));
  return std::nullopt;
}

// Ties admission to its side effects: the ledger is read before the state mutex is taken, and the
// wake-up and the decision record come after it is released.
ReplayStart LaneHandle::request(const Ticket& ticket, const std::vector<std::uint16_t>& indexes) {
  std::optional<Refusal> outcome;
  std::optional<ReceiptReceiver> admitted;
  std::optional<BudgetSnapshot> snapshot;
  bool queued = false;
  if (const auto status = ledger_status(ticket.fid); !status) {
    outcome = Refusal::Closed;
  } else {
    std::lock_guard lock(state_mutex_);
    const std::size_t before = requests_.size();
    outcome = admit_locked(ticket, indexes, *status, admitted, snapshot);
    // A joined replay succeeds without adding to the queue, so a longer queue is the sign of new
    // work for the writer.
    queued = requests_.size() > before;
  }
  if (queued) notifier_.notify_one();
  repair_decision(ticket, outcome, indexes, "admission", snapshot);
  if (outcome) return *outcome;
  // An admission without refusal has always set the receiver, either a joined one or a new one.
  return std::move(*admitted);
}

std::optional<Refusal> LaneHandle::validate(const Ticket& ticket) {
  const auto refuse = [&](Refusal r) -> std::optional<Refusal> {
    repair_decision(ticket, r, {}, "validation", std::nullopt);
    return r;
  };
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) return refuse(Refusal::Closed);
    owner = admission_;
  }
  // Admission is the owner's code, so it runs outside the state lock.
  if (!owner || !owner()) return refuse(Refusal::Owner);
  const auto status = ledger_status(ticket.fid);
  if (!status) return refuse(Refusal::Closed);
  std::optional<Refusal> outcome;
  {
    std::lock_guard lock(state_mutex_);
    outcome = eligible_locked(ticket, now_(), *status);
    // Tested with a cost of zero because no new bytes are being asked for; this only finds out
    // whether the budget is already at its limit.
    if (!outcome && budget_.limit(ticket, 0, requests_.size(), delivered_key_)) outcome = Refusal::Budget;
  }
  if (outcome) return refuse(*outcome);
  return std::nullopt;
}

// ---- the viewer's wire requests ----

ReplayStart LaneHandle::wire_request(std::uint64_t generation, std::uint32_t seq, std::uint16_t count,
                                     const std::vector<std::uint16_t>& indexes) {
  // The refusals in the order they take precedence, or the unit's ticket.
  const auto check = [&]() -> std::expected<Ticket, Refusal> {
    // The lookup sits in a lambda so that its lock has ended before wire_refusal or request takes
    // the mutex.
    std::lock_guard lock(state_mutex_);
    if (closed_) return std::unexpected(Refusal::Closed);
    if (generation != wire_generation_) return std::unexpected(Refusal::Owner);
    // Chunk 0 of an L4R1 unit carries its header: never repaired alone.
    if (version_ == Version::L4R1 && std::ranges::find(indexes, std::uint16_t{0}) != indexes.end())
      return std::unexpected(Refusal::InvalidIndexes);
    const RetainedUnit* unit = units_.find_wire(generation, seq);
    if (!unit) return std::unexpected(Refusal::Missing);
    const auto c = unit->bytes ? chunk_count(version_, *unit->bytes) : std::nullopt;
    // A count that differs from the retained unit's means that the viewer's indexes refer to
    // another division into chunks.
    if (!c || *c != count) return std::unexpected(Refusal::InvalidIndexes);
    return unit->ticket;
  };
  const auto ticket = check();
  if (!ticket) {
    wire_refusal(generation, seq, ticket.error());
    return ticket.error();
  }
  // The mutex was released after the lookup, so request checks the ticket again from the start.
  return request(*ticket, indexes);
}

std::pair<std::uint16_t, ReplayStart> LaneHandle::wire_request_whole(std::uint64_t generation, std::uint32_t seq) {
  const auto check = [&]() -> std::expected<std::pair<Ticket, std::uint16_t>, Refusal> {
    std::lock_guard lock(state_mutex_);
    // A lane without whole-unit requests answers Owner even when it is closed, because this test
    // comes first.
    if (!whole_enabled_ || version_ != Version::L4R2) return std::unexpected(Refusal::Owner);
    if (closed_) return std::unexpected(Refusal::Closed);
    if (generation != wire_generation_) return std::unexpected(Refusal::Owner);
    const RetainedUnit* unit = units_.find_wire(generation, seq);
    if (!unit) return std::unexpected(Refusal::Missing);
    const auto c = unit->bytes ? chunk_count(Version::L4R2, *unit->bytes) : std::nullopt;
    if (!c) return std::unexpected(Refusal::InvalidIndexes);
    return std::pair{unit->ticket, *c};
  };
  const auto found = check();
  if (!found) {
    wire_refusal(generation, seq, found.error());
    return {0, found.error()};
  }
  const auto& [ticket, count] = *found;
  // Refused before the index list is built. This refusal still returns the real count, whereas
  // those from the lookup return 0.
  if (count > kMaxRequestIndexes) {
    wire_refusal(generation, seq, Refusal::InvalidIndexes);
    return {count, Refusal::InvalidIndexes};
  }
  std::vector<std::uint16_t> all(count);
  // Lists each chunk of the unit: a count of 3 gives {0, 1, 2}.
  for (std::uint16_t i = 0; i < count; ++i) all[i] = i;
  return {count, request(ticket, all)};
}

void LaneHandle::wire_refusal(std::uint64_t generation, std::uint32_t seq, Refusal refusal) {
  Ticket logged;
  {
    std::lock_guard lock(state_mutex_);
    // Finds the best ticket to log: the retained unit's, else the delivered key's, else one made
    // up from the lane's identity. Using the key's real ticket matters, since repair_decision can
    // then latch a Missing refusal against that key.
    if (const RetainedUnit* unit = units_.find_wire(generation, seq)) {
      logged = unit->ticket;
    } else if (delivered_key_ && delivered_key_->ticket.seq == seq &&
               delivered_key_->ticket.wire_generation == generation) {
      logged = delivered_key_->ticket;
    } else {
      logged = ticket_locked(seq, kUnknownFid);
      // Keeps the generation the viewer asked for, which may not be the lane's current one.
      logged.wire_generation = generation;
    }
  }
  repair_decision(logged, refusal, {}, "validation", std::nullopt);
}

// ---- dispatch ----

std::unique_ptr<DispatchGuard> LaneHandle::begin_dispatch() {
  // Takes the oldest request and returns a guard that owns it until it is settled, or null when
  // the queue is empty.
  std::optional<Request> request;
  {
    std::lock_guard lock(state_mutex_);
    if (requests_.empty()) return nullptr;
    request.emplace(std::move(requests_.front()));
    requests_.pop_front();
    // Set in the same locked step as the removal from the queue, so join_replay_locked always
    // finds the request in one place or the other.
    current_dispatch_.emplace(request->ticket, request->indexes);
  }
  // The guard shares ownership of the handle, so the handle outlives the send. The handle itself
  // must therefore be held by a shared_ptr.
  return std::make_unique<DispatchGuard>(shared_from_this(), std::move(*request));
}

std::expected<DispatchChunk, Refusal> LaneHandle::dispatch_chunk(const Ticket& ticket, std::uint16_t index,
                                                                 platform::runtime::Instant now) {
  // Eligibility is checked again for each chunk, so an acknowledgement or an expiry partway
  // through stops the rest of the replay. The ledger is read before the state mutex is taken.
  const auto status = ledger_status(ticket.fid);
  std::lock_guard lock(state_mutex_);
  if (!status) return std::unexpected(Refusal::Closed);
  if (auto refused = eligible_locked(ticket, now, *status)) return std::unexpected(*refused);
  const RetainedUnit* unit = units_.find(ticket);
  // The qualified name is needed because the local variable `chunk` hides the function inside its
  // own initializer.
  auto chunk = unit->bytes ? dc_repair::chunk(version_, ticket.seq, index, *unit->bytes) : std::nullopt;
  if (!chunk) {
    // Indexes were checked against the unit's chunk count when admitted and
    // retained units never change, so this is a broken invariant; ending the
    // request keeps the lane alive.
    TAVRIC_ERROR(kRequestTarget, "retained unit has validated geometry", {"seq", ticket.seq}, {"index", index});
    return std::unexpected(Refusal::InvalidIndexes);
  }
  return DispatchChunk{.bytes = std::move(*chunk), .staged_at = unit->staged_at};
}

void LaneHandle::settle_dispatch(Request request, std::optional<Refusal> outcome, const Receipt& receipt) {
  {
    std::lock_guard lock(state_mutex_);
    // The cost has been reduced by each charge, so this releases only the unused part: 30,000
    // reserved and 16,000 charged leaves 14,000.
    budget_.settle(request.ticket.fid, request.cost);
    current_dispatch_.reset();
  }
  // Only a refused or failed dispatch is recorded; a completed one gets no dispatch record.
  if (outcome) repair_decision(request.ticket, outcome, request.indexes, "dispatch", std::nullopt);
  {
    const auto recovery = outage_.lock();
    // Recovery is told before the reply is sent, so whoever wakes on the receipt finds the outage
    // already updated.
    recovery->replay_result(request.ticket.wire_generation, request.ticket.seq, request.indexes, receipt);
  }
  (void)request.reply.send(receipt);
}

// ---- the guard ----

DispatchGuard::DispatchGuard(std::shared_ptr<LaneHandle> handle, Request request)
    : handle_(std::move(handle)), ticket_(request.ticket), indexes_(request.indexes) {
  // The ticket and indexes were copied in the initializer list, which runs before this move
  // empties the request.
  request_.emplace(std::move(request));
}

// A guard dropped before it was finished counts as Cancelled, which also closes the lane. After an
// explicit finish this does nothing.
DispatchGuard::~DispatchGuard() { finish(Refusal::Cancelled); }

// Moves bytes from the request's reservation to the lane's charged traffic, both under the state
// mutex.
void DispatchGuard::charge(std::uint64_t bytes) {
  if (!request_) platform::runtime::panic("repair dispatch guard charged after it finished");
  std::lock_guard lock(handle_->state_mutex_);
  request_->cost = sub_sat(request_->cost, bytes);
  handle_->budget_.charge(request_->ticket.fid, bytes, handle_->now_);
}

void DispatchGuard::written(std::uint64_t bytes) {
  // Cleared first, because the write is now confirmed and finish must not charge it again as
  // outstanding.
  pending_ = 0;
  if (bytes != 0) charge(bytes);
  sent_ = add_sat(sent_, bytes);
}

void DispatchGuard::finish(std::optional<Refusal> outcome) {
  // Makes finish safe to repeat, so the destructor can call it unconditionally.
  if (!request_) return;
  if (pending_ != 0) {
    // A chunk whose write was still out is counted as sent.
    charge(pending_);
    unconfirmed_ = add_sat(unconfirmed_, pending_);
    pending_ = 0;
  }
  // These two outcomes end the whole lane, not just this request. Closing comes before settling,
  // so no request can be admitted in between.
  if (outcome == Refusal::Send || outcome == Refusal::Cancelled) handle_->close();
  Request request = std::move(*request_);
  // A moved-from optional still holds a value, so it has to be reset for the check at the top to
  // see that the guard is finished.
  request_.reset();
  handle_->settle_dispatch(std::move(request), outcome,
                           Receipt{.sent_bytes = sent_, .charged_unconfirmed_bytes = unconfirmed_, .outcome = outcome});
}

}  // namespace tavric_host::dc_repair
