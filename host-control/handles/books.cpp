/*
 * Keeps two ledgers of owed answers, one for replies and one for commit receipts, each behind its
 * own mutex, with a shared bounded list for answers nobody received. Minting stores a oneshot
 * sender in a numbered entry and returns the receiver; the first answer takes the sender and moves
 * the entry out of Pending, so later answers are turned away. Closing stops minting and settles
 * pending entries, but entries remain until retired. The reply book records an unclaimed answer
 * under its own lock, the receipt book only after letting its lock go.
 */
#include "host-control/handles/books.h"

#include <algorithm>
#include <limits>

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

namespace {

// Turns a failed lock into a fatal fault that carries the lock's name. Paths that must still work
// on a poisoned book call lock_recovered directly and do not come through here.
template <typename T>
typename platform::runtime::PoisonMutex<T>::Guard lock_book(platform::runtime::PoisonMutex<T>& mutex,
                                                            const char* name) {
  auto guard = mutex.lock();
  if (!guard) fault::fatal(name);
  return std::move(*guard);
}

// Merges several lambdas into one visitor. There is no catch-all, so a new variant alternative
// without its own lambda fails to compile instead of being summarised wrongly.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ReplySummary ReplySummary::of(const outcome::Reply& reply) {
  ReplySummary summary;
  // The index keeps alternatives apart that fill the same fields, such as StreamAck and
  // WorkspaceAck.
  summary.kind = reply.index();
  std::visit(Overloaded{
                 [&](const outcome::AdmissionAccepted&) { summary.ok = true; },
                 [&](const outcome::AdmissionRefused& refused) { summary.refusal = refused.refusal; },
                 [&](const outcome::StopFinished& stop) {
                   // A finished stop counts as ok even when streams remain; those are listed in
                   // sids.
                   summary.ok = true;
                   summary.sids = stop.remaining;
                 },
                 [&](const outcome::StreamAck& ack) {
                   summary.ok = ack.ok;
                   summary.reason = ack.reason;
                   summary.sids = ack.sids;
                 },
                 [&](const outcome::WorkspaceAck& ack) {
                   summary.ok = ack.ok;
                   summary.reason = ack.reason;
                   summary.sids = ack.sids;
                 },
             },
             reply);
  return summary;
}

// The visitors all return one byte, as std::visit needs a single result type. A decided intent
// passes its own code through, so committed gives 19, while a catalog answer gives 22 whether or
// not it has a snapshot.
std::uint8_t receipt_summary_of(const CommitAck& ack) {
  return std::visit(Overloaded{
                        [](const CatalogAnswer&) { return kCatalogDelivered; },
                        [](const DecidedIntent& decided) { return decided.outcome; },
                        [](const UncommittedAck&) { return kUncommittedSummary; },
                    },
                    ack);
}

// ---- unclaimed ------------------------------------------------------------------------

void UnclaimedReplies::append(UnclaimedOutcome outcome) {
  auto ring = lock_book(ring_, "unclaimed lock");
  // At the top of the counter the outcome is dropped and only the flag is set, so appended never
  // wraps to zero.
  if (ring->appended == std::numeric_limits<std::uint64_t>::max()) {
    ring->overflowed = true;
    return;
  }
  // Room is made before the push, so the ring never exceeds kCapacity. The 4097th append evicts
  // one record, and appended minus evicted stays equal to the number held.
  if (ring->records.size() == kCapacity) {
    ring->records.pop_front();
    ++ring->evicted;
  }
  ring->records.push_back(std::move(outcome));
  ++ring->appended;
}

UnclaimedReplies::Snapshot UnclaimedReplies::snapshot() {
  auto ring = lock_book(ring_, "unclaimed lock");
  // Copies the records and leaves the ring as it was, so reading does not use anything up.
  return Snapshot{{ring->records.begin(), ring->records.end()}, ring->appended, ring->evicted, ring->overflowed};
}

// ---- reply book -----------------------------------------------------------------------

ReplyBook::ReplyBook(std::shared_ptr<UnclaimedReplies> unclaimed, std::uint64_t next)
    : unclaimed_(std::move(unclaimed)) {
  state_.lock_recovered().guard->next = next;
}

