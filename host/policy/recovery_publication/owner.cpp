/*
 * Ends recovery claims once their viewers have caught up or their time has run out, and tells
 * watchers when to look again. Owner operations that read or change the shared state hold a Guard
 * on the core's mutex; as it lets go, it recomputes the earliest deadline and sends it if it
 * differs from the last one sent. No timer runs here: claims expire only when an operation calls
 * settle with the current time. The helpers in `internal` take the state directly and count on
 * their caller holding the Guard.
 */
#include "host/policy/recovery_publication/owner.h"

#include <algorithm>
#include <limits>

#include "host/policy/recovery_publication/internal/state.h"
#include "host/policy/recovery_publication/selection.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/panic.h"

namespace tavric_host::recovery_publication {
namespace internal {
namespace {

constexpr std::string_view kTarget = "tavric_host::recovery_publication";

// What settle remembers of a finished claim. It is copied out because the claim itself is
// destroyed before the counters and the log are updated.
struct Serviced {
  Instant at;
  std::string_view kind;
  std::uint64_t serial;
  std::uint8_t outcome;
};

// The two modes differ only at the exact instant: with a deadline of 15 s and a clock at 15 s, an
// inclusive check is due and an exclusive one is not.
bool due(Instant at, Instant now, bool inclusive) { return inclusive ? now >= at : now > at; }

// The finish check of one claim; true when the claim is done.
bool finishes(Pending& claim, const std::map<std::uint64_t, ViewerFact>& viewers, Instant now, bool inclusive) {
  const auto dl = claim_deadline(claim);
  const Instant at = dl ? dl->at : claim.deadline;
  // Only reference episodes can be confirmed by viewer facts, and not while they are Submitted.
  // Every other claim ends here by running out of time.
  if (Episode* ep = claim.ep();
      ep && ep->kind == EpisodeKind::Reference &&
      (ep->phase == Phase::Claimed || ep->phase == Phase::Selected || ep->phase == Phase::Published)) {
    // Before publication the viewers normally only have to get past the hole. A published or
    // whole-frame recovery instead needs the recovery frame itself to be decoded.
    const auto target = (ep->phase == Phase::Published || ep->whole_frame) ? ep->recovery_fid : ep->request.hole_fid;
    // std::all_of is true for an empty range, so without the check on members an episode with none
    // would be confirmed at once.
    if (target && !ep->members.empty()) {
      const bool all = std::all_of(ep->members.begin(), ep->members.end(), [&](const auto& m) {
        const auto it = viewers.find(m.first);
        if (it == viewers.end()) return false;
        const ViewerFact& f = it->second;
        // A fact counts only for the same epoch and dgen the member was recorded with, so progress
        // from an earlier registration cannot confirm this episode. With a target of 44, viewers
        // at 45 and 46 pass, while one at 43 keeps the claim open.
        return f.active && f.epoch == m.second.first && f.dgen == m.second.second && f.decoded_fid &&
               *f.decoded_fid >= *target && f.decoded_at && *f.decoded_at <= at;
      });
      if (all) {
        ep->set_phase(Phase::Confirmed);
        return true;
      }
    }
  }
  // This comes after the confirmation check, so a claim whose members decoded in time ends as
  // Confirmed even when it is settled late.
  if (!due(at, now, inclusive)) return false;
  if (Episode* ep = claim.ep()) ep->set_phase(Phase::Failed);
  return true;
}

std::uint8_t outcome_of(const Pending& claim) { return claim.ep() ? static_cast<std::uint8_t>(claim.ep()->phase) : 5; }

}  // namespace

Core::Core(Clock c, std::shared_ptr<RecoveryRecorder> r)
    : tx(platform::runtime::watch::channel<std::optional<Deadline>>(std::nullopt).first),
      clock(std::move(c)),
      recorder(std::move(r)) {}

Guard::Guard(Core& core) : core_(core), lock_(core.mu) {}

Guard::~Guard() { release(); }

// Sends the deadline before unlocking, so watchers receive values in the order the state changed.
// A second call finds the lock no longer owned and does nothing, which lets a caller release early
// and leave the destructor to run as usual.
void Guard::release() {
  if (!lock_.owns_lock()) return;
  const auto next = next_deadline(core_.state);
  // An unchanged deadline wakes nobody.
  if (next != core_.published) {
    core_.published = next;
    core_.tx.send_replace(next);
  }
  lock_.unlock();
}

// When the sum cannot be represented the result is `at` unchanged, not the largest instant.
Instant add_saturating(Instant at, std::chrono::microseconds d) {
  const auto sum = platform::runtime::checked_add(at, d);
  return sum ? *sum : at;
}

std::uint64_t micros_between(Instant from, Instant to) {
  // Without this check a negative difference would turn into a huge unsigned number. The cast
  // below drops fractions, so 1,999 ns counts as 1 µs.
  if (to <= from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return static_cast<std::uint64_t>(us);
}

// Stores the phase each time but logs only when the pair of phase and kind differs from the last
// one logged. The line prints the other fields as they are now, so update them before calling
// this.
void Episode::set_phase(Phase next) {
  phase = next;
  const std::pair<Phase, EpisodeKind> now{phase, kind};
  if (logged == now) return;
  logged = now;
  // The frame and sequence numbers are widened to 64 bits so that -1 can mean "none" without
  // colliding with a real 32-bit value.
  TAVRIC_INFO(kTarget, "recovery episode", {"sid", sid}, {"episode", serial}, {"phase", phase_name(phase)},
              {"kind", kind_name(kind)}, {"recovery_fid", recovery_fid ? std::int64_t{*recovery_fid} : -1},
              {"wire_seq", wire_seq ? std::int64_t{*wire_seq} : -1});
}

void Episode::clear_submission() {
  first_submitted_wall_us.reset();
  first_submitted_at.reset();
  recovery_fid.reset();
}

// Discards are noted against one particular frame, so a different number starts with an empty set.
// An empty recovery_fid also counts as different: after clear_submission, setting even the same
// number again clears the set.
void Episode::set_recovery_fid(std::uint32_t fid) {
  if (recovery_fid != fid) discarded_by.clear();
  recovery_fid = fid;
}

// Resetting or erasing a claim is therefore enough to let go of its receipt. A caller that wants
// another retirement than Dropped must hand it over before destroying the claim.
Pending::~Pending() {
  if (receipt && receipt->valid()) retire_receipt(*receipt, Retirement{Retirement::Kind::Dropped, {}});
}

// Puts the claim back to waiting for a capture, so needs_capture reports true again. Serial and
// deadline stay, which means a retry gets no extra time. The submission is cleared first so that
// the logged phase change no longer shows the old frame number.
void Pending::rearm() {
  ordinary_ready = true;
  if (Episode* e = ep()) {
    e->clear_submission();
    e->set_phase(Phase::Claimed);
  }
}

void retire_receipt(const NativeReceipt& receipt, Retirement retirement) { receipt.retire_pending(retirement); }

// Picks the one time limit that applies in the claim's present phase. Every path returns a value,
// and settle relies on that when it dereferences the result unchecked.
std::optional<Deadline> claim_deadline(const Pending& claim) {
  const Episode* ep = claim.ep();
  if (ep == nullptr) return Deadline{"claim", claim.serial, claim.source, claim.deadline};
  if (ep->phase == Phase::Published && ep->kind == EpisodeKind::Reference) {
    return Deadline{"delivery", claim.serial, claim.source, ep->delivery_deadline.value_or(claim.deadline)};
  }
  // The shorter publication limit covers only a submitted frame that has no wire_seq yet; once it
  // has one, the claim's own deadline applies again.
  if (ep->phase != Phase::Submitted || ep->wire_seq)
    return Deadline{"claim", claim.serial, claim.source, claim.deadline};
  Instant at = claim.deadline;
  if (ep->first_submitted_at) {
    const auto plus = platform::runtime::checked_add(*ep->first_submitted_at, std::chrono::seconds(1));
    // The extra second never extends the claim. For a claim due at 15 s, a submission at 0.2 s
    // gives 1.2 s, while one at 14.5 s is capped at 15 s.
    at = std::min(claim.deadline, plus ? *plus : *ep->first_submitted_at);
  }
  return Deadline{"publication", claim.serial, claim.source, at};
}

std::optional<Deadline> pending_deadline(const State& st) {
  std::optional<Deadline> best;
  const auto fold = [&](const Pending& p) {
    const auto d = claim_deadline(p);
    // The strict comparison keeps the first of equal deadlines, so the current claim wins a tie
    // against a survivor.
    if (d && (!best || d->at < best->at)) best = d;
  };
  if (st.current) fold(*st.current);
  for (const auto& [serial, p] : st.pending) fold(p);
  return best;
}

// Adds the receipts kept in published_receipts, which have deadlines of their own besides those of
// the claims. This is the value Guard sends on the watch.
std::optional<Deadline> next_deadline(const State& st) {
  auto best = pending_deadline(st);
  for (const auto& [serial, receipt] : st.published_receipts) {
    const auto s = receipt.snapshot();
    if (s.output != NativeOutput::Published) continue;
    if (!best || s.claim_deadline < best->at) best = Deadline{"claim", s.serial, s.source, s.claim_deadline};
  }
  return best;
}

// Ends whatever is finished at `now`: the current claim, then the survivors, then the published
// receipts. Counters and log follow from the collected records.
void settle(State& st, Instant now, bool inclusive) {
  std::vector<Serviced> records;
  if (st.current) {
    Pending& claim = *st.current;
    // Read before finishes, which may change the phase and with it the answer. A publication limit
    // at 1.2 s would read as the claim's 15 s once the episode is Failed.
    const auto dl = claim_deadline(claim);
    if (finishes(claim, st.viewers, now, inclusive)) {
      // The cutoff is for claims whose time is up, not for those confirmed early. It has to
      // precede the reset below, whose destructor retires a still valid receipt as Dropped.
      if (due(dl->at, now, inclusive) && claim.receipt) {
        retire_receipt(*claim.receipt, Retirement{Retirement::Kind::Cutoff, claim.receipt->snapshot().claim_deadline});
      }
      records.push_back({dl->at, dl->kind, claim.serial, outcome_of(claim)});
      st.current.reset();
    }
  }
  for (auto it = st.pending.begin(); it != st.pending.end();) {
    const auto dl = claim_deadline(it->second);
    if (finishes(it->second, st.viewers, now, inclusive)) {
      records.push_back({dl->at, dl->kind, it->second.serial, outcome_of(it->second)});
      it = st.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = st.published_receipts.begin(); it != st.published_receipts.end();) {
    const bool keep = it->second.settle_published(now, inclusive);
    it = keep ? std::next(it) : st.published_receipts.erase(it);
  }
  for (const auto& r : records) {
    // Overwritten by each record, so when several claims finish together the last survivor is the
    // one remembered.
    st.last_serviced_serial = r.serial;
    st.last_serviced_outcome = r.outcome;
    // A claim confirmed ahead of its deadline updates the last outcome but is not counted as a
    // serviced deadline.
    if (r.at > now) continue;
    // The counter stops at its maximum instead of wrapping back to zero.
    if (st.serviced_count != std::numeric_limits<std::uint64_t>::max()) ++st.serviced_count;
    const std::uint64_t overdue = micros_between(r.at, now);
    st.max_overdue_us = std::max(st.max_overdue_us, overdue);
    TAVRIC_INFO(kTarget, "recovery owner deadline serviced", {"serial", r.serial}, {"kind", r.kind},
                {"overdue_us", overdue});
  }
}

// The serial picks the claim and the source must then match too, so a holder with an outdated
// source gets null. The pointer leads into the state and is good only while the lock is held and
// the claim stays in place.
Pending* find_claim(State& st, std::uint64_t serial, std::uint64_t source) {
  Pending* found = nullptr;
  if (st.current && st.current->serial == serial) {
    found = &*st.current;
  } else if (const auto it = st.pending.find(serial); it != st.pending.end()) {
    found = &it->second;
  }
  return found && found->source == source ? found : nullptr;
}

// A current claim without a reference episode is left standing, but the survivors are dropped in
// either case. Phases are set before the claims are destroyed so that each failure is logged.
void fail_reference(State& st, std::string_view why) {
  if (st.current && st.current->reference_episode()) {
    std::optional<Pending> taken = std::move(st.current);
    // A moved-from optional still holds an object, so only the reset makes `current` empty.
    st.current.reset();
    taken->ep()->set_phase(Phase::Failed);
    TAVRIC_INFO(kTarget, "recovery episode failed", {"why", why});
  }
  for (auto& [serial, p] : st.pending) {
    if (Episode* e = p.ep()) e->set_phase(Phase::Failed);
  }
  st.pending.clear();
}

// Re-arms a submitted full key once each member has either discarded it or gone away. One member
// that may still receive it is enough to leave the claim alone.
void reconcile_survivors(State& st) {
  if (!st.current) return;
  Pending& claim = *st.current;
  Episode* ep = claim.ep();
  if (ep == nullptr || ep->kind != EpisodeKind::Full || ep->phase != Phase::Submitted || ep->members.empty()) return;
  for (const auto& [viewer, member] : ep->members) {
    // The epoch is part of the key, so a discard reported under another epoch of the same viewer
    // does not count.
    const bool discarded = ep->discarded_by.contains({viewer, member.first});
    const auto f = st.viewers.find(viewer);
    const bool gone = f == st.viewers.end() || !f->second.active || f->second.epoch != member.first;
    if (!discarded && !gone) return;
  }
  // Nobody can still receive the submitted key.
  claim.rearm();
}

ClaimView view_of(const Pending& claim) {
  ClaimView v;
  v.serial = claim.serial;
  v.source = claim.source;
  v.ordinary_ready = claim.ordinary_ready;
  v.selected = claim.selected;
  v.reference = claim.reference;
  v.encoder = claim.encoder;
  if (const Episode* ep = claim.ep()) {
    v.kind = ep->kind;
    v.phase = ep->phase;
    v.recovery_fid = ep->recovery_fid;
    v.wire_seq = ep->wire_seq;
    v.delivery_deadline = ep->delivery_deadline;
  }
  return v;
}

}  // namespace internal

using internal::Guard;

// Deadlines use the steady clock, so adjusting the system time does not move them; wall time is a
// separate reading in microseconds.
Clock Clock::system() {
  return Clock{[] { return std::chrono::steady_clock::now(); }, [] { return media_core::frame::wallclock_us(); }};
}

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Claimed: return "Claimed";
    case Phase::Selected: return "Selected";
    case Phase::Submitted: return "Submitted";
    case Phase::Published: return "Published";
    case Phase::Confirmed: return "Confirmed";
    case Phase::Failed: return "Failed";
  }
  return "?";
}

std::string_view kind_name(EpisodeKind kind) noexcept { return kind == EpisodeKind::Full ? "Full" : "Reference"; }

std::string_view Decision::name() const noexcept {
  switch (kind) {
    case Kind::Reference: return "Reference";
    case Kind::Full: return "Full";
    case Kind::Coalesced: return "Coalesced";
    case Kind::Refused: return "Refused";
  }
  return "?";
}

// Each set bit of the mask marks the enumerator with that number, so renumbering KeyframeReason
// changes the answer. For value 7, 0x58F >> 7 is 11, which is odd and gives true; for 9 the shift
// gives 2 and false. The bound on v keeps the shift within the width of the mask.
bool structural(KeyframeReason reason) noexcept {
  const auto v = static_cast<unsigned>(reason);
  return v <= 10 && ((0x58Fu >> v) & 1u) != 0;
}

const char* kind_name(NativeFailureKind kind) noexcept {
  switch (kind) {
    case NativeFailureKind::CallbackError: return "callback_error";
    case NativeFailureKind::FrameDropped: return "frame_dropped";
    case NativeFailureKind::NullSample: return "null_sample";
    case NativeFailureKind::AuBuildFailed: return "au_build_failed";
    case NativeFailureKind::SubmitError: return "submit_error";
    case NativeFailureKind::SubmitDropped: return "submit_dropped";
    case NativeFailureKind::OutputLeaseRejected: return "output_lease_rejected";
    case NativeFailureKind::SourcePublicationRejected: return "source_publication_rejected";
    case NativeFailureKind::SourceChangedBeforeBroadcast: return "source_changed_before_broadcast";
    case NativeFailureKind::BroadcastRejected: return "broadcast_rejected";
    case NativeFailureKind::NonKeyOutput: return "non_key_output";
    case NativeFailureKind::UnclassifiedDrop: return "unclassified_drop";
    case NativeFailureKind::OutputNotEligible: return "output_not_eligible";
    case NativeFailureKind::NativeCustodyRefused: return "native_custody_refused";
  }
  return "?";
}

Owner Owner::make(std::shared_ptr<RecoveryRecorder> recorder) {
  return with_clock(Clock::system(), std::move(recorder));
}

Owner Owner::with_clock(Clock clock, std::shared_ptr<RecoveryRecorder> recorder) {
  return Owner(std::make_shared<internal::Core>(std::move(clock), std::move(recorder)));
}

Instant Owner::now() const { return core_->clock.now(); }

std::optional<Owner> WeakOwner::upgrade() const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return Owner(std::move(core));
}

