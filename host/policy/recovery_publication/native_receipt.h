// The record of one native key-recovery output, from its claim through its
// publication by an encoder to its presentation on the viewer or its
// retirement. The owner hands it out with a native claim; everyone touching
// that recovery shares the same record: source admission and the network plan
// record what they observed, the encoder sinks publish through a Submission,
// the recovery watch confirms presentation, the owner retires it at the claim
// deadline. Every diagnostic snapshot and timeline row about the recovery
// comes from it.
//
//   auto receipt = owner.claim_native_with_source(source, wall_us, window_us, {});
//   receipt->bind_timeline(allocator_id);
//   auto output = receipt->subscribe_output();   // Pending → Published → Retired
//
// Every operation holds the receipt's own lock for its whole run and calls
// nothing else under it, except that `published` writes its timeline row and
// the output changes are announced while it is held. Lock order: the owner's
// lock before a receipt's, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/recovery_publication/native_diagnostic.h"
#include "host/policy/recovery_publication/vocabulary.h"
#include "platform/runtime/watch.h"

namespace tavric_host::recovery_publication {

class Owner;
namespace internal {
struct Core;
}  // namespace internal

// Pending until its first publication, then Published, and Retired at the
// end; the publishing encoder and frame id are in NativeReceiptState::published.
enum class NativeOutput : std::uint8_t { Pending, Published, Retired };

// How an unresolved receipt ended: at its claim deadline, or dropped.
struct Retirement {
  enum class Kind : std::uint8_t { Cutoff, Dropped };
  Kind kind = Kind::Dropped;
  Instant at;  // Cutoff only
  bool operator==(const Retirement&) const = default;
};

// Declaration order is the printed order.
struct NativeReceiptState {
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  std::uint64_t accepted_us = 0;
  std::uint64_t claim_deadline_us = 0;
  Instant claim_deadline;
  std::uint64_t registered_attempts = 0;
  std::uint64_t failed_attempts = 0;
  NativeOutput output = NativeOutput::Pending;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> published;  // (encoder, fid); kept after retirement
  std::optional<Retirement> retired;
  std::optional<Instant> receiver_request_at;
  std::optional<InstantPair> receiver_window;
  std::optional<Instant> presented_at;
  NativeSourceDiagnostic source_diagnostic;
};

std::string diagnostic(const NativeReceiptState& state);
// "Pending", "Published { encoder: 4, fid: 30 }" (from the state), "Retired".
std::string output_diagnostic(const NativeReceiptState& state);
std::string diagnostic(const Retirement& retirement);

// Timeline lanes and reason codes of receipt rows.
inline constexpr std::uint8_t kTimelineOutputLane = 10;
inline constexpr std::uint8_t kTimelineCostLane = 11;
inline constexpr std::uint8_t kTimelineReceiptLane = 26;
inline constexpr std::uint8_t kTimelineOutputRefused = 33;
inline constexpr std::uint8_t kTimelineOutputCost = 34;
inline constexpr std::uint8_t kTimelineOutputPublished = 35;

// Cloning shares the record.
class NativeReceipt {
 public:
  // A receipt without an owner link (owner() is none).
  explicit NativeReceipt(NativeReceiptState state);
  // A receipt of `owner`'s claim; the link does not keep the owner alive.
  NativeReceipt(NativeReceiptState state, const Owner& owner);

  NativeReceiptState snapshot() const;
  std::uint64_t serial() const { return snapshot().serial; }
  bool same(const NativeReceipt& other) const noexcept { return shared_ == other.shared_; }
  // False only for a moved-from handle.
  bool valid() const noexcept { return shared_ != nullptr; }
  // The owner that made the claim, while it exists.
  std::optional<Owner> owner() const;
  // Wakes on every change of the output.
  platform::runtime::watch::Receiver<NativeOutput> subscribe_output() const;

  // Rows about this receipt also go to `allocator` (non-zero). Four distinct
  // allocators are kept; a fifth only sets timeline_overflow.
  void bind_timeline(std::uint64_t allocator) const;
  // Counted only while the output is pending.
  void source_observation(const NativeSourceObservation& observation) const;
  // Pins the receiver window; a window with the same end keeps its pinned
  // start. Returns the start in force.
  Instant pin_receiver_window(Instant start, Instant end) const;
  // The native lane refused an output of this recovery. `from` names the
  // receipt and output identity the refusal concerns; the identity is kept
  // only when that is this receipt. Writes two timeline rows per target (the
  // refusal's own allocator, else every bound one) and records the refusal
  // while the output is pending.
  void output_refused(NativeOutputRefusal refusal,
                      const std::optional<std::pair<NativeReceipt, NativeOutputIdentity>>& from) const;
  // The first publication; false once the output left Pending.
  bool published(std::uint64_t encoder, std::uint32_t fid) const;
  // Confirms presentation at `at` (not after the claim deadline) of a
  // published output, or of one retired at its cutoff after publication.
  bool mark_presented(Instant at, Instant now) const;
  bool mark_presented(Instant at) const { return mark_presented(at, std::chrono::steady_clock::now()); }
  // Retires a published output whose claim deadline passed at `now`; true
  // while it stays published.
  bool settle_published(Instant now, bool inclusive) const;
  // While published: the claim deadline to watch.
  std::optional<Deadline> watched_deadline() const;
  // One row per bound allocator on the receipt's lane; `freeze` also stops
  // those allocators' captures. Written after the receipt's lock is released.
  void timeline_event(std::uint8_t code, const std::vector<std::int64_t>& values, bool freeze) const;

  // The owner's side. Retires a pending output (false when it was not).
  bool retire_pending(Retirement retirement) const;
  // Retires a published output evicted from the owner's book as Dropped.
  bool drop_published() const;
  // Counts a source-work selection while pending.
  void note_selected() const;
  // A registered submission of this recovery was abandoned.
  void note_failed_submission(const NativeSubmissionFailure& failure) const;

  // Runs `f` on the state under the receipt's lock.
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(shared_->mu);
    return f(shared_->state);
  }

 private:
  struct Shared {
    Shared(NativeReceiptState s, std::weak_ptr<internal::Core> o);
    std::mutex mu;
    NativeReceiptState state;
    platform::runtime::watch::Sender<NativeOutput> output;
    std::weak_ptr<internal::Core> owner;
  };
  // Under the lock: announces the state's output.
  static void announce(Shared& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavric_host::recovery_publication