ReplyBook::Guard ReplyBook::lock() { return lock_book(state_, "reply lock"); }

// The closed check, the numbering and the insertion share one lock. A mint racing with close
// therefore either lands first and is closed with the rest, or is refused.
std::expected<ReplyBook::Minted, MintRefusal> ReplyBook::mint_with(ReplyExpectation expectation, std::uint64_t value) {
  auto state = lock();
  if (state->closed) return std::unexpected(MintRefusal::Closed);
  // The maximum value is never handed out, so the increment cannot wrap and reuse a number: with
  // next at 2^64 - 2 one more mint succeeds, then Exhausted follows.
  if (state->next == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(MintRefusal::Exhausted);
  const std::uint64_t number = state->next++;
  auto [sender, receiver] = oneshot::channel<outcome::Reply>();
  state->entries.emplace(
      number, Entry{std::move(expectation), value, false, DeliveryPhase::Pending, std::nullopt, std::move(sender)});
  return Minted{ids::ReplyTarget{number}, std::move(receiver)};
}

// An unknown target is ignored. The mark only informs live(); release does not require it.
void ReplyBook::note_accepted(ids::ReplyTarget target) {
  auto state = lock();
  if (auto found = state->entries.find(target.value()); found != state->entries.end()) found->second.accepted = true;
}

ReplyBook::Release ReplyBook::release(ids::ReplyTarget target, outcome::Reply reply) {
  auto state = lock();
  auto found = state->entries.find(target.value());
  if (found == state->entries.end()) return Release::NoSuchTarget;
  Entry& entry = found->second;
  if (entry.phase != DeliveryPhase::Pending) return Release::AlreadyDecided;
  // Taken before the reply is moved into the send, after which it could no longer be read.
  ReplySummary summary = ReplySummary::of(reply);
  entry.phase = DeliveryPhase::Released;
  entry.summary = summary;
  // Moving from an optional leaves it engaged, so exchange is used to leave the entry truly
  // without a sender.
  auto sender = std::exchange(entry.sender, std::nullopt);
  const bool taken = sender && sender->send(std::move(reply)).has_value();
  // Runs with the reply lock held, which fixes the order reply lock, then unclaimed lock. The
  // result is Released even when nobody took the answer: it says the slot is decided, not that it
  // was received.
  if (!taken) unclaimed_->append(UnclaimedOutcome{target, entry.expectation, std::move(summary), false});
  return Release::Released;
}

std::optional<ReplyBook::Retired> ReplyBook::retire(ids::ReplyTarget target) {
  auto state = lock();
  auto found = state->entries.find(target.value());
  if (found == state->entries.end()) return std::nullopt;
  // Copied before the erase destroys the entry. The summary is present only if the entry was
  // released.
  Retired retired{found->second.phase, found->second.summary};
  state->entries.erase(found);  // a still-pending sender closes unanswered here
  return retired;
}

// The caller must hold the lock. Entries already decided keep their phase, so closing again
// changes nothing, and a later seal does not relabel what close settled.
void ReplyBook::close_pending(State& state, DeliveryPhase phase) {
  state.closed = true;
  for (auto& [number, entry] : state.entries) {
    if (entry.phase != DeliveryPhase::Pending) continue;
    entry.phase = phase;
    entry.sender.reset();  // the waiting route reports the reply closed
  }
}

// The temporary guard lives until the end of the full expression, so the lock covers the whole
// pass.
void ReplyBook::close() { close_pending(*lock(), DeliveryPhase::Closed); }

// Works on a poisoned book, where close would be fatal, and reports whether it was poisoned. The
// separate phase lets a later retire tell this ending from an ordinary close.
bool ReplyBook::seal_unexpected() {
  auto recovered = state_.lock_recovered();
  close_pending(*recovered.guard, DeliveryPhase::DecidedClosed);
  return recovered.was_poisoned;
}

// Stops minting but leaves pending entries and their senders alone, so sessions already waiting
// keep waiting until a close, a seal or a retire.
bool ReplyBook::flag_closed_recovered() {
  auto recovered = state_.lock_recovered();
  recovered.guard->closed = true;
  return recovered.was_poisoned;
}

// The map is ordered by number, so the result comes out in minting order without a sort.
std::vector<std::pair<LiveEntry, ReplyExpectation>> ReplyBook::live() {
  auto state = lock();
  std::vector<std::pair<LiveEntry, ReplyExpectation>> out;
  for (const auto& [number, entry] : state->entries) {
    out.emplace_back(LiveEntry{number, entry.accepted, entry.phase}, entry.expectation);
  }
  return out;
}

// ---- receipt book ---------------------------------------------------------------------

namespace {

// Built member by member: g++ 12 misreads the aggregate form as reading an
// uninitialised optional of the other expectation alternative.
UnclaimedOutcome unclaimed_receipt(ids::ReceiptTarget target, const ReceiptExpectation& expectation,
                                   std::uint8_t summary) {
  UnclaimedOutcome outcome;
  outcome.target.emplace<ids::ReceiptTarget>(target);
  outcome.expectation.emplace<ReceiptExpectation>(expectation);
  outcome.summary.emplace<std::uint8_t>(summary);
  return outcome;
}

// Only successes are tied to the kind of receipt: a committed intent does not fit a catalog
// receipt and a catalog answer does not fit a plain one, while a RateLimited refusal fits both.
bool fits(const ReceiptExpectation& expectation, const CommitAck& ack) {
  if (std::holds_alternative<CatalogAnswer>(ack)) return expectation.catalog;
  if (const auto* decided = std::get_if<DecidedIntent>(&ack); decided != nullptr && !decided->refusal()) {
    return !expectation.catalog;
  }
  return true;  // refusals and Uncommitted fit every receipt
}

}  // namespace

ReceiptBook::ReceiptBook(std::shared_ptr<UnclaimedReplies> unclaimed, std::uint64_t next)
    : unclaimed_(std::move(unclaimed)) {
  state_.lock_recovered().guard->next = next;
}

ReceiptBook::Guard ReceiptBook::lock() { return lock_book(state_, "receipt lock"); }

std::expected<ReceiptBook::Minted, MintRefusal> ReceiptBook::register_receipt(ReceiptExpectation expectation) {
  auto state = lock();
  if (state->closed) return std::unexpected(MintRefusal::Closed);
  if (state->next >= kNumberLimit) return std::unexpected(MintRefusal::Exhausted);
  // The first number, 0, becomes target 2^48. The last one allowed, kNumberLimit - 1, becomes 2^64
  // - 2, so the sum cannot wrap.
  const std::uint64_t target = state->next++ + kTargetOffset;
  auto [sender, receiver] = oneshot::channel<CommitAck>();
  state->entries.emplace(target, Entry{expectation, false, DeliveryPhase::Pending, 0, false, std::move(sender)});
  return Minted{ids::ReceiptTarget{target}, std::move(receiver)};
}

void ReceiptBook::note_accepted(ids::ReceiptTarget target) {
  auto state = lock();
  if (auto found = state->entries.find(target.value()); found != state->entries.end()) found->second.accepted = true;
}

// Returns a copy, which stays valid after the lock is gone and the entry is retired.
std::optional<ReceiptExpectation> ReceiptBook::expectation_of(ids::ReceiptTarget target) {
  auto state = lock();
  auto found = state->entries.find(target.value());
  if (found == state->entries.end()) return std::nullopt;
  return found->second.expectation;
}

ReceiptBook::Fire ReceiptBook::fire(ids::ReceiptTarget target, CommitAck ack) {
  // These locals carry what is needed out of the locked block, because the entry must not be
  // touched once the lock is released.
  std::optional<oneshot::Sender<CommitAck>> sender;
  ReceiptExpectation expectation;
  std::uint8_t summary = 0;
  {
    auto state = lock();
    auto found = state->entries.find(target.value());
    if (found == state->entries.end()) return Fire::NoSuchTarget;
    Entry& entry = found->second;
    if (entry.phase != DeliveryPhase::Pending) return Fire::AlreadyDecided;
    // Checked before anything changes, so an answer that does not fit leaves the slot pending and
    // a fitting one can still be fired.
    if (!fits(entry.expectation, ack)) return Fire::DoesNotFit;
    entry.phase = DeliveryPhase::Released;
    entry.summary = summary = receipt_summary_of(ack);
    entry.receiver_accepted = true;  // corrected below when the receiver is gone
    sender = std::exchange(entry.sender, std::nullopt);
    expectation = entry.expectation;
  }
  // Sent after the lock is released: waking the waiting session must not
  // hold up producers registering their receipts. Only the actor fires,
  // retires and closes, so the entry cannot change meanwhile.
  if (sender && sender->send(std::move(ack)).has_value()) return Fire::Fired;
  {
    // The entry is looked up again because a receipt registered meanwhile may have rehashed the
    // table and invalidated the old iterator.
    auto state = lock();
    if (auto found = state->entries.find(target.value()); found != state->entries.end()) {
      found->second.receiver_accepted = false;
    }
  }
  // Built from the copies made under the lock, since the ack itself has been moved into the send.
  unclaimed_->append(unclaimed_receipt(target, expectation, summary));
  return Fire::Fired;
}

std::optional<ReceiptBook::Retired> ReceiptBook::retire(ids::ReceiptTarget target) {
  auto state = lock();
  auto found = state->entries.find(target.value());
  if (found == state->entries.end()) return std::nullopt;
  const Entry& entry = found->second;
  Retired retired;
  switch (entry.phase) {
    case DeliveryPhase::Released:
      retired = {static_cast<std::uint8_t>(entry.receiver_accepted ? 1 : 0), entry.summary};
      break;
    // The summary is left out for every phase but Released, even though closing stores the
    // uncommitted code in the entry.
    case DeliveryPhase::Pending: retired = {2, std::nullopt}; break;
    case DeliveryPhase::Closed: retired = {4, std::nullopt}; break;
    case DeliveryPhase::DecidedClosed: retired = {5, std::nullopt}; break;
  }
  state->entries.erase(found);  // a still-pending sender closes unanswered here
  return retired;
}

// Unlike the reply book, which just drops its senders, this sends an explicit UncommittedAck to
// each waiting receiver. The caller must hold the lock.
std::vector<UnclaimedOutcome> ReceiptBook::close_pending(State& state, DeliveryPhase phase) {
  state.closed = true;
  std::vector<UnclaimedOutcome> unclaimed;
  for (auto& [target, entry] : state.entries) {
    if (entry.phase != DeliveryPhase::Pending) continue;
    entry.phase = phase;
    entry.summary = kUncommittedSummary;
    auto sender = std::exchange(entry.sender, std::nullopt);
    entry.receiver_accepted = sender && sender->send(UncommittedAck{}).has_value();
    if (!entry.receiver_accepted) {
      unclaimed.push_back(unclaimed_receipt(ids::ReceiptTarget{target}, entry.expectation, entry.summary));
    }
  }
  return unclaimed;
}

void ReceiptBook::close() {
  // The guard is a temporary that ends with this statement, so the appends below run without the
  // receipt lock.
  std::vector<UnclaimedOutcome> unclaimed = close_pending(*lock(), DeliveryPhase::Closed);
  for (auto& outcome : unclaimed) unclaimed_->append(std::move(outcome));
}

bool ReceiptBook::seal_unexpected() {
  std::vector<UnclaimedOutcome> unclaimed;
  bool poisoned = false;
  {
    // The braces end the recovered lock before the outcomes are recorded, as in close.
    auto recovered = state_.lock_recovered();
    poisoned = recovered.was_poisoned;
    unclaimed = close_pending(*recovered.guard, DeliveryPhase::DecidedClosed);
  }
  for (auto& outcome : unclaimed) unclaimed_->append(std::move(outcome));
  return poisoned;
}

bool ReceiptBook::flag_closed_recovered() {
  auto recovered = state_.lock_recovered();
  recovered.guard->closed = true;
  return recovered.was_poisoned;
}

std::vector<std::pair<LiveEntry, ReceiptExpectation>> ReceiptBook::live() {
  auto state = lock();
  std::vector<std::pair<LiveEntry, ReceiptExpectation>> out;
  for (const auto& [target, entry] : state->entries) {
    out.emplace_back(LiveEntry{target, entry.accepted, entry.phase}, entry.expectation);
  }
  // The hash map yields entries in no fixed order; sorting by target restores the order of
  // minting.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.target < b.first.target; });
  return out;
}

}  // namespace tavric_host_control::handles
