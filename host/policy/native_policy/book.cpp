/*
 * Keeps the list of native reservations and answers questions about them from their current state.
 * A reservation enters through `reserve` or `reserve_av1`, counts towards the primary once a pump
 * attaches, and drops out when its `SessionPolicy` ends it. Changes to pumps or the ended flag
 * follow one pattern: read the primary, change the atomic, read it again, bump the revision if the
 * codec moved, then refresh the capture targets. Book queries take `mutex_` and turn the weak list
 * into strong references, while the rate and protection split are recomputed from the shared cells
 * on demand.
 */
#include "host/policy/native_policy/book.h"

#include <algorithm>
#include <limits>

#include "host/media/game_mode/game_mode.h"
#include "host/policy/native_policy/switches.h"
#include "platform/log/log.h"

namespace tavric_host::native_policy {
namespace {

constexpr const char* kTarget = "tavric_host::native_policy";
constexpr std::uint64_t kPpm = 1'000'000;

std::optional<NativeCodec> codec_of(const std::optional<PrimaryCodec>& primary) {
  return primary ? std::optional(primary->codec) : std::nullopt;
}

// A compare-and-swap increment that refuses to hand out the counter's maximum.
std::optional<std::uint64_t> take_id(std::atomic<std::uint64_t>& counter) {
  // A failed exchange reloads `id`, so the maximum check must stay inside the loop. Stopping at
  // the maximum keeps the counter from wrapping and giving out an id twice.
  std::uint64_t id = counter.load();
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(id, id + 1));
  return id;
}

}  // namespace

// Only presence and HEVC versus not HEVC count. A move from H.264 to AV1 returns false, and so
// does a new payload rate, which the callers strip with `codec_of`.
bool revision_changes(const std::optional<NativeCodec>& before, const std::optional<NativeCodec>& after) noexcept {
  if (before.has_value() != after.has_value()) return true;
  if (!before) return false;
  return (*before == NativeCodec::Hevc) != (*after == NativeCodec::Hevc);
}

// The threshold depends on the present state, so the latch does not flap: an age of 120 ms leaves
// it on if it was on and off if it was off. `exchange` returns the old value, which limits the log
// to real changes.
void QueuePressure::observe(std::uint64_t oldest_ms) {
  const std::uint64_t threshold = active_.load(std::memory_order_acquire) ? 60 : 199;
  const bool now = oldest_ms > threshold;
  if (active_.exchange(now) != now) {
    TAVRIC_INFO(kTarget, "native capture queue pressure", {"active", now}, {"oldest_ms", oldest_ms});
  }
}

// ---- the policy ----

ReservedPolicy::ReservedPolicy(std::shared_ptr<Book> book, std::uint64_t reservation, NativeCodec codec, Cells cells)
    : book_(std::move(book)), reservation_(reservation), codec_(codec), cells_(std::move(cells)) {}

// Without a cell the rate reads as 0, which makes every budget derived from it 0 as well.
std::uint32_t ReservedPolicy::target_bps() const noexcept {
  return cells_.target_bps ? cells_.target_bps->load(std::memory_order_acquire) : 0;
}

// A missing cell means the full 1,000,000 ppm, so the payload is then not reduced.
std::uint32_t ReservedPolicy::share_ppm() const noexcept {
  return clamp_payload_share(cells_.payload_share_ppm ? cells_.payload_share_ppm->load(std::memory_order_acquire)
                                                      : static_cast<std::uint32_t>(kPpm));
}

bool ReservedPolicy::evidence() const noexcept {
  return cells_.evidence && cells_.evidence->load(std::memory_order_acquire);
}

// HEVC payloads shrink by the encoder share when it is below 1,000,000 ppm: 4,000,000 bps at
// 900,000 ppm gives 3,600,000. The result saturates at the 32-bit maximum instead of wrapping.
std::uint32_t ReservedPolicy::scaled_payload(std::uint64_t payload) const {
  if (codec_ == NativeCodec::Hevc) {
    const std::uint64_t share = hevc_encoder_share_ppm();
    if (share < kPpm) payload = payload * share / kPpm;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, std::numeric_limits<std::uint32_t>::max()));
}

