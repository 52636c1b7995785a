// The byte ledger of one native viewer session.
//
// Every object that stands for bytes committed to the viewer (an encoder
// reservation, an encoded access unit, a packet, an optional, discovery,
// secondary or audio reservation) holds a clone of the viewer's `Work` and its
// own cost: it adds the cost when it is made and subtracts exactly what it
// still carries when it is dropped, so `total` is always the sum of what is
// alive. There is no release call. Closing stops new work at once and empties
// the Work's publications; holders made before keep their bytes until dropped.
//
//   Work work;                                     // fresh open ledger
//   auto p = work.independent_packet(1'200);       // total 1,200
//   p.reset();                                     // total 0
//   work.close_because("superseded");              // 16,384 drain bytes
//
// Rules: one mutex per Work, held briefly, never across a wait or a call out;
// several Works are locked in ascending address order of their mutexes; a
// publication's mutex is never held with a Work's; the close handler and the
// allocation waiter run after the mutex is released. Counters are unsigned
// 64-bit and every addition is checked.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/ports.h"
#include "host/media/native_source_work/pushback.h"
#include "host/media/native_source_work/recovery_limit.h"
#include "platform/runtime/panic.h"

namespace tavric_host::native_source_work {

namespace discovery {
struct Epoch;
}
namespace audio {
struct Allocation;
}
namespace secondary {
struct Allocation;
}
namespace internal {
struct PublicationCore;
}

// The source service the congestion controller publishes into a Work.
struct Service {
  Instant observed_at{};
  std::uint64_t encoder_bps = 0;
  std::uint64_t pacer_bps = 0;
  std::optional<Instant> next_send_at;
  bool operator==(const Service&) const = default;
};

// The bound packetization of the Work's packets.
struct NativePricing {
  std::weak_ptr<const SendBook> send_book;
  std::uint64_t max_packet_bytes = 0;
  std::uint8_t codec_kind = 255;  // 255: nothing bound
};

// The viewer's video allowance with the 64-bit rate ceiling installed with it.
struct VideoAllowance {
  ladder_alloc::network::NativeVideoAllowance allowance;
  std::uint64_t rate_ceiling_bps = 0;
  std::uint64_t current_video_ip_bps() const { return video_ip_bps(allowance, rate_ceiling_bps); }
  bool operator==(const VideoAllowance&) const = default;
};

// The configured video allocation the controller publishes.
struct ConfiguredAllocation {
  ladder_alloc::network::ConfiguredVideoAllowance allowance;
  bool operator==(const ConfiguredAllocation&) const = default;
};

// Recovery-publication owner state held while a start-up claim is open.
struct BootstrapClaim {
  std::shared_ptr<void> owner_state;
  std::shared_ptr<void> deadline_sender;
};

inline constexpr std::uint64_t kSupersededDrainBytes = 16'384;
inline constexpr std::size_t kPublicationRegistryBound = 512;

// Every field is read and written under the Work's mutex.
struct State {
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::uint64_t future = 0;
  std::uint32_t open_encodings = 0;
  std::uint32_t unsent_frames = 0;
  std::uint32_t sent_frames = 0;
  bool closed = false;
  std::optional<std::string_view> close_reason;  // static texts only
  std::uint64_t drain_allowance = 0;
  std::function<void()> close_handler;
  std::deque<std::weak_ptr<internal::PublicationCore>> publications;
  std::uint32_t loss_tail_kind = 0;
  std::uint32_t loss_tail_count = 0;
  bool dependency_limit = false;
  NativePricing native_pricing;
  std::optional<std::uint64_t> diagnostic_allocator;
  pushback::Pushback pushback = pushback::Pushback::off();
  std::optional<Instant> last_admitted_at;
  std::optional<VideoAllowance> video_allowance;
  std::optional<Service> source_service;
  std::optional<ConfiguredAllocation> configured_allocation;
  std::uint64_t control_revision = 0;
  std::weak_ptr<std::function<void()>> allocation_waiter;
  bool allocation_waiter_set = false;
  std::optional<BootstrapClaim> bootstrap_claim;
  std::shared_ptr<discovery::Epoch> discovery_epoch;
  std::shared_ptr<const audio::Allocation> audio;
  std::optional<std::uint64_t> audio_permit;
  std::uint64_t audio_permit_serial = 0;
  std::shared_ptr<const secondary::Allocation> secondary;
  std::uint64_t secondary_custody = 0;

