/*
 * Implements the shared ledger behind `Work` and the lifetime of the objects that refer to it.
 * State changes happen under the Work's mutex, while callbacks, publication entries and the
 * ledger's own memory are dealt with after it is unlocked, so several functions collect what they
 * need in locals first and act on it afterwards. The ledger is freed by whoever finds, under the
 * mutex, that neither handles nor counted holders remain. Closing marks the state, runs the
 * handler and then empties the registered publications, in that order.
 */
#include <algorithm>
#include <utility>

#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/publication.h"
#include "host/platform/process_ids/process_ids.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::native_source_work {

namespace {
constexpr std::string_view kTarget = "tavric_host::native_source_work";
}  // namespace

Instant present() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

// Registrations are weak, so a dropped publication leaves an expired entry that takes up a place
// until it is erased here. The caller holds the Work's mutex.
std::size_t State::purge_publications() {
  std::erase_if(publications, [](const auto& weak) { return weak.expired(); });
  return publications.size();
}

Snapshot Snapshot::of(const State& s) {
  // The second test subtracts instead of adding `pending` and `future`, whose sum could overflow;
  // the first test keeps that subtraction from wrapping. With total 100, pending 60 and future 50
  // it fails, since 50 exceeds 40.
  platform::runtime::assert_that(s.pending <= s.total && s.future <= s.total - s.pending,
                                 "pending/future commitments exceed total work");
  Snapshot out;
  out.closed = s.closed;
  out.dependency_limit = s.dependency_limit;
  out.open_encodings = s.open_encodings;
  out.unsent_frames = s.unsent_frames;
  out.sent_frames = s.sent_frames;
  out.total = s.total;
  out.pending = s.pending;
  out.future = s.future;
  out.uncommitted = s.total - s.pending - s.future;
  out.loss_tail_kind = s.loss_tail_kind;
  out.loss_tail_count = s.loss_tail_count;
  out.pushback = s.pushback;
  out.last_admitted_at = s.last_admitted_at;
  out.video_allowance = s.video_allowance;
  out.source_service = s.source_service;
  out.configured_allocation = s.configured_allocation;
  out.control_revision = s.control_revision;
  out.bootstrap_claim = s.bootstrap_claim;
  return out;
}

// Wakes the waiter that registered first and removes it. It runs after unlocking, so it may
// register itself again. With nobody waiting the call has no effect and is not remembered.
void Work::Notify::notify_one() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) return;
    waiter = std::move(waiters.front());
    waiters.erase(waiters.begin());
  }
  if (waiter) waiter();
}

Work::Work() : Work(process_ids::next()) {}

// `Shared` starts with `handles` at 1, and that one count belongs to this object.
Work::Work(std::uint64_t id) : id(id), shared_(new Shared()) {}

// Reached when `drop` saw a count of 1. The count is still decremented and tested here, because it
// may have risen since. If holders remain, the last of them frees the ledger. The delete waits for
// the unlock because the mutex lies inside the block being freed.
void Work::drop_last() noexcept {
  Shared* shared = std::exchange(shared_, nullptr);
  bool last = false;
  {
    // A holder may make a handle from its clone meanwhile; the count reaches
    // 0 only here, so a holder dropped later sees it.
    std::lock_guard lock(shared->mutex);
    last = shared->handles.fetch_sub(1, std::memory_order_acq_rel) == 1 && shared->holders == 0;
  }
  if (last) delete shared;
}

namespace internal {

void free_ledger(Work::Shared* shared) noexcept { delete shared; }

// `release_locked` clears the pointer inside `work_`, but the guard keeps its own reference to the
// mutex and still has to unlock it, so the ledger can be freed only after the inner scope.
void HolderRef::release_counted() noexcept {
  Work::Shared* unreferenced = nullptr;
  {
    std::lock_guard lock(work_.mutex());
    unreferenced = release_locked();
  }
  if (unreferenced != nullptr) free_ledger(unreferenced);
}

RecordPool::~RecordPool() {
  while (spares_ != nullptr) {
    // The link is stored in the block itself, so it must be read before the block is freed.
    Spare* next = spares_->next;
    ::operator delete(spares_);
    spares_ = next;
  }
}

}  // namespace internal

Snapshot Work::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return Snapshot::of(shared_->state);
}