// The returned deadline leaves out published receipts, although settle handles them too. A caller
// that sleeps on this value alone would miss theirs; wake_at and the watch include them.
std::optional<Deadline> Owner::service(Instant now) const {
  Guard g(*core_);
  internal::settle(g.st(), now, true);
  return internal::pending_deadline(g.st());
}

std::optional<Deadline> Owner::wake_at() const {
  Guard g(*core_);
  return internal::next_deadline(g.st());
}

std::optional<Deadline> Owner::next_deadline() const { return wake_at(); }

std::optional<Deadline> Owner::pending_deadline() const {
  Guard g(*core_);
  return internal::pending_deadline(g.st());
}

platform::runtime::watch::Receiver<std::optional<Deadline>> Owner::subscribe() const { return core_->tx.subscribe(); }

// Settles first, so asking can end an overdue claim. The check is exclusive: at the exact deadline
// the claim still asks for its capture.
bool Owner::needs_capture() const {
  Guard g(*core_);
  internal::settle(g.st(), g.now(), false);
  return g.st().current && g.st().current->ordinary_ready;
}

bool Owner::can_claim() const {
  Guard g(*core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, true);
  const auto& c = g.st().current;
  // A claim can outlast its own deadline while a published reference waits for a later delivery
  // deadline, so the time is compared here even after settling.
  return !c || now >= c->deadline || c->reference_episode();
}