// AV1 needs its audience claimed through `mark_av1_audience_claimed` before a pump may attach, and
// is refused in game mode. A refusal changes nothing, since the checks come before the pump count
// is raised.
std::expected<PumpPolicy, std::string> ReservedPolicy::attach() {
  if (ended()) return std::unexpected(std::string("native session already ended"));
  if (codec_ == NativeCodec::Av1) {
    if (!av1_claimed()) return std::unexpected(std::string("native AV1 has no sole Actor producer claim"));
    if (game_mode::on(book_->game())) return std::unexpected(std::string("fixed native AV1 is Desktop-only"));
  }
  // Must be read before the count goes up. The first pump can make this policy the primary, and
  // the comparison below would miss that if both reads came after it.
  const auto before = book_->primary();
  pumps_.fetch_add(1);
  book_->bump_if_changed(before, book_->primary());
  book_->refresh_targets();
  auto pressure = std::make_shared<QueuePressure>();
  {
    std::lock_guard lock(pressures_mutex_);
    // Latches of dropped pumps are swept out here, so repeated attaching does not grow the list
    // without bound.
    std::erase_if(pressures_, [](const std::weak_ptr<QueuePressure>& p) { return p.expired(); });
    pressures_.push_back(pressure);
  }
  return PumpPolicy(shared_from_this(), std::move(pressure));
}

void ReservedPolicy::detach(const std::shared_ptr<QueuePressure>& pressure) {
  // The pump's ingress may still share the latch after the pump is gone. Retiring it stops a
  // leftover active latch from counting as backlog.
  if (pressure) pressure->retired_.store(true, std::memory_order_release);
  const auto before = book_->primary();
  // `fetch_sub` returns the old count, so 1 means the last pump left. Forgetting the split then
  // makes the next allocation take a new key.
  if (pumps_.fetch_sub(1) == 1) {
    std::lock_guard lock(allocation_mutex_);
    last_allocation_.reset();
  }
  book_->bump_if_changed(before, book_->primary());
  book_->refresh_targets();
}

void ReservedPolicy::refresh_targets() const { book_->refresh_targets(); }

// Attached pumps may keep the object alive after this, but the flag takes it out of the primary at
// once. The earlier primary has to be read before the flag is set.
void ReservedPolicy::end() {
  const auto before = book_->primary();
  ended_.store(true, std::memory_order_release);
  book_->bump_if_changed(before, book_->primary());
  book_->refresh_targets();
}

// Computes the split and decides whether it continues the previous one. The call is not a pure
// read: it stores the result for the next comparison and may use up an allocation id.
std::optional<ProtectionAllocation> ReservedPolicy::allocation() {
  if (!protection_enabled() || ended() || codec_ == NativeCodec::Av1) return std::nullopt;
  if (game_mode::on(book_->game())) {
    std::lock_guard lock(allocation_mutex_);
    // Dropping the stored split means that the first one after game mode gets a new key.
    last_allocation_.reset();
    return std::nullopt;
  }
  const std::uint64_t rate = target_bps();
  // H.264 gives 1/8 of the rate to protection: 8,000,000 bps leaves 7,000,000 for payload at full
  // share. HEVC gives 4/19: of 19,000,000 bps, 4,000,000 is protection and 15,000,000 goes on to
  // the encoder share.
  const std::uint64_t protection = codec_ == NativeCodec::H264 ? rate / 8 : 4 * rate / 19;
  const std::uint32_t payload = scaled_payload((rate - protection) * share_ppm() / kPpm);
  std::lock_guard lock(allocation_mutex_);
  ProtectionAllocation next{.bps = payload,
                            .key = 0,
                            .word = reservation_,
                            .ceiling_bps = static_cast<std::uint32_t>(rate),
                            .amount = protection};
  // The key survives while rate and protection hold or grow, and any drop takes a new one. With
  // H.264, going from 8,000,000 to 9,000,000 bps keeps the key; falling to 7,200,000 next replaces
  // it, because the comparison is with the latest split and not the first.
  if (last_allocation_ && rate >= last_allocation_->ceiling_bps && protection >= last_allocation_->amount) {
    next.key = last_allocation_->key;
  } else if (const auto id = book_->next_allocation_id()) {
    next.key = *id;
  } else {
    return std::nullopt;
  }
  last_allocation_ = next;
  return next;
}

// Without a split the whole rate, times the payload share, is available. H.264 at 8,000,000 bps
// and full share yields 8,000,000 here, against 7,000,000 with protection on.
std::uint32_t ReservedPolicy::source_payload_budget_bps() {
  if (const auto allocated = allocation()) return allocated->bps;
  return scaled_payload(std::uint64_t{target_bps()} * share_ppm() / kPpm);
}