// May be called repeatedly: the first call fixes the reason, the drain allowance and the log line,
// and later ones leave these alone. The handler is moved out under the mutex, so it runs at most
// once.
void Work::close_because(std::string_view reason) const {
  bool closed_now = false;
  std::function<void()> handler;
  std::deque<std::weak_ptr<internal::PublicationCore>> publications;
  {
    std::lock_guard lock(shared_->mutex);
    State& s = shared_->state;
    if (!s.closed) {
      closed_now = true;
      // Keeps the view and not a copy of the text, so `reason` must outlive the ledger and
      // whatever reads `close_reason`.
      s.close_reason = reason;
      // A closed Work refuses new packets except out of this allowance: a packet of 1,200 bytes
      // leaves 15,184. After any other reason it stays 0.
      if (reason == "superseded") s.drain_allowance = kSupersededDrainBytes;
    }
    s.closed = true;
    s.source_service.reset();
    s.allocation_waiter.reset();
    s.allocation_waiter_set = false;
    s.loss_tail_kind = 0;
    // Emptying the registry here lets the entries be taken out below without holding this mutex
    // together with a publication's.
    publications.swap(s.publications);
    handler = std::exchange(s.close_handler, nullptr);
  }
  if (closed_now) {
    // The session's own end closes its work with "explicit-or-lifecycle":
    // an ordinary close, told at info; any other reason is worth a warning.
    if (reason == "explicit-or-lifecycle") {
      TAVRIC_INFO(kTarget, "native source work closed", {"reason", reason});
    } else {
      TAVRIC_WARN(kTarget, "native source work closed", {"reason", reason});
    }
  }
  // Runs before the publications are emptied, so a handler that reads the ledger finds it closed
  // but possibly still charged with their bytes.
  if (handler) handler();
  for (const auto& weak : publications) {
    if (auto core = weak.lock()) {
      // Dropped here, outside every lock: its bytes go back to the ledger.
      auto entry = internal::take_from(*core, *this);
    }
  }
}

std::optional<std::string_view> Work::close_reason() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.close_reason;
}

// On a closed Work the handler runs at once on the calling thread, so a registration that comes
// after the close is not lost. On an open one the first non-empty handler takes the slot.
std::expected<void, std::string_view> Work::on_close(std::function<void()> handler) const {
  std::unique_lock lock(shared_->mutex);
  State& s = shared_->state;
  if (s.closed) {
    // The handler may call back into this Work, whose mutex is not recursive.
    lock.unlock();
    if (handler) handler();
    return {};
  }
  if (s.close_handler) {
    lock.unlock();
    return std::unexpected(std::string_view("source close handler already installed"));
  }
  s.close_handler = std::move(handler);
  return {};
}

void Work::publish_loss_tail(std::uint32_t kind, std::uint32_t count) const {
  bool close = false;
  {
    std::lock_guard lock(shared_->mutex);
    State& s = shared_->state;
    if (s.closed) return;
    s.loss_tail_kind = kind;
    s.loss_tail_count = count;
    // Acted on after unlocking, since `close_because` takes the same mutex. If another thread
    // closes the Work in between, that thread's reason stays.
    close = kind == 0 && s.dependency_limit;
  }
  if (close) close_because("loss-tail-identity-unknown");
}

// Requires a known tail kind at the start; `publish_loss_tail` upholds this later by closing the
// Work when the kind becomes 0.
bool Work::enable_dependency_limit() const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  if (s.closed || s.loss_tail_kind == 0) return false;
  s.dependency_limit = true;
  return true;
}

// The first call on an open Work sets the binding; later calls change nothing and report whether
// they name the same one.
bool Work::bind_native_packetization(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                     const std::shared_ptr<const SendBook>& send_book) const {
  std::lock_guard lock(shared_->mutex);
  NativePricing& p = shared_->state.native_pricing;
  if (shared_->state.closed) return false;
  if (p.codec_kind == 255) {
    p = NativePricing{send_book, max_packet_bytes, codec_kind};
    return true;
  }
  // An expired book locks to null, so the test for a non-null `send_book` keeps a null argument
  // from matching it.
  return p.codec_kind == codec_kind && p.max_packet_bytes == max_packet_bytes && send_book &&
         p.send_book.lock() == send_book;
}

// Changes nothing, and an unbound Work matches any packetization.
bool Work::native_packetization_matches(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                        const std::shared_ptr<const SendBook>& send_book) const {
  std::lock_guard lock(shared_->mutex);
  const NativePricing& p = shared_->state.native_pricing;
  if (p.codec_kind == 255) return true;
  return p.codec_kind == codec_kind && p.max_packet_bytes == max_packet_bytes && send_book &&
         p.send_book.lock() == send_book;
}

std::optional<std::uint64_t> Work::diagnostic_allocator_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.diagnostic_allocator;
}