bool Owner::can_claim_full() const {
  Guard g(*core_);
  const Instant now = g.now();
  internal::settle(g.st(), now, true);
  const auto& c = g.st().current;
  // Looks at the claim's `reference` flag, where can_claim asks for a reference episode.
  return !c || now >= c->deadline || c->reference;
}

// Does not settle, so an overdue episode still reads as open until another operation ends it.
bool Owner::reference_episode_open() const {
  Guard g(*core_);
  return g.st().current && g.st().current->reference_episode();
}

bool Owner::managed() const {
  Guard g(*core_);
  return !g.st().viewers.empty();
}

namespace {
// Viewer facts, published receipts and counters survive. The episodes go without a phase change,
// so none of them is logged as Failed.
void clear_claims(internal::State& st) {
  st.current.reset();
  st.last_published.reset();
  st.pending.clear();
}
}  // namespace

void Owner::invalidate() const {
  Guard g(*core_);
  clear_claims(g.st());
}

void Owner::withdraw_claim(std::uint64_t serial) const {
  Guard g(*core_);
  internal::State& st = g.st();
  if (st.current && st.current->serial == serial) st.current.reset();
  st.pending.erase(serial);
}

// The returned pointer is the lock: the mutex stays held until its last copy is gone, and only
// then is the new deadline sent. The core must outlive it.
std::shared_ptr<void> Owner::lock_for_invalidation() const {
  auto g = std::make_shared<Guard>(*core_);
  clear_claims(g->st());
  return g;
}