std::pair<std::uint64_t, std::uint32_t> ReservedPolicy::startup_hint() {
  return {reservation_, source_payload_budget_bps()};
}

// AV1 matches neither switch and so returns false. On success the reservation id serves as the
// non-zero mark that `protection_enabled` tests; ids start at 1.
bool ReservedPolicy::enable_protection() {
  bool requested = false;
  if (codec_ == NativeCodec::H264) requested = kH264FlexfecSwitch.get();
  if (codec_ == NativeCodec::Hevc) requested = kHevcFlexfecSwitch.get();
  if (!requested || game_mode::on(book_->game()) || ended()) return false;
  protection_.store(reservation_, std::memory_order_release);
  book_->refresh_targets();
  return true;
}

void ReservedPolicy::mark_startup_key_delivered() {
  const std::uint64_t keys = keys_delivered_.fetch_add(1) + 1;
  TAVRIC_INFO(kTarget, "native start-up key delivered", {"reservation", reservation_}, {"keys_delivered", keys},
              {"pumps", pumps()}, {"probe_resolved", probe_resolved()}, {"target_bps", target_bps()});
}

// `work_` belongs to the book's lock, not to one of the policy's own. Code that already holds that
// lock must read `work_` directly, as `std::mutex` is not recursive.
std::optional<native_source_work::Work> ReservedPolicy::work() const {
  std::lock_guard lock(book_->mutex_);
  return work_;
}

// One active latch is enough. Expired and retired latches are ignored, so only pumps still
// attached count.
bool ReservedPolicy::backlogged() {
  std::lock_guard lock(pressures_mutex_);
  return std::ranges::any_of(pressures_, [](const std::weak_ptr<QueuePressure>& weak) {
    const auto p = weak.lock();
    return p && !p->retired() && p->active();
  });
}

// The pump held so far is detached before the new one is taken over. The self check keeps an
// assignment to itself from detaching a live pump.
PumpPolicy& PumpPolicy::operator=(PumpPolicy&& other) noexcept {
  if (this != &other) {
    release();
    policy_ = std::move(other.policy_);
    pressure_ = std::move(other.pressure_);
  }
  return *this;
}

// Both members are emptied before `detach` runs, so a second release or a moved-from object does
// nothing. The temporary pointer keeps the policy alive until the call returns.
void PumpPolicy::release() noexcept {
  if (policy_) std::exchange(policy_, nullptr)->detach(std::exchange(pressure_, nullptr));
}

SessionPolicy& SessionPolicy::operator=(SessionPolicy&& other) noexcept {
  if (this != &other) {
    release();
    policy_ = std::move(other.policy_);
  }
  return *this;
}

// Nulling the pointer first ends the policy once per hold, and a moved-from `SessionPolicy` ends
// nothing.
void SessionPolicy::release() noexcept {
  if (policy_) std::exchange(policy_, nullptr)->end();
}

// ---- the book ----

std::shared_ptr<Book> Book::make(BookPorts ports) { return std::make_shared<Book>(std::move(ports)); }

// Strong references keep the policies alive while a caller loops over them. "Live" means not yet
// destroyed: ended policies are included, so callers test `ended()` where it matters.
Book::Live Book::live_locked() const {
  Live live;
  live.reserve(policies_.size());
  for (const auto& weak : policies_) {
    if (auto p = weak.lock()) live.push_back(std::move(p));
  }
  return live;
}

void Book::prune_locked() {
  std::erase_if(policies_, [](const std::weak_ptr<ReservedPolicy>& p) { return p.expired(); });
}

// Also finds ended policies that something still holds.
std::shared_ptr<ReservedPolicy> Book::find_locked(std::uint64_t reservation) const {
  for (const auto& weak : policies_) {
    if (auto p = weak.lock(); p && p->reservation() == reservation) return p;
  }
  return nullptr;
}

std::optional<std::uint64_t> Book::next_allocation_id() { return take_id(next_allocation_); }

void Book::bump_if_changed(const std::optional<PrimaryCodec>& before, const std::optional<PrimaryCodec>& after) {
  if (revision_changes(codec_of(before), codec_of(after))) revision_.fetch_add(1);
}

// Call this without `mutex_` held: a capture view that asks the book for its primary in return
// would otherwise block on it. Without a capture view it does nothing.
void Book::refresh_targets() {
  if (ports_.capture) ports_.capture->refresh_primary_native_targets();
}