  // Removes dead publication references; the live count after.
  std::size_t purge_publications();
};

// A value copy of a Work's state; holds no lock.
struct Snapshot {
  bool closed = false;
  bool dependency_limit = false;
  std::uint32_t open_encodings = 0;
  std::uint32_t unsent_frames = 0;
  std::uint32_t sent_frames = 0;
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::uint64_t future = 0;
  std::uint64_t uncommitted = 0;
  std::uint32_t loss_tail_kind = 0;
  std::uint32_t loss_tail_count = 0;
  pushback::Pushback pushback = pushback::Pushback::off();
  std::optional<Instant> last_admitted_at;
  std::optional<VideoAllowance> video_allowance;
  std::optional<Service> source_service;
  std::optional<ConfiguredAllocation> configured_allocation;
  std::uint64_t control_revision = 0;
  std::optional<BootstrapClaim> bootstrap_claim;

  // Copies `state` and checks the ledger's invariant (fatal when broken).
  static Snapshot of(const State& state);
};

class Packet;
namespace internal {
class HolderRef;

// Spare storage for a Work's per-frame records (the encoder reservations),
// kept under the Work's mutex so a frame's reservations allocate nothing in
// the steady state.
class RecordPool {
 public:
  static constexpr std::size_t kBlockBytes = 128;
  static constexpr std::size_t kSpares = 16;
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool();
  // A block of kBlockBytes: a spare, or a fresh one.
  void* take_locked() {
    if (spares_ == nullptr) return ::operator new(kBlockBytes);
    Spare* block = spares_;
    spares_ = block->next;
    --count_;
    return block;
  }
  // Keeps `block` as a spare; when the pool is full, gives it back for the
  // caller to free after unlocking.
  void* give_back_locked(void* block) noexcept {
    if (count_ == kSpares) return block;
    spares_ = ::new (block) Spare{spares_};
    ++count_;
    return nullptr;
  }

 private:
  struct Spare {
    Spare* next;
  };
  Spare* spares_ = nullptr;
  std::size_t count_ = 0;
};
}  // namespace internal

class Work {
 public:
  // Woken by admission when it refuses a frame on the dependency limit.
  struct Notify {
    std::mutex mutex;
    std::vector<std::function<void()>> waiters;
    void notify_one();
  };
  // One allocation for the ledger and its notifier. It lives while a Work
  // handle or a holder's clone refers to it. Handles are counted atomically;
  // the clones holders make under the mutex (where they touch the ledger
  // anyway) are counted in `holders`, under the mutex, without an atomic
  // operation. `handles` falls to 0 only under the mutex, so whoever sees
  // both counts at 0 there frees it.
  struct Shared {
    std::mutex mutex;
    State state;
    Notify notify;
    std::atomic<std::uint64_t> handles{1};
    std::uint64_t holders = 0;  // under `mutex`
    internal::RecordPool pool;  // under `mutex`
  };

  // A fresh open ledger.
  Work();
  // A fresh open ledger labelled `id`, for callers that name their Works
  // (implicit: records and tests written before the ledger name Works `{id}`).
  Work(std::uint64_t id);  // NOLINT(google-explicit-constructor)
  Work(const Work& o) noexcept : id(o.id), shared_(o.shared_) {
    if (shared_) shared_->handles.fetch_add(1, std::memory_order_relaxed);
  }
  Work(Work&& o) noexcept : id(o.id), shared_(std::exchange(o.shared_, nullptr)) {}
  Work& operator=(const Work& o) noexcept {
    Work copy(o);
    std::swap(id, copy.id);
    std::swap(shared_, copy.shared_);
    return *this;
  }
  Work& operator=(Work&& o) noexcept {
    if (this != &o) {
      drop();
      id = o.id;
      shared_ = std::exchange(o.shared_, nullptr);
    }
    return *this;
  }
  ~Work() { drop(); }

  // A label that callers compare Works by; identity proper is `same`.
  std::uint64_t id = 0;

  bool same(const Work& other) const noexcept { return shared_ == other.shared_; }
  // Lock order of several Works.
  const void* address() const noexcept { return &shared_->mutex; }

  Snapshot snapshot() const;
  void close_because(std::string_view reason) const;
  std::optional<std::string_view> close_reason() const;
  // The error "source close handler already installed" when one is.
  std::expected<void, std::string_view> on_close(std::function<void()> handler) const;
  void publish_loss_tail(std::uint32_t kind, std::uint32_t count) const;
  bool enable_dependency_limit() const;
  std::optional<Packet> independent_packet(std::uint64_t bytes) const;
  bool bind_native_packetization(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                 const std::shared_ptr<const SendBook>& send_book) const;
  bool native_packetization_matches(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                    const std::shared_ptr<const SendBook>& send_book) const;
  std::optional<std::uint64_t> diagnostic_allocator_id() const;

