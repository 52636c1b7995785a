/*
 * Reserves bytes of a Work's total for feedback discovery and controls how they are spent.
 * reserve_discovery charges the bytes and publishes an Epoch in the Work's state; retarget can
 * move the reservation to a newer grant while nothing is bound or spent; bind_receipt attaches the
 * receipt without which permits and packet refuse. The Epoch is shared by the Reservation, the
 * Work and the admission closures, so clearing its live flag stops spending through each of them.
 * The Reservation's checks leave a timeline row with a numeric code when they refuse.
 */
#include "host/media/native_source_work/discovery/reservation.h"

#include <algorithm>
#include <initializer_list>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/platform/process_ids/process_ids.h"

namespace tavric_host::native_source_work::discovery {

using ladder_alloc::network::NativeVideoAllowance;
namespace timeline = native_recovery_timeline;

namespace {

// The largest signed 64-bit value. Byte allowances are capped to it before they enter a row, whose
// words are signed, so that they do not read as negative.
constexpr std::uint64_t kCap63 = (std::uint64_t{1} << 63) - 1;

// The channel tells which operation wrote the row: 15 for release and sealing, 16 for reserving,
// 17 for retargeting, 18 for permits, 19 for packets, 24 for the admission predicate and 39 for
// the owner check.
void row(std::uint64_t root, std::uint8_t channel, std::uint8_t code, std::initializer_list<std::uint64_t> words) {
  timeline::record(root, channel, code, words);
}

// Gives kAbsent when no timeline is installed or the timeline has no stamp for this root, so the
// row keeps its number of words.
std::uint64_t stamp(std::uint64_t root, Instant at) {
  const auto t = timeline::current();
  const auto s = t ? t->stamp(root, at) : std::nullopt;
  return static_cast<std::uint64_t>(s.value_or(timeline::Timeline::kAbsent));
}

// Reads the allowance and the service without a check, as spend_rate does, so callers must have
// refused a snapshot that lacks either one.
std::uint64_t reserve_rate(const Snapshot& s) {
  return std::min({static_cast<std::uint64_t>(s.video_allowance->allowance.ip_bps), s.video_allowance->rate_ceiling_bps,
                   s.source_service->pacer_bps});
}

// Leaves out ip_bps, unlike reserve_rate; permitted still caps the result at the rate fixed when
// the epoch was made.
std::uint64_t spend_rate(const Snapshot& s) {
  return std::min(s.video_allowance->rate_ceiling_bps, s.source_service->pacer_bps);
}

// Scales the reserved bytes by the share of the reserved rate that is still available. With 1,000
// bytes reserved at 800 bps, a spend rate of 400 permits 500 bytes, and any rate from 800 up
// permits the full 1,000. The product is formed in 128 bits so that it cannot overflow, and
// rate_bps must not be zero.
std::uint64_t permitted(const Epoch& e, std::uint64_t spend) {
  return static_cast<std::uint64_t>(static_cast<u128>(e.total_bytes) * std::min(spend, e.rate_bps) / e.rate_bps);
}

// Only the discovery scope decides; a revised allowance with other rates or another window under
// the same scope is still the same epoch.
bool same_epoch(const NativeVideoAllowance& a, const NativeVideoAllowance& b) {
  return a.discovery_scope == b.discovery_scope;
}

std::uint64_t authority_serial(const Epoch& e) { return e.authority ? e.authority->serial : 0; }

// The checks that permission, the admission predicate and the owner check
// share on the bound receipt: none when it passes, else the refusal code.
std::optional<std::uint8_t> receipt_refusal(const NativeReceipt& receipt, Instant now) {
  if (!receipt) return 112;
  const auto state = receipt->snapshot();
  if (!state) return 112;
  // The deadline is exclusive: a receipt is already refused at the instant of claim_deadline.
  if (now >= state->claim_deadline) return 113;
  if (state->retired) return 114;
  if (!receipt->owner_live()) return 115;
  return std::nullopt;
}

// The Work-side checks of permission and the predicate (codes 116-122).
std::optional<std::uint8_t> work_refusal(const Snapshot& s, const Epoch& e, Instant now, std::uint64_t* spend_out) {
  if (!s.video_allowance) return 116;
  if (!s.source_service) return 117;
  if (s.closed) return 118;
  if (!same_epoch(s.video_allowance->allowance, e.allowance)) return 119;
  if (!e.authority || !e.authority->current()) return 120;
  const Instant observed = s.source_service->observed_at;
  // An observation from the future is refused as well as an old one; an age of exactly 250 ms
  // still passes.
  if (observed > now || now - observed > std::chrono::milliseconds(250)) return 121;
  const std::uint64_t spend = spend_rate(s);
  if (spend_out) *spend_out = spend;
  // A fall in the spend rate can push the permitted bytes below what is already spent, which
  // refuses until the rate recovers.
  if (spend == 0 || permitted(e, spend) < e.spent_bytes.load(std::memory_order_acquire)) return 122;
  return std::nullopt;
}

// Read under the Work's lock, because bind_receipt sets the field there.
NativeReceipt bound_receipt(const Work& work, const Epoch& e) {
  return work.with_state([&](State&) { return e.receipt; });
}

}  // namespace

Reservation::Reservation(Work work, std::shared_ptr<Epoch> epoch, OptionalReservation optional)
    : work_(std::move(work)), epoch_(std::move(epoch)), optional_(std::move(optional)) {
  starts_ = epoch_->starts();
  // Dereferenced without a test: reserve_discovery has already refused a grant whose end plus
  // kSpendWindow overflows.
  cutoff_ = *platform::runtime::checked_add(starts_, kSpendWindow);
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The reservation held so far is settled first, since the next lines overwrite the epoch and
    // bytes it would need for that.
    release();
    work_ = o.work_;
    epoch_ = std::move(o.epoch_);
    optional_ = std::move(o.optional_);
    // Moving from a member need not leave it empty, so it is emptied here to leave a single owner
    // of the bytes.
    o.optional_.reset();
    starts_ = o.starts_;
    cutoff_ = o.cutoff_;
  }
  return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::release() noexcept {
  if (!epoch_ || !optional_) return;
  // The row comes first because it reads the remaining bytes, which are gone after the reset. A
  // second call returns early on the empty epoch_.
  row(epoch_->allowance.root, 15, 48,
      {epoch_->payment_serial, epoch_->total_bytes, epoch_->spent_bytes.load(std::memory_order_acquire),
       optional_->remaining()});
  // Admission closures hold their own reference to the epoch, so this flag is how they learn that
  // the reservation has ended.
  epoch_->live.store(false, std::memory_order_release);
  optional_.reset();
  epoch_.reset();
}

// All checks run under one hold of the state and each refusal returns before the first write, so a
// refused call changes nothing in the Work. The allowance is tested against the real present,
// while the quote and the grant's end use the caller's now.
std::optional<Reservation> reserve_discovery(const Work& work, std::uint64_t bytes, Instant now, const Quote& quote) {
  const Instant present_now = present();
  return work.with_state([&](State& s) -> std::optional<Reservation> {
    const Snapshot snap = Snapshot::of(s);
    const std::uint64_t root = s.diagnostic_allocator.value_or(0);
    auto refuse = [&](std::uint8_t code) -> std::optional<Reservation> {
      row(root, 16, code, {bytes, s.total, s.future});
      return std::nullopt;
    };
    if (!snap.video_allowance) return refuse(83);
    if (snap.closed) return refuse(84);
    if (bytes == 0) return refuse(85);
    const NativeVideoAllowance& a = snap.video_allowance->allowance;
    if (!a.current(present_now)) return refuse(86);
    // A new payment needs a grant that starts after the last epoch was observed, so one grant
    // cannot pay twice. Sealed epochs count here too.
    if (s.discovery_epoch && !(a.grant.valid_from > s.discovery_epoch->observed())) return refuse(87);
    if (!snap.source_service) return refuse(88);
    const std::uint64_t rate = reserve_rate(snap);
    if (rate == 0) return refuse(89);
    const auto total = checked_add(s.total, bytes);
    if (!total) return refuse(90);
    const auto limit = quote(now, snap);
    if (!limit) return refuse(91);
    // The quote bounds the Work's whole total and not just this request: with 1,000 bytes held and
    // 200 asked, a limit of 1,199 refuses and 1,200 passes.
    if (*limit < *total) return refuse(92);
    const auto cutoff = platform::runtime::checked_add(a.grant.valid_until, kSpendWindow);
    if (!cutoff) return refuse(90);
    if (now >= a.grant.valid_until) return refuse(93);
    const auto future = checked_add(s.future, bytes);
    if (!future) return refuse(90);

    auto epoch = std::make_shared<Epoch>();
    epoch->allowance = a;
    epoch->authority = a.discovery_scope;
    epoch->payment_serial = process_ids::next();
    epoch->total_bytes = bytes;
    epoch->rate_bps = rate;
    epoch->live.store(true, std::memory_order_release);
    s.discovery_epoch = epoch;
    s.total = *total;
    s.future = *future;
    row(root, 16, 94,
        {a.sid, a.epoch, a.ip_bps, a.revision, authority_serial(*epoch), stamp(root, a.grant.valid_from),
         stamp(root, a.grant.valid_until), stamp(root, *cutoff), bytes, *total, *limit, rate, epoch->payment_serial});
    // The bytes already stand in total and future, so they are adopted here, still under the lock,
    // under the epoch's payment serial.
    return Reservation(work, epoch, OptionalReservation::adopt_locked(work, bytes, epoch->payment_serial, true));
  });
}

// Moves an untouched reservation to a newer grant under the same payment serial and byte count, so
// total and future stay as they are. Anything in flight, bound or spent refuses, and so does
// reaching starts_. A refusal keeps the old epoch and window.
bool Reservation::retarget(Instant now, std::optional<std::uint64_t> in_flight, const Quote& limit) {
  const Instant present_now = present();
  return work_.with_state([&](State& s) {
    const Snapshot snap = Snapshot::of(s);
    const std::uint64_t root = s.diagnostic_allocator.value_or(0);
    const Epoch& e = *epoch_;
    auto refuse = [&](std::uint8_t code) {
      row(root, 17, code,
          {e.allowance.revision, authority_serial(e), e.payment_serial, e.total_bytes,
           e.spent_bytes.load(std::memory_order_acquire), remaining(), stamp(root, starts_), stamp(root, cutoff_)});
      return false;
    };
    if (!snap.video_allowance) return refuse(83);
    if (snap.closed) return refuse(95);
    if (in_flight) return refuse(96);
    if (now >= starts_) return refuse(97);
    if (e.receipt) return refuse(98);
    if (e.spent_bytes.load(std::memory_order_acquire) != 0) return refuse(99);
    if (remaining() != e.total_bytes) return refuse(100);
    // The Work must still point at this very epoch; a later reservation or a seal replaces it and
    // ends the chance to retarget.
    if (s.discovery_epoch != epoch_) return refuse(101);
    const NativeVideoAllowance& a = snap.video_allowance->allowance;
    if (a.video_scope != e.allowance.video_scope) return refuse(102);
    if (!(a.grant.valid_from > e.observed())) return refuse(103);
    if (!a.current(present_now)) return refuse(104);
    if (!snap.source_service) return refuse(105);
    const std::uint64_t rate = reserve_rate(snap);
    // The rate may stay or rise but not fall below the one first reserved.
    if (rate == 0 || rate < e.rate_bps) return refuse(106);
    const auto cutoff = platform::runtime::checked_add(a.grant.valid_until, kSpendWindow);
    if (!cutoff) return refuse(107);
    if (now >= a.grant.valid_until) return refuse(93);
    const auto bound = limit(now, snap);
    if (!bound || *bound < e.total_bytes) return refuse(108);

    auto next = std::make_shared<Epoch>();
    next->allowance = a;
    next->authority = a.discovery_scope;
    next->payment_serial = e.payment_serial;
    next->total_bytes = e.total_bytes;
    next->rate_bps = rate;
    next->live.store(true, std::memory_order_release);
    s.discovery_epoch = next;
    // Predicates made by admission() before this point hold the old epoch and refuse from here on,
    // so a new one must be taken after a retarget.
    epoch_->live.store(false, std::memory_order_release);
    // Written before epoch_ is replaced, because e still refers to the old epoch and the row
    // reports the old window.
    row(root, 17, 46,
        {e.allowance.revision, authority_serial(e), e.payment_serial, e.total_bytes, 0, remaining(),
         stamp(root, starts_), stamp(root, cutoff_)});
    epoch_ = std::move(next);
    starts_ = a.grant.valid_until;
    cutoff_ = *cutoff;
    return true;
  });
}

// Checks run from the epoch's own flag and window through the receipt to the Work, and the first
// failure gives the code. The window includes starts_ and excludes cutoff_.
bool Reservation::permits(Instant now) const {
  const Epoch& e = *epoch_;
  const std::uint64_t root = e.allowance.root;
  auto refuse = [&](std::uint8_t code) {
    row(root, 18, code,
        {e.payment_serial, e.total_bytes, e.spent_bytes.load(std::memory_order_acquire), stamp(root, starts_),
         stamp(root, cutoff_)});
    return false;
  };
  if (!e.live.load(std::memory_order_acquire)) return refuse(109);
  if (now < starts_) return refuse(110);
  if (now >= cutoff_) return refuse(111);
  if (const auto code = receipt_refusal(bound_receipt(work_, e), now)) return refuse(*code);
  const Snapshot s = work_.snapshot();
  std::uint64_t spend = 0;
  if (const auto code = work_refusal(s, e, now, &spend)) {
    // Code 122 has its own row, with the rates and byte counts that show how far spending outran
    // the allowance.
    if (*code != 122) return refuse(*code);
    row(root, 18, 122,
        {authority_serial(e), std::min(spend, e.rate_bps), e.spent_bytes.load(std::memory_order_acquire),
         std::min(permitted(e, spend), kCap63)});
    return false;
  }
  return true;
}

// Spends part of the reservation. The running sum must stay within the permitted bytes: if 500 are
// permitted and 400 spent, 100 more pass and 101 refuse with 125.
std::optional<Packet> Reservation::packet(std::uint64_t bytes, Instant now) {
  if (!permits(now)) return std::nullopt;
  Epoch& e = *epoch_;
  const std::uint64_t root = e.allowance.root;
  auto refuse = [&](std::uint8_t code) -> std::optional<Packet> {
    row(root, 19, code, {e.payment_serial, bytes});
    return std::nullopt;
  };
  if (bytes == 0) return refuse(123);
  const std::uint64_t spent = e.spent_bytes.load(std::memory_order_acquire);
  const auto next = checked_add(spent, bytes);
  if (!next) return refuse(124);
  const Snapshot s = work_.snapshot();
  if (!s.video_allowance) return refuse(116);
  if (!s.source_service) return refuse(117);
  const std::uint64_t allowed = permitted(e, spend_rate(s));
  if (allowed < *next) return refuse(125);
  auto p = optional_->packet(bytes);  // writes its own row 126 when it refuses
  if (!p) return std::nullopt;
  // Counted only after the packet exists, so a refusal by optional_ uses up nothing.
  e.spent_bytes.store(*next, std::memory_order_release);
  row(root, 19, 65, {e.payment_serial, bytes, *next, std::min(allowed, kCap63)});
  return p;
}

// The closure copies the work, epoch and window and reads the clock at each call, so it can
// outlive the Reservation and does not follow a later move to another window.
std::function<bool()> Reservation::admission(std::uint64_t source) const {
  return [work = work_, epoch = epoch_, source, starts = starts_, cutoff = cutoff_] {
    const Epoch& e = *epoch;
    const Instant now = present();
    auto refuse = [&](std::uint8_t code) {
      row(e.allowance.root, 24, code, {e.payment_serial, authority_serial(e), source});
      return false;
    };
    if (!e.live.load(std::memory_order_acquire)) return refuse(109);
    if (now < starts) return refuse(110);
    if (now >= cutoff) return refuse(111);
    const NativeReceipt receipt = bound_receipt(work, e);
    const auto state = receipt ? receipt->snapshot() : std::nullopt;
    if (!state) return refuse(112);
    // The receipt must be bound to the expected source; a mismatch shares code 119 with a changed
    // epoch.
    if (state->source != source) return refuse(119);
    if (const auto code = receipt_refusal(receipt, now)) return refuse(*code);
    if (const auto code = work_refusal(work.snapshot(), e, now, nullptr)) return refuse(*code);
    return true;
  };
}

// A narrower check than permits: only the live flag and the receipt count, not the spend window,
// the allowance or the rates.
bool Reservation::owner_current(Instant now) const {
  const Epoch& e = *epoch_;
  auto refuse = [&](std::uint8_t code) {
    row(e.allowance.root, 39, code, {e.payment_serial, authority_serial(e)});
    return false;
  };
  if (!e.live.load(std::memory_order_acquire)) return refuse(109);
  if (const auto code = receipt_refusal(bound_receipt(work_, e), now)) return refuse(*code);
  return true;
}

std::optional<std::uint64_t> Reservation::bound_source() const {
  const NativeReceipt receipt = bound_receipt(work_, *epoch_);
  const auto state = receipt ? receipt->snapshot() : std::nullopt;
  if (!state) return std::nullopt;
  return state->source;
}

// Returns the bytes reserved under the allowance's scope, or 0 when there are none. In that case a
// newer allowance is recorded as an epoch without payment, so later reservations need a grant that
// starts after it was observed.
std::uint64_t seal_discovery_epoch(const Work& work, const NativeVideoAllowance& allowance) {
  return work.with_state([&](State& s) -> std::uint64_t {
    if (s.discovery_epoch && same_epoch(s.discovery_epoch->allowance, allowance)) {
      return s.discovery_epoch->total_bytes;
    }
    // An allowance no newer than the recorded epoch must not replace it.
    if (s.discovery_epoch && !(s.discovery_epoch->observed() < allowance.grant.valid_from)) return 0;
    const std::uint64_t serial = allowance.discovery_scope ? allowance.discovery_scope->serial : 0;
    row(allowance.root, 15, 127, {allowance.revision, serial, 0});
    auto sealed = std::make_shared<Epoch>();
    sealed->allowance = allowance;
    sealed->authority = allowance.discovery_scope;
    s.discovery_epoch = std::move(sealed);
    return 0;
  });
}

std::optional<Diagnostic> discovery_diagnostic(const Work& work) {
  std::shared_ptr<Epoch> epoch;
  std::optional<VideoAllowance> allowance;
  NativeReceipt receipt;
  // Only the pointers and the allowance are copied under the lock; the fields and the receipt's
  // state are read after it is released.
  work.with_state([&](State& s) {
    epoch = s.discovery_epoch;
    allowance = s.video_allowance;
    if (epoch) receipt = epoch->receipt;
  });
  if (!epoch) return std::nullopt;
  Diagnostic d;
  d.payment_serial = epoch->payment_serial;
  d.total_bytes = epoch->total_bytes;
  d.spent_bytes = epoch->spent_bytes.load(std::memory_order_acquire);
  d.authority_serial = authority_serial(*epoch);
  d.authority_current = epoch->authority && epoch->authority->current();
  d.epoch_live = epoch->live.load(std::memory_order_acquire);
  d.observed = epoch->observed();
  d.starts = epoch->starts();
  // Falls back to the latest instant when the sum overflows, since sealing, unlike reserving, does
  // not check it.
  d.cutoff = platform::runtime::checked_add(d.starts, kSpendWindow).value_or(Instant::max());
  d.current_epoch = allowance && same_epoch(allowance->allowance, epoch->allowance);
  if (const auto state = receipt ? receipt->snapshot() : std::nullopt) {
    d.bound_serial = state->serial;
    d.owner_cap = state->claim_deadline;
  }
  return d;
}

// The first receipt stays: a second bind returns false, as do a null receipt and a Work without an
// epoch. Once bound, the epoch can no longer be retargeted.
bool bind_receipt(const Work& work, const NativeReceipt& receipt) {
  return work.with_state([&](State& s) {
    if (!s.discovery_epoch || s.discovery_epoch->receipt || !receipt) return false;
    s.discovery_epoch->receipt = receipt;
    return true;
  });
}

}  // namespace tavric_host::native_source_work::discovery