// One ascending order for all callers keeps two threads with overlapping sets from each waiting
// for the other. Duplicates must go because locking a `std::mutex` twice on one thread is
// undefined.
MultiLock::MultiLock(std::span<const Work* const> works) {
  std::mutex** out = inline_.data();
  if (works.size() > kInline) {
    spill_.resize(works.size());
    out = spill_.data();
  }
  std::size_t n = 0;
  if (works.size() <= kInline) {
    // Insertion sort, skipping a Work named twice: a frame has a few viewers.
    for (const Work* w : works) {
      std::mutex* m = &w->mutex();
      std::size_t i = n;
      while (i > 0 && std::less<>()(m, out[i - 1])) --i;
      // The search stops just after the last mutex not above `m`, so a duplicate can only sit at
      // `i - 1`. Addresses 30, 10, 30 give [30], then [10, 30], and the third is skipped.
      if (i > 0 && out[i - 1] == m) continue;
      for (std::size_t j = n; j > i; --j) out[j] = out[j - 1];
      out[i] = m;
      ++n;
    }
  } else {
    for (const Work* w : works) out[n++] = &w->mutex();
    // `std::less` orders pointers to unrelated objects consistently, which the built-in `<` does
    // not promise.
    std::sort(out, out + n, std::less<>());
    n = static_cast<std::size_t>(std::unique(out, out + n) - out);
  }
  // Points into this object's own storage. The Works are not kept alive by it, so they must
  // outlive the lock.
  locked_ = std::span<std::mutex*>(out, n);
  for (std::mutex* m : locked_) m->lock();
}

MultiLock::~MultiLock() {
  for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) (*it)->unlock();
}

// ---- SourceFrame ----

std::shared_ptr<SourceFrame> SourceFrame::make_locked(const Work& work, State& state) {
  // `state` must be the State of `work`, because the destructor takes the count back through the
  // Work.
  platform::runtime::assert_that(state.unsent_frames != UINT32_MAX, "source frame overflow");
  ++state.unsent_frames;
  return std::make_shared<SourceFrame>(Key{}, internal::HolderRef::locked(work));
}

// Locks the Work's mutex, so the last reference to a frame must not be dropped while holding it.
SourceFrame::~SourceFrame() {
  Work::Shared* unreferenced = nullptr;
  {
    std::lock_guard lock(work_.work().mutex());
    State& s = work_.work().state_unlocked();
    // `mark_sent_locked` sets just the flag; whoever calls it must also move the count from unsent
    // to sent, or the wrong counter is lowered here.
    std::uint32_t& counter = sent_ ? s.sent_frames : s.unsent_frames;
    platform::runtime::assert_that(counter != 0, "source frame underflow");
    --counter;
    unreferenced = work_.release_locked();
  }
  if (unreferenced != nullptr) internal::free_ledger(unreferenced);
}

bool SourceFrame::set_recovery_limit(RecoveryLimit limit) {
  std::lock_guard lock(once_mutex_);
  if (recovery_limit_) return false;
  recovery_limit_ = std::move(limit);
  return true;
}

bool SourceFrame::set_native_receipt(NativeReceipt receipt) {
  std::lock_guard lock(once_mutex_);
  // An empty receipt does not fill the slot, so a later call can still set one.
  if (native_receipt_) return false;
  native_receipt_ = std::move(receipt);
  return true;
}

// Set-once slots: once filled they never change, so a reference stays valid.
const std::optional<RecoveryLimit>& SourceFrame::recovery_limit() const {
  std::lock_guard lock(once_mutex_);
  return recovery_limit_;
}

const NativeReceipt& SourceFrame::native_receipt() const {
  std::lock_guard lock(once_mutex_);
  return native_receipt_;
}

// ---- Packet ----

Packet Packet::adopt(Work work, std::uint64_t cost, std::shared_ptr<SourceFrame> frame) {
  // Adds nothing to the total: the caller must have charged `cost` already, since dropping the
  // packet subtracts it. Uses an ordinary handle, so the mutex need not be held.
  return Packet(internal::HolderRef::handle(std::move(work)), cost, std::move(frame));
}

// Returns this packet's own cost before taking the other's: moving a packet of 300 over one of
// 1,200 on the same Work lowers the total by 1,200. The source is left with cost 0 and no Work, so
// its destructor returns nothing. `release` locks the Work's mutex, which the caller must not
// hold.
Packet& Packet::operator=(Packet&& o) noexcept {
  if (this != &o) {
    if (work_) release();
    work_ = std::move(o.work_);
    cost_ = std::exchange(o.cost_, 0);
    frame_ = std::move(o.frame_);
  }
  return *this;
}

}  // namespace tavric_host::native_source_work