  // Runs `f(State&)` under the Work's mutex and returns its result. For the
  // reservations of this module and of native source admission.
  template <typename F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return std::forward<F>(f)(shared_->state);
  }
  std::mutex& mutex() const noexcept { return shared_->mutex; }
  State& state_unlocked() const noexcept { return shared_->state; }
  Notify& notify() const noexcept { return shared_->notify; }
  // Spare reservation records; under the Work's mutex.
  internal::RecordPool& pool_unlocked() const noexcept { return shared_->pool; }

 private:
  friend class internal::HolderRef;
  struct Unset {};
  explicit Work(Unset) noexcept {}
  void drop() noexcept {
    if (shared_ == nullptr) return;
    // Not the last handle: one atomic step, no lock.
    std::uint64_t n = shared_->handles.load(std::memory_order_relaxed);
    while (n > 1) {
      if (shared_->handles.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        shared_ = nullptr;
        return;
      }
    }
    drop_last();
  }
  void drop_last() noexcept;
  Shared* shared_ = nullptr;
};

namespace internal {

// Frees a ledger nothing refers to any more; after its mutex is unlocked.
void free_ledger(Work::Shared* shared) noexcept;

// A holder's clone of its Work. One made under the Work's mutex is counted
// there (the holder takes that mutex again when it goes, and gives the clone
// up with it); one made outside is an ordinary handle.
class HolderRef {
 public:
  HolderRef() = default;
  // Counted under the Work's mutex, which the caller holds.
  static HolderRef locked(const Work& work) noexcept {
    HolderRef out;
    ++work.shared_->holders;
    out.work_.id = work.id;
    out.work_.shared_ = work.shared_;
    out.counted_ = true;
    return out;
  }
  // An ordinary handle.
  static HolderRef handle(Work work) noexcept {
    HolderRef out;
    out.work_ = std::move(work);
    return out;
  }
  HolderRef(HolderRef&& o) noexcept : work_(std::move(o.work_)), counted_(std::exchange(o.counted_, false)) {}
  HolderRef& operator=(HolderRef&& o) noexcept {
    if (this != &o) {
      reset();
      work_ = std::move(o.work_);
      counted_ = std::exchange(o.counted_, false);
    }
    return *this;
  }
  HolderRef(const HolderRef&) = delete;
  HolderRef& operator=(const HolderRef&) = delete;
  ~HolderRef() { reset(); }

  explicit operator bool() const noexcept { return work_.shared_ != nullptr; }
  // Whether giving the clone up needs the Work's mutex.
  bool counted() const noexcept { return counted_; }
  const Work& work() const noexcept { return work_; }

  // Gives a counted clone up; the caller holds the Work's mutex and, after
  // unlocking it, frees what this returns (the ledger, when this was the last
  // reference). An ordinary handle stays, for `reset` after unlocking.
  [[nodiscard]] Work::Shared* release_locked() noexcept {
    if (!counted_) return nullptr;
    counted_ = false;
    Work::Shared* shared = std::exchange(work_.shared_, nullptr);
    const bool last = --shared->holders == 0 && shared->handles.load(std::memory_order_acquire) == 0;
    return last ? shared : nullptr;
  }
  // Under the Work's mutex, takes `cost` back off the Work's total (a total
  // below it is the fault `overdrawn`) and gives a counted clone up; frees
  // the ledger after unlocking when this was its last reference. Without a
  // cost or a counted clone there is nothing to take back.
  void return_cost(std::uint64_t cost, std::string_view overdrawn) noexcept;
  // Gives the clone up (taking the Work's mutex when it is counted there).
  void reset() noexcept {
    if (counted_) {
      release_counted();
    } else {
      work_.drop();
    }
  }

 private:
  void release_counted() noexcept;
  Work work_{Work::Unset{}};
  bool counted_ = false;
};

}  // namespace internal

// Locks several Works together in ascending address order (duplicates once).
class MultiLock {
 public:
  explicit MultiLock(std::span<const Work* const> works);
  ~MultiLock();
  MultiLock(const MultiLock&) = delete;
  MultiLock& operator=(const MultiLock&) = delete;

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::mutex*, kInline> inline_;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled before use
  std::vector<std::mutex*> spill_;           // more than kInline Works
  std::span<std::mutex*> locked_;
};