std::optional<std::pair<NativePendingDiagnostic, Token>> Owner::pending_native_diagnostic() const {
  Guard g(*core_);
  const auto& c = g.st().current;
  if (!c) return std::nullopt;
  NativePendingDiagnostic d{c->serial, c->source, c->deadline, c->selected, c->ordinary_ready, c->encoder, {}};
  if (c->receipt) d.receipt = c->receipt->snapshot();
  return std::pair{d, Token(*this, c->serial, c->source)};
}

// Copies everything under one lock, so the parts agree with each other. Nothing is settled, so a
// claim that is already due still shows up.
OwnerView Owner::view() const {
  Guard g(*core_);
  const auto& st = g.st();
  OwnerView v;
  if (st.current) v.current = internal::view_of(*st.current);
  for (const auto& [serial, p] : st.pending) v.survivors.emplace(serial, internal::view_of(p));
  if (st.last_published) {
    ClaimView c;
    c.source = st.last_published->source;
    c.serial = st.last_published->episode.serial;
    c.kind = st.last_published->episode.kind;
    c.phase = st.last_published->episode.phase;
    c.recovery_fid = st.last_published->episode.recovery_fid;
    c.wire_seq = st.last_published->episode.wire_seq;
    v.last_published = c;
  }
  v.reference_floor = st.reference_floor;
  v.encoder = st.encoder;
  v.source = st.source;
  v.awaiting_reference = st.awaiting_reference;
  v.has_reference_fact = st.reference.has_value();
  v.serviced_count = st.serviced_count;
  v.max_overdue_us = st.max_overdue_us;
  v.last_serviced_serial = st.last_serviced_serial;
  v.last_serviced_outcome = st.last_serviced_outcome;
  for (const auto& [key, f] : st.viewers)
    v.viewers.emplace(key, std::tuple{f.epoch, f.active, f.current, f.decoded_fid});
  return v;
}

}  // namespace tavric_host::recovery_publication