// The list gets only a weak reference; the returned `SessionPolicy` is the owner. Appending under
// the lock, right after taking the id, keeps the list in reservation order.
std::expected<SessionPolicy, ReserveError> Book::make_locked(NativeCodec codec, Cells cells) {
  const auto id = take_id(next_reservation_);
  if (!id) return std::unexpected(ReserveError{ReserveError::Kind::Exhausted});
  auto policy = std::make_shared<ReservedPolicy>(shared_from_this(), *id, codec, std::move(cells));
  policies_.push_back(policy);
  return SessionPolicy(std::move(policy));
}

std::expected<SessionPolicy, ReserveError> Book::reserve(bool accept_hevc, bool accept_h264, Cells cells) {
  bool prefer_hevc = false;
  if (accept_hevc) {
    CaptureView* capture = ports_.capture.get();
    // HEVC is preferred when there is no capture view or no published ceiling; with a ceiling, the
    // ladder of chain 0 has to accept it. This is asked before the lock is taken.
    prefer_hevc = capture == nullptr || !capture->native_primary_ceiling() || capture->hevc_ok(0);
  }
  std::lock_guard lock(mutex_);
  prune_locked();
  std::optional<NativeCodec> chosen;
  const auto live = live_locked();
  const auto first = std::ranges::find_if(live, [](const auto& p) { return !p->ended(); });
  if (first != live.end()) {
    // Only the first live session decides: every native viewer shares one encode.
    const NativeCodec held = (*first)->codec();
    // A held AV1 codec matches neither line, so the request ends in a codec conflict. Joining a
    // held HEVC session needs only the viewer's consent, not `prefer_hevc`.
    if (held == NativeCodec::H264 && accept_h264) chosen = NativeCodec::H264;
    if (held == NativeCodec::Hevc && accept_hevc) chosen = NativeCodec::Hevc;
  } else if (prefer_hevc) {
    chosen = NativeCodec::Hevc;
  } else if (accept_h264) {
    chosen = NativeCodec::H264;
  }
  if (!chosen) return std::unexpected(ReserveError{ReserveError::Kind::CodecConflict});
  return make_locked(*chosen, std::move(cells));
}

std::expected<SessionPolicy, ReserveError> Book::reserve_av1(Cells cells) {
  const std::uint8_t active = ports_.capture ? ports_.capture->active_codec() : 0;
  std::lock_guard lock(mutex_);
  prune_locked();
  // Stricter than `reserve`: even an ended policy blocks AV1 while a pump or another holder keeps
  // it alive.
  if (!policies_.empty()) return std::unexpected(ReserveError{ReserveError::Kind::CodecConflict});
  // After an earlier AV1 claim the capture may still be running AV1 although its policy is gone. A
  // new reservation waits until that has stopped.
  if (av1_residue() && active == kActiveCodecAv1)
    return std::unexpected(ReserveError{ReserveError::Kind::CodecConflict});
  return make_locked(NativeCodec::Av1, std::move(cells));
}

// The codec comes from the oldest attached policy and the payload is the smallest of all, since
// they share one encode: budgets of 6,000,000 and 4,000,000 bps give 4,000,000. Reservations
// without a pump do not count.
std::optional<PrimaryCodec> Book::primary_locked() const {
  std::optional<PrimaryCodec> out;
  for (const auto& p : live_locked()) {
    if (p->ended() || p->pumps() == 0) continue;
    const std::uint32_t payload = p->source_payload_budget_bps();
    if (!out) {
      out = PrimaryCodec{p->codec(), payload};
    } else {
      out->payload_bps = std::min(out->payload_bps, payload);
    }
  }
  return out;
}

std::optional<PrimaryCodec> Book::primary() {
  std::lock_guard lock(mutex_);
  return primary_locked();
}

std::optional<NativeCodec> Book::primary_codec() { return codec_of(primary()); }

std::optional<std::pair<NativeCodec, std::uint32_t>> Book::primary_target() {
  const auto p = primary();
  if (!p) return std::nullopt;
  return std::pair(p->codec, p->payload_bps);
}

// `closed` and `pump_count` take in ended policies that are still held, while `present` does not.
PrimaryDiag Book::primary_diag() {
  std::lock_guard lock(mutex_);
  PrimaryDiag diag;
  for (const auto& p : live_locked()) {
    diag.present = diag.present || (!p->ended() && p->pumps() > 0);
    diag.closed = diag.closed || p->ended();
    diag.pump_count += p->pumps();
  }
  return diag;
}