// One viewer's record of one access unit; counts as unsent until handed to
// the wire. Shared by that viewer's holders of the unit.
class SourceFrame {
 public:
  // Counts the frame in `work`'s unsent frames; the caller holds its mutex.
  static std::shared_ptr<SourceFrame> make_locked(const Work& work, State& state);
  ~SourceFrame();
  SourceFrame(const SourceFrame&) = delete;
  SourceFrame& operator=(const SourceFrame&) = delete;

  const Work& work() const noexcept { return work_.work(); }
  // Set once: the first value stays.
  bool set_recovery_limit(RecoveryLimit limit);
  bool set_native_receipt(NativeReceipt receipt);
  const std::optional<RecoveryLimit>& recovery_limit() const;
  const NativeReceipt& native_receipt() const;
  // Under the Work's mutex.
  bool sent_locked() const noexcept { return sent_; }
  void mark_sent_locked() noexcept { sent_ = true; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // For make_locked (one allocation for the frame and its count).
  SourceFrame(Key /*unused*/, internal::HolderRef work) : work_(std::move(work)) {}

 private:
  internal::HolderRef work_;
  mutable std::mutex once_mutex_;
  std::optional<RecoveryLimit> recovery_limit_;
  NativeReceipt native_receipt_;
  bool sent_ = false;
};

// One packet's charged wire cost. Move-only; dropping it returns the cost.
class Packet {
 public:
  Packet(Packet&& o) noexcept
      : work_(std::move(o.work_)), cost_(std::exchange(o.cost_, 0)), frame_(std::move(o.frame_)) {}
  Packet& operator=(Packet&& o) noexcept;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() {
    if (work_) release();
  }

  // A packet whose `cost` is already counted in `work`'s total.
  static Packet adopt(Work work, std::uint64_t cost, std::shared_ptr<SourceFrame> frame = nullptr);
  // The same, made under `work`'s mutex, which the caller holds.
  static Packet adopt_locked(const Work& work, std::uint64_t cost, std::shared_ptr<SourceFrame> frame = nullptr) {
    return Packet(internal::HolderRef::locked(work), cost, std::move(frame));
  }

  const Work& work() const noexcept { return work_.work(); }
  std::uint64_t cost() const noexcept { return cost_; }
  const std::shared_ptr<SourceFrame>& source_frame() const noexcept { return frame_; }
  // Re-prices the packet (checked against the frame's recovery limit).
  std::expected<void, std::string_view> bind_cost(std::uint64_t cost);
  // Sets the cost; the caller holds the Work's mutex and has moved `total`.
  void set_cost_locked(std::uint64_t cost) noexcept { cost_ = cost; }
  // For a packet of a recovery-limited frame: a one-shot test that the
  // limit's maximum still covers the Work's total.
  std::optional<std::function<bool()>> recovery_admission() const;

 private:
  Packet(internal::HolderRef work, std::uint64_t cost, std::shared_ptr<SourceFrame> frame)
      : work_(std::move(work)), cost_(cost), frame_(std::move(frame)) {}
  void release() noexcept;
  internal::HolderRef work_;
  std::uint64_t cost_ = 0;
  std::shared_ptr<SourceFrame> frame_;
};

// The present instant: the runtime's clock inside a runtime (virtual in
// tests), the steady clock elsewhere.
Instant present();

// Checked arithmetic of the ledger.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Inline: made and dropped for every packet.
inline std::optional<Packet> Work::independent_packet(std::uint64_t bytes) const {
  if (bytes == 0) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  const auto total = checked_add(s.total, bytes);
  if (!total) return std::nullopt;
  if (s.closed) {
    if (s.drain_allowance < bytes) return std::nullopt;
    s.drain_allowance -= bytes;
  }
  s.total = *total;
  return Packet::adopt_locked(*this, bytes);
}

inline void internal::HolderRef::return_cost(std::uint64_t cost, std::string_view overdrawn) noexcept {
  if (cost == 0 && !counted_) return;
  Work::Shared* unreferenced = nullptr;
  {
    std::lock_guard lock(work_.mutex());
    State& s = work_.state_unlocked();
    platform::runtime::assert_that(s.total >= cost, overdrawn);
    s.total -= cost;
    unreferenced = release_locked();
  }
  if (unreferenced != nullptr) free_ledger(unreferenced);
}

inline void Packet::release() noexcept {
  work_.return_cost(cost_, "packet cost exceeds total work");
  cost_ = 0;
  frame_.reset();
  work_.reset();
}

}  // namespace tavric_host::native_source_work
