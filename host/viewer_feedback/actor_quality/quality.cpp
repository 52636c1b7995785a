/*
 * Decides, for each session root, whether an allocation made from a quality decision may still be
 * used. `QualityHandle` reserves a root, attaches its `PolicyState` and passes reconcile requests
 * to it; requests that come before the attach wait in the shared `Book`. An accepted request or a
 * new lane table starts a new generation, and the claims and fences handed out check themselves
 * against the live state each time they are asked. `OwnedQuality` seals the book, which closes all
 * of it at once, while `PolicyRegistration` takes its own root out. Locks nest from the book's
 * mutex to the generation mutex to the one guarding the installed decision or the lanes.
 */
#include "host/viewer_feedback/actor_quality/quality.h"

#include <algorithm>
#include <limits>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "platform/runtime/panic.h"

namespace tavric_host::actor_quality {

namespace internal {

// A request held together with the means to answer it. Destroying it unsent is the negative
// answer: the waiter sees the reply close.
struct Pending {
  dispatch::QualityReconcileRequest request;
  dispatch::TaskCompleter<dispatch::QualityReconcileOutcome> completer;
};

// The book's entry for one root. It exists from `reserve` to the registration's release; `state`,
// `slot` and `allocation` are filled together by a successful `attach`, and `pending` is used only
// until then.
struct RootPolicy {
  std::optional<std::uint64_t> allocation;
  std::shared_ptr<AllocatorSlot> slot;  // kept to forget the key
  std::vector<Pending> pending;
  ids::SessionTaskLease lease;
  std::shared_ptr<PolicyState> state;
};

// Shared by the owner, the handles and the registrations. `mutex` guards the map and its entries.
// `open` is a flag shared by pointer, so that states and fences can read it without taking the
// mutex.
struct Book {
  std::mutex mutex;
  Flag open = std::make_shared<std::atomic<bool>>(true);
  Budget budget;
  std::map<ids::SessionId, RootPolicy> roots;
};

}  // namespace internal

namespace {

// A null fence counts as closed.
bool is_open(const std::shared_ptr<handles::SessionIngressFence>& fence) {
  return fence && fence->state() == handles::IngressState::Open;
}

// Records the receiver's current version as seen.
template <typename Rx>
Rx seen_now(const Rx& rx) {
  // The version is recorded in the copy, so marking it leaves the caller's receiver as it was.
  Rx copy = rx;
  copy.mark_unchanged();
  return copy;
}

// Nothing published since the recorded version and the channel still open.
template <typename Rx>
bool unmoved(const Rx& rx) {
  auto changed = rx.has_changed();
  // A closed channel comes back as an error and counts as moved, so a fence also ends when its
  // publisher goes away.
  return changed.has_value() && !*changed;
}

}  // namespace

std::expected<std::uint64_t, std::string> SessionAllocatorSlot::bind(
    std::shared_ptr<const ladder_alloc::PolicyState> policy) {
  auto bound = allocator_.attach_actor(std::move(policy));
  // A policy the allocator refuses gives back just the message. On success the allocator's id is
  // the key to pass to `forget` later.
  if (!bound) return std::unexpected(bound.error().message);
  return allocator_.id();
}

void SessionAllocatorSlot::forget(std::uint64_t key) { registry_.forget(key); }

std::uint32_t mbps_to_bps(std::uint64_t mbps) noexcept {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  // Tested before multiplying, so a huge input cannot overflow 64 bits. 4294 gives 4,294,000,000;
  // 4295 and above give the largest 32-bit value, 4,294,967,295.
  if (mbps > limit / 1000000) return static_cast<std::uint32_t>(limit);
  return static_cast<std::uint32_t>(std::min(mbps * 1000000, limit));
}

// ---- fences ---------------------------------------------------------------

AllocationFence::AllocationFence(Flag generation, Flag open, const Projections& now, ids::SessionId root)
    : generation_(std::move(generation)),
      open_(std::move(open)),
      seen_{seen_now(now.eligibility), seen_now(now.policy), seen_now(now.subscriptions), seen_now(now.role)},
      root_(root) {}

// Holds as long as nothing at all has been published on the four projections since the fence was
// made, even a value equal to the old one. It becomes false as well when the generation is rotated
// or the book is sealed.
bool AllocationFence::current() const {
  return generation_->load(std::memory_order_acquire) && open_->load(std::memory_order_acquire) &&
         unmoved(seen_.eligibility) && unmoved(seen_.policy) && unmoved(seen_.subscriptions) && unmoved(seen_.role);
}

bool AllocationFence::same_current_generation(const AllocationFence& other) const {
  // Compares the flags by address: each generation has its own flag object, so two fences share
  // one only if they were made in the same generation.
  return generation_ == other.generation_ && current() && other.current();
}

// Watches eligibility and role but neither policy, subscriptions nor the generation, so a new
// quality decision or lane table does not end it. The state is held weakly: the fence does not
// keep it alive.
AudioAllocationFence::AudioAllocationFence(std::weak_ptr<const PolicyState> state, Flag open,
                                           const EligibilityRx& eligibility, const RoleRx& role, ids::SessionId root)
    : state_(std::move(state)),
      open_(std::move(open)),
      eligibility_(seen_now(eligibility)),
      role_(seen_now(role)),
      root_(root) {}

bool AudioAllocationFence::current() const {
  auto state = state_.lock();
  return state && state->live() && open_->load(std::memory_order_acquire) && unmoved(eligibility_) && unmoved(role_);
}

bool AudioAllocationFence::same_current_root(const AudioAllocationFence& other) const {
  // A state that is gone gives null, and two null states must not count as the same root, hence
  // the test of `mine` first.
  auto mine = state_.lock();
  return mine && mine == other.state_.lock() && current() && other.current();
}

// ---- claims ----------------------------------------------------------------

bool AllocationClaim::current() const {
  // Compares the decision this claim was made from with the state as it is now. The root must be
  // live and open, both ingress fences must belong to this root and lease, the decision must still
  // be the installed one, and the published eligibility and policy must agree with it.
  const PolicyState& s = *state_;
  if (!s.live() || !s.open()) return false;
  const auto& fence = installed_->fence;
  if (!fence || fence->session() != s.root_ || fence->task() != s.lease_) return false;
  if (s.consumer_->session() != s.root_ || s.consumer_->task() != s.lease_) return false;
  if (!is_open(fence) || !is_open(s.consumer_)) return false;
  {
    std::lock_guard lock(s.installed_mutex_);
    // Compares by address, so a decision applied again with the same values still ends the older
    // claims.
    if (s.installed_ != installed_) return false;
  }
  // Copied out so that the eligibility borrow ends before the policy is borrowed.
  std::optional<ids::AuthorityEpoch> eligible_gen;
  {
    auto eligibility = s.projections_.eligibility.borrow();
    if (!eligibility->has_value()) return false;
    const auto& e = **eligibility;
    if (!e.eligible || e.session != s.root_ || e.authority_epoch != installed_->controller_gen) return false;
    eligible_gen = e.authority_epoch;
  }
  auto policy = s.projections_.policy.borrow();
  if (!policy->has_value()) return false;
  const auto& p = **policy;
  // The policy must carry the epoch found in the eligibility. A focus that is absent matches only
  // one that is absent too.
  return p.revision == installed_->revision && p.authority_epoch == *eligible_gen && p.focus == installed_->focus;
}

bool AllocationClaim::controller() const {
  // A stronger form of `current`: the role published now must also make this root the controller,
  // in the epoch the decision was installed with.
  if (!current()) return false;
  auto role = state_->projections_.role.borrow();
  if (!role->has_value()) return false;
  const auto& r = **role;
  return r.controller && r.session == state_->root_ && r.authority_epoch == installed_->controller_gen;
}

bool AllocationClaim::lane_admitted(std::uint32_t sid) const {
  auto it = lanes_.find(ids::StreamId{sid});
  // A lane without an admission is treated like an unknown one. The table is the claim's own copy,
  // but the admission is asked again on each call.
  if (it == lanes_.end() || !it->second.admission) return false;
  return handles::EgressApplyCheck(it->second.admission).admits(it->first, it->second.generation, it->second.epoch);
}

bool AllocationClaim::subscribed(std::uint32_t sid) const {
  auto subscriptions = state_->projections_.subscriptions.borrow();
  if (!subscriptions->has_value()) return false;
  const auto& sids = (*subscriptions)->sids;
  // Reads the subscription list as published now, not as it was when the claim was made.
  return std::find(sids.begin(), sids.end(), ids::StreamId{sid}) != sids.end();
}

bool AllocationClaim::admits(std::uint32_t sid) const { return current() && lane_admitted(sid) && subscribed(sid); }

bool AllocationClaim::admits_lane(std::uint32_t sid, std::uint32_t forwarder_epoch) const {
  if (!admits(sid)) return false;
  auto it = lanes_.find(ids::StreamId{sid});
  // The same stream under another forwarder epoch is refused, so a decision for an earlier
  // forwarder is not applied to its successor.
  return it != lanes_.end() && it->second.forwarder_epoch == forwarder_epoch;
}

// Leaves out `current`: a newer policy revision, a changed focus or another installed decision
// does not take a cap away. What it asks for is the controller role in the installed epoch, open
// fences, and a lane that is admitted and subscribed.
bool AllocationClaim::owns_cap(std::uint32_t sid) const {
  const PolicyState& s = *state_;
  if (!s.live() || !s.open()) return false;
  if (!is_open(s.consumer_) || !is_open(installed_->fence)) return false;
  {
    auto role = s.projections_.role.borrow();
    if (!role->has_value()) return false;
    const auto& r = **role;
    if (!r.controller || r.session != s.root_ || r.authority_epoch != installed_->controller_gen) return false;
  }
  return lane_admitted(sid) && subscribed(sid);
}

std::optional<std::uint32_t> AllocationClaim::focus() const {
  if (!installed_->focus) return std::nullopt;
  return installed_->focus->value();
}

std::optional<ladder_alloc::PolicyLane> AllocationClaim::lane(std::uint32_t sid) const {
  auto it = lanes_.find(ids::StreamId{sid});
  if (it == lanes_.end()) return std::nullopt;
  return ladder_alloc::PolicyLane{it->second.forwarder_epoch};
}

std::shared_ptr<const ladder_alloc::AudioAllocationFence> AllocationClaim::audio_fence() const {
  const PolicyState& s = *state_;
  // Made before eligibility is read, so its recorded versions are older than the value checked
  // below. Anything published in between shows up in the final `current`, and the result is null.
  auto fence = std::make_shared<const AudioAllocationFence>(state_, s.open_, s.projections_.eligibility,
                                                            s.projections_.role, s.root_);
  {
    auto eligibility = s.projections_.eligibility.borrow();
    if (!eligibility->has_value() || !(*eligibility)->eligible || (*eligibility)->session != s.root_) return nullptr;
  }
  if (!is_open(s.consumer_)) return nullptr;
  return fence->current() ? fence : nullptr;
}

// ---- policy state -----------------------------------------------------------

PolicyState::PolicyState(Flag open, std::shared_ptr<handles::SessionIngressFence> consumer, Projections projections,
                         std::shared_ptr<platform::runtime::Notify> wake, ids::SessionId root,
                         ids::SessionTaskLease lease)
    : open_(std::move(open)),
      consumer_(std::move(consumer)),
      projections_(std::move(projections)),
      wake_(std::move(wake)),
      root_(root),
      lease_(lease),
      generation_(std::make_shared<std::atomic<bool>>(true)) {}

// Ends the current generation around a change. Fences made earlier keep the old flag, which stays
// false for good. The new flag is put in place after the change, and `claim_state` takes the same
// mutex, so no claim pairs a new generation with old data.
template <typename F>
void PolicyState::rotate(F&& change) {
  std::lock_guard lock(generation_mutex_);
  generation_->store(false, std::memory_order_seq_cst);
  change();
  generation_ = std::make_shared<std::atomic<bool>>(true);
}

std::shared_ptr<const AllocationClaim> PolicyState::claim_state() const {
  // Held throughout, so the flag, the installed decision and the lanes all belong to one
  // generation.
  std::lock_guard lock(generation_mutex_);
  // Comes before the reads that follow, so a projection published while the claim is being put
  // together is caught by the last check.
  auto fence = std::make_shared<const AllocationFence>(generation_, open_, projections_, root_);
  std::shared_ptr<const Installed> installed;
  {
    // Released again before `claim->current()`, which locks the same mutex and would otherwise
    // deadlock.
    std::lock_guard installed_lock(installed_mutex_);
    installed = installed_;
  }
  // No decision has been installed yet, so there is nothing to claim.
  if (!installed) return nullptr;
  LaneTable lanes;
  {
    std::lock_guard lanes_lock(lanes_mutex_);
    lanes = lanes_;
  }
  auto claim =
      std::make_shared<const AllocationClaim>(shared_from_this(), std::move(installed), fence, std::move(lanes));
  if (!claim->current() || !fence->current()) return nullptr;
  return claim;
}

ladder_alloc::ClaimRef PolicyState::claim() const { return claim_state(); }

void PolicyState::install_lanes(LaneTable lanes) {
  rotate([&] {
    std::lock_guard lock(lanes_mutex_);
    lanes_ = std::move(lanes);
  });
  // Woken after the rotation has finished, so whoever wakes can claim the new generation straight
  // away. The wake handle may be null.
  if (wake_) wake_->notify_one();
}

LaneTable PolicyState::lanes() const {
  std::lock_guard lock(lanes_mutex_);
  return lanes_;
}

// Installs a decision if it comes from this root's own task and matches the policy published now;
// otherwise it returns false and changes nothing. A request for revision 4 that arrives when
// revision 5 is published is turned down as stale.
bool PolicyState::apply(const dispatch::QualityReconcileRequest& request, const dispatch::StopObservation& stop) {
  if (stop.is_stopped()) return false;
  const auto& fence = request.ingress;
  if (!fence) return false;
  if (request.session != root_) return false;
  if (fence->session() != consumer_->session() || fence->task() != consumer_->task() || fence->task() != lease_) {
    return false;
  }
  if (!is_open(fence) || !is_open(consumer_)) return false;
  {
    auto policy = projections_.policy.borrow();
    if (!policy->has_value()) return false;
    const auto& p = **policy;
    if (p.revision != request.revision || p.authority_epoch != request.authority_epoch || p.focus != request.focus) {
      return false;
    }
  }
  if (!live() || !open()) return false;
  auto installed =
      std::make_shared<const Installed>(Installed{request.focus, request.revision, request.authority_epoch, fence});
  rotate([&] {
    std::lock_guard lock(installed_mutex_);
    installed_ = std::move(installed);
  });
  if (wake_) wake_->notify_one();
  return true;
}

// Ends the state for good: `live_` fails its claims and the audio fences, and the lowered flag
// fails the allocation fences. Taking the mutex waits for a rotation under way, so the flag
// lowered is the newest one.
void PolicyState::retire() {
  live_.store(false, std::memory_order_seq_cst);
  std::lock_guard lock(generation_mutex_);
  generation_->store(false, std::memory_order_seq_cst);
}

namespace {

// Sends the reply when the decision was installed; otherwise the completer
// is dropped unanswered.
void apply_and_answer(PolicyState& state, internal::Pending pending,
                      bool (PolicyState::*apply)(const dispatch::QualityReconcileRequest&,
                                                 const dispatch::StopObservation&)) {
  // The stop observation comes from the completer itself, so a request whose waiter has asked it
  // to stop is not installed. `pending` is taken by value, so a refusal destroys the completer on
  // return.
  if ((state.*apply)(pending.request, pending.completer.stop())) {
    std::move(pending.completer)
        .send(dispatch::QualityReconcileOutcome{pending.request.revision, pending.request.authority_epoch});
  }
}

}  // namespace

// ---- registration -----------------------------------------------------------

PolicyRegistration& PolicyRegistration::operator=(PolicyRegistration&& other) noexcept {
  if (this != &other) {
    // Lets go of the root held so far before taking over the other one, which would otherwise stay
    // registered with nobody to remove it.
    release();
    book_ = std::move(other.book_);
    root_ = other.root_;
    lease_ = other.lease_;
  }
  return *this;
}

PolicyRegistration::~PolicyRegistration() { release(); }

void PolicyRegistration::release() {
  if (!book_) return;
  // Moving the pointer out makes a second call, such as the destructor's after an assignment, do
  // nothing.
  auto book = std::move(book_);
  // Declared outside the locked block, so the entry with its completers is destroyed after the
  // mutex is released.
  std::optional<internal::RootPolicy> removed;
  {
    std::lock_guard lock(book->mutex);
    auto it = book->roots.find(root_);
    // A different lease means that the root now belongs to another registration, whose entry must
    // stay.
    if (it == book->roots.end() || it->second.lease != lease_) return;
    removed = std::move(it->second);
    book->roots.erase(it);
    // Retired in the same locked step as the removal, so `reconcile`, which needs the same mutex,
    // cannot reach a state that is half taken down.
    if (removed->state) removed->state->retire();
  }
  if (removed->allocation && removed->slot) removed->slot->forget(*removed->allocation);
  // The pending completers drop here, unanswered.
}

// ---- handle and owner -------------------------------------------------------

PolicyRegistration QualityHandle::reserve(ids::SessionId root, ids::SessionTaskLease lease) const {
  // The returned registration owns the entry: dropping it removes the root. A sealed book or a
  // root that is already registered is a panic, whereas `attach` reports its failures as text.
  std::lock_guard lock(book_->mutex);
  if (!book_->open->load(std::memory_order_acquire)) platform::runtime::panic("quality owner sealed");
  if (book_->roots.contains(root)) platform::runtime::panic("one policy registration per root");
  internal::RootPolicy entry;
  entry.lease = lease;
  book_->roots.emplace(root, std::move(entry));
  return PolicyRegistration(book_, root, lease);
}

std::expected<std::shared_ptr<PolicyState>, std::string> QualityHandle::attach(
    ids::SessionId root, std::shared_ptr<handles::SessionIngressFence> consumer, Projections projections,
    std::shared_ptr<AllocatorSlot> slot, std::shared_ptr<platform::runtime::Notify> wake) const {
  std::lock_guard lock(book_->mutex);
  if (!book_->open->load(std::memory_order_acquire)) return std::unexpected(std::string("quality owner sealed"));
  auto it = book_->roots.find(root);
  if (it == book_->roots.end()) return std::unexpected(std::string("unregistered quality root"));
  auto& entry = it->second;
  // Also covers a second attach to the same root. The lease must be the one given to `reserve`.
  if (entry.state || !consumer || consumer->session() != root || consumer->task() != entry.lease) {
    return std::unexpected(std::string("quality consumer identity mismatch"));
  }
  // The state shares the book's own `open` flag, so one store in `seal` closes every attached
  // root.
  auto state = std::make_shared<PolicyState>(book_->open, std::move(consumer), std::move(projections), std::move(wake),
                                             root, entry.lease);
  if (!slot) return std::unexpected(std::string("allocator policy slot missing"));
  auto key = slot->bind(state);
  // The entry has not been touched at this point, so after a failed bind the root has no state and
  // its requests stay queued.
  if (!key) return std::unexpected(std::move(key.error()));
  entry.allocation = *key;
  entry.slot = std::move(slot);
  entry.state = state;
  auto pending = std::exchange(entry.pending, {});
  // Requests that came early are tried in the order of arrival. With revisions 1 and 2 queued and
  // 2 published, the first is dropped unanswered and the second is installed and answered.
  for (auto& request : pending) apply_and_answer(*state, std::move(request), &PolicyState::apply);
  return state;
}

Budget QualityHandle::budget() const {
  std::lock_guard lock(book_->mutex);
  return book_->budget;
}

// Gives back a handle at once in every case. The request is applied now if the root is attached,
// queued if it is only reserved, and dropped if the root is unknown or the book sealed.
dispatch::TaskHandle<dispatch::QualityReconcileOutcome> QualityHandle::reconcile(
    dispatch::QualityReconcileRequest request) {
  auto task = dispatch::EffectTask<dispatch::QualityReconcileOutcome>::make();
  std::lock_guard lock(book_->mutex);
  auto it = book_->roots.find(request.session);
  if (book_->open->load(std::memory_order_acquire) && it != book_->roots.end()) {
    internal::Pending pending{std::move(request), std::move(task.completer)};
    if (it->second.state) {
      apply_and_answer(*it->second.state, std::move(pending), &PolicyState::apply);
    } else {
      it->second.pending.push_back(std::move(pending));
    }
  }
  // Otherwise the completer drops here: the actor sees the reply close.
  return std::move(task.handle);
}

std::pair<OwnedQuality, QualityHandle> OwnedQuality::make(std::uint32_t base_bps, std::uint32_t chroma_bps) {
  auto book = std::make_shared<internal::Book>();
  book->budget = Budget{base_bps, chroma_bps};
  return {OwnedQuality(book), QualityHandle(book)};
}

OwnedQuality& OwnedQuality::operator=(OwnedQuality&& other) noexcept {
  if (this != &other) {
    // Closes the old book before letting go of it, so handles that still share it stop accepting
    // requests.
    if (book_) seal();
    book_ = std::move(other.book_);
  }
  return *this;
}

OwnedQuality::~OwnedQuality() {
  if (book_) seal();
}

void OwnedQuality::seal() {
  std::vector<internal::Pending> released;
  {
    std::lock_guard lock(book_->mutex);
    // Lowered under the mutex that `reconcile` holds while it tests the flag, so no request can
    // join a queue after the loop below has emptied it.
    book_->open->store(false, std::memory_order_seq_cst);
    for (auto& [root, entry] : book_->roots) {
      for (auto& pending : entry.pending) released.push_back(std::move(pending));
      // The entries themselves stay; each one goes when its registration is released, which is
      // what `drained` waits to see. Sealing twice does no harm, as the queues are then empty.
      entry.pending.clear();
    }
  }
  // Dropped outside the lock: each wakes the actor's waiter unanswered.
}

bool OwnedQuality::drained() const {
  std::lock_guard lock(book_->mutex);
  return book_->roots.empty();
}

}  // namespace tavric_host::actor_quality