bool Book::startup_is_av1(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  return p && !p->ended() && p->codec() == NativeCodec::Av1;
}

// Unlike `startup_is_av1`, this stays true after the session has ended, for as long as the policy
// object exists.
bool Book::av1_reservation_exists(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  return p && p->codec() == NativeCodec::Av1;
}

// A claimed policy counts even after it has ended. Once none is left, the residue flag keeps the
// exclusion up until the capture reports another codec, and the query that sees this clears the
// flag.
bool Book::av1_exclusion_active() {
  const std::uint8_t active = ports_.capture ? ports_.capture->active_codec() : 0;
  std::lock_guard lock(mutex_);
  for (const auto& p : live_locked()) {
    if (p->codec() == NativeCodec::Av1 && p->av1_claimed()) return true;
  }
  if (!av1_residue()) return false;
  if (active != kActiveCodecAv1) {
    av1_residue_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

std::optional<std::uint64_t> Book::attached_claimed_av1_reservation() {
  std::lock_guard lock(mutex_);
  for (const auto& p : live_locked()) {
    if (!p->ended() && p->codec() == NativeCodec::Av1 && p->pumps() > 0 && p->av1_claimed() && p->av1_bound()) {
      return p->reservation();
    }
  }
  return std::nullopt;
}

std::optional<StartupReservation> Book::startup_reservation(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  if (!p || p->ended()) return std::nullopt;
  return StartupReservation{.budget_bps = p->source_payload_budget_bps(), .attached = p->pumps() > 0};
}

// Each attached pump needs a start-up key: two pumps with one key delivered still hold, and so
// does an unresolved probe.
bool Book::primary_native_startup_hold() {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(live_locked(), [](const auto& p) {
    const std::uint64_t pumps = p->pumps();
    return !p->ended() && pumps > 0 && (p->keys_delivered() < pumps || !p->probe_resolved());
  });
}

// Three answers: none with no attached session, false when no attached session has evidence, true
// when at least one has.
std::optional<bool> Book::primary_has_evidence() {
  std::lock_guard lock(mutex_);
  std::optional<bool> out;
  for (const auto& p : live_locked()) {
    if (p->ended() || p->pumps() == 0) continue;
    out = out.value_or(false) || p->evidence();
  }
  return out;
}

bool Book::primary_backlogged() {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(live_locked(),
                             [](const auto& p) { return !p->ended() && p->pumps() > 0 && p->backlogged(); });
}

std::vector<native_source_work::Work> Book::primary_source_work() {
  std::lock_guard lock(mutex_);
  std::vector<native_source_work::Work> out;
  for (const auto& p : live_locked()) {
    if (!p->ended() && p->pumps() > 0 && p->work_) out.push_back(*p->work_);
  }
  return out;
}

std::vector<std::pair<native_source_work::Work, std::uint64_t>> Book::primary_source_caps(
    std::uint32_t payload_cap_bps) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<native_source_work::Work, std::uint64_t>> out;
  for (const auto& p : live_locked()) {
    if (p->ended() || p->pumps() == 0 || !p->work_) continue;
    const std::uint64_t share = p->share_ppm();
    // Turns a payload cap into a whole-session rate, rounding up: 3,000,000 bps at a share of
    // 750,000 ppm becomes 4,000,000, then limited to the session's target. The lower clamp on the
    // share rules out a division by zero.
    const std::uint64_t wire = (std::uint64_t{payload_cap_bps} * kPpm + share - 1) / share;
    out.emplace_back(*p->work_, std::min<std::uint64_t>(wire, p->target_bps()));
  }
  return out;
}

// Checks a split handed out earlier against a fresh one. If the rate has dropped since,
// `allocation()` issues a new key and the old split is refused; a rise keeps the key and passes.
// Ended policies fail because they yield no split.
bool Book::allocation_accepts_applied(const ProtectionAllocation& allocation, std::uint32_t applied_bps) {
  if (applied_bps == 0 || applied_bps > allocation.bps) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(live_locked(), [&](const auto& p) {
    if (p->pumps() == 0) return false;
    const auto now = p->allocation();
    return now && now->word == allocation.word && now->key == allocation.key &&
           now->ceiling_bps >= allocation.ceiling_bps && now->amount >= allocation.amount;
  });
}

std::vector<ProtectionAllocation> Book::applied_protection_allocations(std::uint32_t applied_bps) {
  std::vector<ProtectionAllocation> out;
  if (applied_bps == 0) return out;
  std::lock_guard lock(mutex_);
  for (const auto& p : live_locked()) {
    if (p->pumps() == 0) continue;
    // A split qualifies only if its payload covers the applied rate: at 5,000,000 bps applied, one
    // of 6,000,000 is listed and one of 4,000,000 is not.
    if (const auto now = p->allocation(); now && now->bps >= applied_bps) out.push_back(*now);
  }
  return out;
}

bool Book::mark_av1_audience_claimed(std::uint64_t reservation) {
  if (game_mode::on(game())) return false;
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  if (!p || p->codec() != NativeCodec::Av1 || p->ended()) return false;
  p->av1_claimed_.store(true, std::memory_order_release);
  // Set on the book as well, because this mark has to outlast the policy until the capture leaves
  // AV1.
  av1_residue_.store(true, std::memory_order_release);
  return true;
}

// The claim has to come first; binding an unclaimed reservation returns false.
bool Book::bind_av1_exclusive_audience(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  if (!p || p->codec() != NativeCodec::Av1 || p->ended() || !p->av1_claimed()) return false;
  p->av1_bound_.store(true, std::memory_order_release);
  return true;
}

// Does not test `ended()`, so a session can still be unbound after its end. The claim stays in
// place.
void Book::unbind_av1_exclusive_audience(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  if (const auto p = find_locked(reservation); p && p->codec() == NativeCodec::Av1) {
    p->av1_bound_.store(false, std::memory_order_release);
  }
}

// False means `step` did not run. `step` must not call book methods that take `mutex_`, or it
// deadlocks.
bool Book::run_with_exclusive_av1_publication(std::uint64_t reservation, const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  const auto p = find_locked(reservation);
  if (!p || p->codec() != NativeCodec::Av1 || p->ended() || p->pumps() == 0 || !p->av1_claimed() || !p->av1_bound()) {
    return false;
  }
  // Under the book's lock: no reservation can slip in during a publication.
  step();
  return true;
}

std::uint64_t Book::elect_native_owner(std::uint64_t newcomer) {
  std::vector<std::pair<std::uint64_t, native_source_work::Work>> retired;
  {
    std::lock_guard lock(mutex_);
    // Erasing first keeps an id from appearing twice and moves a re-elected one to the end, the
    // place `register_native_owner` checks.
    std::erase(owners_, newcomer);
    owners_.push_back(newcomer);
    for (const auto& p : live_locked()) {
      if (p->ended() || p->reservation() == newcomer || !p->work_ || p->work_->close_reason()) continue;
      retired.emplace_back(p->reservation(), *p->work_);
    }
  }
  // The works are closed from a copied list after the lock is released, so whatever closing
  // triggers does not run under `mutex_`.
  for (const auto& [older, work] : retired) {
    // The newest native session wins; the viewer of the older one loses its picture.
    TAVRIC_WARN(kTarget, "retiring selected native source work", {"newcomer", newcomer}, {"superseded", older},
                {"reason", "superseded"});
    work.close_because("superseded");
  }
  return retired.size();
}

OwnerRegistration Book::register_native_owner(const std::shared_ptr<ReservedPolicy>& policy,
                                              native_source_work::Work work) {
  std::lock_guard lock(mutex_);
  // Covers a session that was outrun before it installed its work: the election had nothing to
  // close for it, so it is turned away here.
  if (native_single_session_on() && (owners_.empty() || owners_.back() != policy->reservation())) {
    return OwnerRegistration::Superseded;
  }
  if (policy->work_) return OwnerRegistration::WorkInstalled;
  policy->work_ = std::move(work);
  return OwnerRegistration::Registered;
}

// If the newest candidate withdraws, the one before it is last again: with owners 3 and 5,
// removing 5 lets 3 register, provided it has no work installed yet.
void Book::withdraw_native_candidate(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  std::erase(owners_, reservation);
}

// Counts sessions with installed work, not entries in `owners_`; candidates that never registered
// are left out.
std::uint64_t Book::other_native_owner_count(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  const auto live = live_locked();
  return static_cast<std::uint64_t>(std::ranges::count_if(
      live, [&](const auto& p) { return !p->ended() && p->reservation() != reservation && p->work_.has_value(); }));
}

std::vector<std::uint64_t> Book::owners() {
  std::lock_guard lock(mutex_);
  return owners_;
}

}  // namespace tavric_host::native_policy
