/*
 * Moves one viewer's bytes through the Work's ledger, from the reservation made before encoding to
 * the frame handed to the wire. `encoded_payload_with_context` prices the encoder's output and
 * passes it to `Encoded::complete_result`, which swaps the reserved cost for the actual one; the
 * resulting `Encoded` can be re-priced, is then carved into packets and is closed by
 * `finish_original`. Copies of an `Encoding` share one pooled record, and the last copy returns
 * what it still carries. The ledger's counters change under the Work's mutex, and checks come
 * before the writes so that a refusal leaves them as they were.
 */
#include "host/media/native_source_work/encoding.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/runtime/panic.h"

namespace tavric_host::native_source_work {

namespace internal {
// The one reservation all copies of an Encoding share, in a block of its
// Work's record pool; its cost is read and written under the Work's mutex.
struct EncodingCore {
  EncodingCore(HolderRef work, std::uint64_t cost, pushback::Pushback pushback, std::shared_ptr<SourceFrame> frame)
      : work(std::move(work)), cost(cost), pushback(pushback), frame(std::move(frame)) {}
  EncodingCore(const EncodingCore&) = delete;
  EncodingCore& operator=(const EncodingCore&) = delete;
  ~EncodingCore() = default;

  // Starts at 1 for the `Encoding` that `reserve_locked` returns.
  std::atomic<std::uint32_t> copies{1};
  HolderRef work;
  // Set to 0 by completion, which tells `retire` that the counters are already settled.
  std::uint64_t cost = 0;
  pushback::Pushback pushback = pushback::Pushback::off();
  // Moved out on completion, so the remaining copies see no frame afterwards.
  std::shared_ptr<SourceFrame> frame;
};
// `reserve_locked` builds the record in place in a pool block, so it has to fit the block's size
// and alignment.
static_assert(sizeof(EncodingCore) <= RecordPool::kBlockBytes && alignof(EncodingCore) <= alignof(std::max_align_t));

namespace {
// The last copy went: returns what the reservation still carries and the
// record to the pool, in one hold of the Work's mutex.
void retire(EncodingCore* core) noexcept {
  std::shared_ptr<SourceFrame> frame;  // its drop takes the Work's mutex: after it is released
  // Both are only noted under the lock and freed after it, because the guard still has to unlock
  // the Work's mutex.
  Work::Shared* unreferenced = nullptr;
  void* spare = nullptr;
  {
    const Work& work = core->work.work();
    std::lock_guard lock(work.mutex());
    State& s = work.state_unlocked();
    // After a completion the bytes belong to the `Encoded`; subtracting them here too would count
    // them twice.
    if (core->cost != 0) {
      platform::runtime::assert_that(s.total >= core->cost && s.pending >= core->cost && s.open_encodings != 0,
                                     "encoding reservation exceeds pending work");
      s.total -= core->cost;
      s.pending -= core->cost;
      --s.open_encodings;
    }
    frame = std::move(core->frame);
    // The order matters: `work` refers into the record, so the pool is looked up and the reference
    // released before the record is destroyed, and only then does its block go back.
    RecordPool& pool = work.pool_unlocked();
    unreferenced = core->work.release_locked();
    core->~EncodingCore();
    spare = pool.give_back_locked(core);
  }
  if (spare != nullptr) ::operator delete(spare);
  if (unreferenced != nullptr) free_ledger(unreferenced);
}
}  // namespace
}  // namespace internal

using Branch = NativeOutputRefusalBranch;

Encoding Encoding::reserve_locked(const Work& work, State& state, std::uint64_t cost, pushback::Pushback pushback,
                                  std::shared_ptr<SourceFrame> frame) {
  // Plain additions: the caller has checked them for overflow. A cost of 1'200 raises both sums by
  // 1'200 until completion or `retire` takes it out again.
  state.total += cost;
  state.pending += cost;
  ++state.open_encodings;
  Encoding out;
  out.work_id = work.id;
  // The mutex is already held, hence the `locked` form of the reference and the pool call without
  // a lock of its own.
  out.core_ = ::new (work.pool_unlocked().take_locked())
      internal::EncodingCore(internal::HolderRef::locked(work), cost, pushback, std::move(frame));
  return out;
}

Encoding::Encoding(const Encoding& o) noexcept : work_id(o.work_id), core_(o.core_) {
  // Relaxed is enough: the source copy holds the count at 1 or more while this one is added.
  if (core_ != nullptr) core_->copies.fetch_add(1, std::memory_order_relaxed);
}

// Copy and swap: the new reservation is counted before the old one is dropped by `copy`'s
// destructor, which also makes self-assignment harmless.
Encoding& Encoding::operator=(const Encoding& o) noexcept {
  Encoding copy(o);
  std::swap(work_id, copy.work_id);
  std::swap(core_, copy.core_);
  return *this;
}

Encoding& Encoding::operator=(Encoding&& o) noexcept {
  if (this != &o) {
    // The reservation held so far is given up first; without the self check, a self-move would
    // drop the very one it is meant to keep.
    if (core_ != nullptr) drop();
    work_id = o.work_id;
    core_ = std::exchange(o.core_, nullptr);
  }
  return *this;
}

// Clears `core_` first, so a second call does nothing. With two copies, the first drop sees 2 and
// its `fetch_sub` returns 2, so the record stays; the second sees 1 and retires it. The acquire
// side makes what the other copies wrote visible before the record is destroyed.
void Encoding::drop() noexcept {
  internal::EncodingCore* core = std::exchange(core_, nullptr);
  if (core == nullptr) return;
  // The only copy needs no atomic step: nobody else can make another.
  if (core->copies.load(std::memory_order_acquire) == 1 || core->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    internal::retire(core);
  }
}

// Read under the mutex because another copy may be completing the reservation, which sets the cost
// to 0.
std::uint64_t Encoding::cost() const {
  if (!core_) return 0;
  return core_->work.work().with_state([&](State&) { return core_->cost; });
}

// Needs no lock: the value is set when the record is built and not written again.
pushback::Pushback Encoding::pushback() const { return core_ ? core_->pushback : pushback::Pushback::off(); }

const Work* Encoding::work() const { return core_ ? &core_->work.work() : nullptr; }

// Returns its own reference, taken under the mutex because completion moves the frame out of the
// record.
std::shared_ptr<SourceFrame> Encoding::source_frame() const {
  if (!core_) return nullptr;
  return core_->work.work().with_state([&](State&) { return core_->frame; });
}

// ---- refusal records ----

namespace {

// Without an allowance or service in the snapshot, the matching fields keep their defaults.
void fill_from_snapshot(NativeOutputRefusal& r, const Snapshot& s) {
  r.work_bytes = s.total;
  if (s.video_allowance) {
    r.current_allocator = s.video_allowance->allowance.root;
    r.current_video_ip_bps = s.video_allowance->current_video_ip_bps();
  }
  if (s.source_service) {
    r.service_at = s.source_service->observed_at;
    r.service_encoder_bps = s.source_service->encoder_bps;
    r.service_pacer_bps = s.source_service->pacer_bps;
  }
}

void fill_from_limit(NativeOutputRefusal& r, const RecoveryLimit& limit) {
  r.committed_bytes_at_observation = limit.committed->load(std::memory_order_acquire);
  r.original_maximum = limit.original_maximum;
  r.original_rate_bps = limit.original_rate_bps;
  r.send_until = limit.send_until;
  r.original_allocator = limit.allowance.root;
}

// Fills the part common to all refusals; ledger and recovery figures are added by the two
// functions above where they are known.
NativeOutputRefusal refusal(Branch branch, Instant now, const Completion& c, std::uint64_t reserved) {
  NativeOutputRefusal r;
  r.at = now;
  r.branch = branch;
  r.payload_bytes = c.payload_bytes;
  r.packetization = c.packetization;
  r.packetized_ip_bound = c.packetized_ip_bound;
  r.actual_ip_cost = c.actual_ip_cost;
  r.reserved_bytes = reserved;
  return r;
}

// Moves `cost` to `next` under a frame's recovery limit, if any. The caller
// holds the Work's mutex.
std::expected<void, std::string_view> reprice_locked(State& s, const std::shared_ptr<SourceFrame>& frame,
                                                     std::uint64_t& cost, std::uint64_t next, std::string_view overflow,
                                                     std::string_view retired, std::string_view exceeded, Instant now) {
  if (s.total < cost) return std::unexpected(overflow);
  // Takes the old cost out before adding the new one: total 5'000, cost 1'200 and next 1'400 give
  // 5'200.
  const auto total = checked_add(s.total - cost, next);
  if (!total) return std::unexpected(overflow);
  if (frame) {
    if (const auto& limit = frame->recovery_limit()) {
      const auto maximum = limit->checked_maximum(Snapshot::of(s), now);
      if (!maximum) return std::unexpected(retired);
      // Only growth is charged: 1'200 to 1'400 charges 200, while a lower cost charges 0 and gives
      // nothing back. The total is compared first, so a price that does not fit is not charged.
      if (*total > *maximum || !limit->charge(next > cost ? next - cost : 0, *maximum)) {
        return std::unexpected(exceeded);
      }
    }
  }
  // Written only after every check has passed, so a refusal leaves both the total and the holder's
  // cost alone.
  s.total = *total;
  cost = next;
  return {};
}

}  // namespace

// ---- Encoded ----

Encoded::Encoded(Encoded&& o) noexcept
    : work_(std::move(o.work_)),
      frame_(std::move(o.frame_)),
      cost_(std::exchange(o.cost_, 0)),
      original_(o.original_) {}

Encoded& Encoded::operator=(Encoded&& o) noexcept {
  if (this != &o) {
    // Returns this unit's own bytes first; overwriting `cost_` without that would leave them in
    // the total for good.
    release();
    work_ = std::move(o.work_);
    frame_ = std::move(o.frame_);
    cost_ = std::exchange(o.cost_, 0);
    original_ = o.original_;
  }
  return *this;
}

Encoded::~Encoded() { release(); }

// Must not be called with the Work's mutex held, as dropping the last reference to the frame takes
// it. The cleared fields make a repeated call harmless.
void Encoded::release() noexcept {
  if (work_) work_.return_cost(cost_, "encoded cost exceeds total work");
  cost_ = 0;
  frame_.reset();
  work_.reset();
}

// Adds nothing to the total: the bytes must already be counted, and the unit returns them when it
// is dropped.
Encoded Encoded::adopt(Work work, std::shared_ptr<SourceFrame> frame, std::uint64_t cost) {
  return Encoded(internal::HolderRef::handle(std::move(work)), std::move(frame), cost);
}

// Decides and applies the change in one hold of the mutex. If two copies are completed, the second
// finds the frame gone and is refused, so the output is not counted twice.
std::expected<Encoded, NativeOutputRefusal> Encoded::complete_result(Encoding encoding, const Completion& c,
                                                                     Instant now) {
  platform::runtime::assert_that(c.actual_ip_cost.has_value(), "completion has an IP cost");
  // Consumed: a refused encoding's last copy goes with this call.
  const Encoding consumed = std::move(encoding);
  internal::EncodingCore* core = consumed.core_;
  if (!core) return std::unexpected(refusal(Branch::MissingFrame, now, c, 0));
  const std::uint64_t actual = *c.actual_ip_cost;
  // Filled under the lock and used after it, so that the `Encoded` is built with the mutex
  // released.
  std::shared_ptr<SourceFrame> frame;
  internal::HolderRef work;
  auto result = core->work.work().with_state([&](State& s) -> std::expected<void, NativeOutputRefusal> {
    const std::uint64_t reserved = core->cost;
    auto refuse = [&](Branch b) {
      auto r = refusal(b, now, c, reserved);
      fill_from_snapshot(r, Snapshot::of(s));
      if (core->frame && core->frame->recovery_limit()) fill_from_limit(r, *core->frame->recovery_limit());
      return std::unexpected(r);
    };
    if (s.closed) return refuse(Branch::WorkClosed);
    if (actual == 0) return refuse(Branch::EmptyOutput);
    if (s.total < reserved) return refuse(Branch::AccountingUnderflow);
    // The actual cost replaces the reserved one: total 10'000, reserved 3'000 and actual 3'400
    // give 10'400.
    const auto total = checked_add(s.total - reserved, actual);
    if (!total) return refuse(Branch::AccountingOverflow);
    if (!core->frame) return refuse(Branch::MissingFrame);
    if (const auto& limit = core->frame->recovery_limit()) {
      std::uint64_t exceeded_max = 0;
      const auto maximum = limit->checked_maximum(Snapshot::of(s), now, &exceeded_max);
      if (!maximum) {
        auto r = refuse(maximum.error());
        // The maximum is reported only for this branch; the other errors leave it unset.
        if (maximum.error() == Branch::CommittedExceedsMaximum) r.error().maximum = exceeded_max;
        return r;
      }
      if (*total > *maximum) {
        auto r = refuse(Branch::WorkExceedsMaximum);
        r.error().proposed_work_bytes = *total;
        r.error().maximum = *maximum;
        return r;
      }
      // Charges the whole actual cost, where a later re-pricing charges only the growth. It is the
      // last step that can refuse, so no charge is left behind by a refused completion.
      if (!limit->charge(actual, *maximum)) {
        auto r = refuse(Branch::CommitRefused);
        r.error().maximum = *maximum;
        return r;
      }
    }
    platform::runtime::assert_that(s.pending >= reserved && s.open_encodings != 0, "encoding frame owner");
    // Pending falls by what was reserved, not by the actual cost, since the reserved amount is
    // what was added to it.
    s.pending -= reserved;
    s.total = *total;
    --s.open_encodings;
    // Keeps `retire` from returning these bytes when the last copy goes; the `Encoded` carries
    // them from here.
    core->cost = 0;
    frame = std::move(core->frame);
    // The unit needs its own reference to the Work, because the record's one ends with the last
    // copy, possibly on return from this call.
    work = internal::HolderRef::locked(core->work.work());
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return Encoded(std::move(work), std::move(frame), actual);
}

std::expected<void, std::string_view> Encoded::packetized_cost(std::uint64_t cost) {
  // Once a packet has been carved out, `cost_` is only the remainder and no longer the price of
  // the unit.
  if (cost == 0 || original_) return std::unexpected(std::string_view("invalid AU cost transition"));
  const Instant now = present();
  return work_.work().with_state([&](State& s) {
    return reprice_locked(s, frame_, cost_, cost, "AU cost overflow", "recovery send window retired",
                          "recovery packetized budget exceeded", now);
  });
}

// From a cost of 3'000, a packet of 1'200 leaves 1'800 here. Both holders together still carry
// 3'000, so the total needs no change.
std::expected<Packet, std::string_view> Encoded::carve_original(std::uint64_t bytes) {
  if (bytes == 0 || bytes > cost_) {
    return std::unexpected(std::string_view("source frame packet transfer exceeded quote"));
  }
  original_ = true;
  cost_ -= bytes;
  return Packet::adopt(work_.work(), bytes, frame_);
}

std::expected<std::shared_ptr<SourceFrame>, std::string_view> Encoded::finish_original(bool force) {
  // Even with `force`, a packet must have been carved before. Any other holder of the frame blocks
  // the handoff too.
  if (!original_ || (!force && cost_ != 0) || frame_.use_count() > 1) {
    return std::unexpected(std::string_view("original AU still has pre-wire owners"));
  }
  return work_.work().with_state([&](State& s) -> std::expected<std::shared_ptr<SourceFrame>, std::string_view> {
    if (s.closed || frame_->sent_locked()) {
      return std::unexpected(std::string_view("source frame closed or already handed off"));
    }
    if (s.unsent_frames == 0) return std::unexpected(std::string_view("missing source frame"));
    // The limits are tested before the first write, so the counters below can neither wrap nor end
    // up half updated.
    if (s.sent_frames == UINT32_MAX) return std::unexpected(std::string_view("sent source frame overflow"));
    if (s.loss_tail_kind == 2 && s.loss_tail_count == UINT32_MAX) {
      return std::unexpected(std::string_view("loss tail overflow"));
    }
    if (s.total < cost_) return std::unexpected(std::string_view("missing unsent source bytes"));
    frame_->mark_sent_locked();
    // With `force`, bytes that were not carved leave the total here; clearing `cost_` stops the
    // destructor from returning them again.
    s.total -= cost_;
    cost_ = 0;
    --s.unsent_frames;
    ++s.sent_frames;
    if (s.loss_tail_kind == 2) ++s.loss_tail_count;
    return frame_;
  });
}

// ---- Packet re-pricing and deferred admission ----

std::expected<void, std::string_view> Packet::bind_cost(std::uint64_t cost) {
  // A packet has to keep a cost of at least one byte.
  if (cost == 0) return std::unexpected(std::string_view("empty bound packet cost"));
  const Instant now = present();
  return work_.work().with_state([&](State& s) {
    return reprice_locked(s, frame_, cost_, cost, "bound packet cost overflow", "recovery send window retired",
                          "recovery bound packet budget exceeded", now);
  });
}

// Gives none when no recovery limit applies. The returned check keeps its own copies of the Work
// and the limit, so it can outlive the packet, and it reads the time and the ledger anew on each
// call.
std::optional<std::function<bool()>> Packet::recovery_admission() const {
  if (!frame_ || !frame_->recovery_limit()) return std::nullopt;
  return [work = work_.work(), limit = *frame_->recovery_limit()] {
    const Snapshot s = work.snapshot();
    const auto maximum = limit.checked_maximum(s, present());
    // The packet's bytes are already part of the total, so nothing is added for it.
    return maximum && *maximum >= s.total;
  };
}

// ---- pricing one viewer's output ----

std::optional<Encoded> encoded_payload_with_context(Encoding encoding, std::span<const std::uint8_t> payload,
                                                    const NativeReceipt& expected, Instant now) {
  // Frame, receipt and reserved cost are read up front, because completing the encoding moves the
  // frame out of its record and sets its cost to 0.
  const std::shared_ptr<SourceFrame> frame = encoding.source_frame();
  NativeReceipt receipt = frame ? frame->native_receipt() : nullptr;
  const std::uint64_t reserved = encoding.cost();
  // Tells the frame's receipt, if there is one; the caller just gets no unit.
  auto refused = [&](NativeOutputRefusal r) -> std::optional<Encoded> {
    if (receipt) receipt->output_refused(r, expected);
    return std::nullopt;
  };
  Completion c;
  c.payload_bytes = payload.size();
  if (!frame) return refused(refusal(Branch::MissingFrame, now, c, reserved));
  if (!frame->recovery_limit()) {
    if (payload.empty()) {
      auto r = refusal(Branch::EmptyOutput, now, c, reserved);
      fill_from_snapshot(r, frame->work().snapshot());
      return refused(r);
    }
    // The price does not fall below the reservation: 1'500 reserved and a payload of 1'200 bytes
    // cost 1'500.
    c.actual_ip_cost = std::max<std::uint64_t>(reserved, payload.size());
  } else {
    // Copied out under the mutex so that the bound can be computed without holding it;
    // `complete_result` checks the ledger again.
    const NativePricing pricing = frame->work().with_state([](State& s) { return s.native_pricing; });
    auto early = [&](Branch b) {
      auto r = refusal(b, now, c, reserved);
      fill_from_snapshot(r, frame->work().snapshot());
      fill_from_limit(r, *frame->recovery_limit());
      return refused(r);
    };
    if (pricing.codec_kind == 255) return early(Branch::MissingPricing);
    // The pricing does not keep the book alive; if its owner has let it go, the payload cannot be
    // priced.
    const auto book = pricing.send_book.lock();
    if (!book) return early(Branch::FeedbackRetired);
    c.packetization = Packetization{pricing.max_packet_bytes, pricing.codec_kind};
    const auto bound = book->finite_ip_bound(pricing.max_packet_bytes, pricing.codec_kind, payload);
    if (!bound) return early(Branch::UnpriceablePayload);
    c.packetized_ip_bound = *bound;
    // The largest of the three counts: 1'500 reserved, 1'400 of payload and a bound of 1'650 cost
    // 1'650.
    c.actual_ip_cost = std::max({reserved, static_cast<std::uint64_t>(payload.size()), *bound});
  }
  auto done = Encoded::complete_result(std::move(encoding), c, now);
  if (!done) return refused(done.error());
  // Links of one receipt are distinct objects: the receipt is the expected
  // one when it names the same owner.
  if (receipt && expected && receipt->owner_identity() == expected->owner_identity()) {
    const Work& work = frame->work();
    const auto allocator = work.diagnostic_allocator_id();
    // Bound before the row below is recorded under the same allocator; without an allocator that
    // row goes to root 0, and without a receipt state its figures are 0.
    receipt->bind_timeline(allocator);
    const auto state = receipt->snapshot();
    const auto ids = expected->identity_figures();
    native_recovery_timeline::record(allocator.value_or(0), 10, 35,
                                     {0, state ? state->accepted_figures[0] : 0, state ? state->accepted_figures[1] : 0,
                                      ids[0], ids[1], ids[2], reserved});
  }
  return std::move(*done);
}

}  // namespace tavric_host::native_source_work
