// The key-frame recovery owner of one capture chain. Every capture chain has
// exactly one, made empty when the chain starts and shared, as a cheap handle,
// by everything that touches the chain's key-frame recovery:
//   - the request path decides whether a viewer's loss is repaired with a full
//     key, a reference frame the viewers already hold, by the open claim
//     (coalesced), or not at all (`request_for_source`);
//   - the encoders take the armed key request (`take_key_request`) and submit
//     the recovery frame through their `Receipts` book;
//   - the lanes report publication, discard and outage of the recovery frame,
//     and the viewers report what they decoded (`viewer_fact_observed`);
//   - tasks carrying the chain's lanes service the owner's deadlines.
// The owner keeps one current claim with its episode, up to 64 surviving
// earlier reference episodes, the per-viewer facts that make a cheaper
// reference recovery possible, and publishes its next deadline on a watch.
// Opened episodes and taken key requests go to the recorder it is made with,
// if any (see recorder.h).
//
//   auto owner = Owner::make();
//   owner.register_viewer(/*viewer=*/7, /*epoch=*/1);
//   auto d = owner.request_for_source([] { return 3; }, {.sid = 0}, KeyframeReason::SubscriberJoin, {});
//   // d.kind == Decision::Kind::Full; the next capture takes it:
//   auto [taken, selection] = owner.take_key_request(3);
//
// One mutex guards all of an owner's state; no operation holds it across an
// await. Lock order: an encoder's receipts book, then the owner, then a
// native receipt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/recorder.h"
#include "host/policy/recovery_publication/vocabulary.h"
#include "platform/runtime/watch.h"

namespace tavric_host::recovery_publication {

namespace internal {
struct Core;
}  // namespace internal

class Selection;
class Token;

// A lane published the recovery frame to one viewer.
struct PublicationReport {
  std::optional<std::uint32_t> wire_seq;
  std::uint64_t viewer = 0;
  std::uint64_t lane_a = 0;
  std::uint64_t lane_b = 0;
  std::uint64_t source = 0;
  std::uint64_t published_wall_us = 0;
  std::uint64_t key_bytes = 0;
  std::uint64_t base_allowance_us = 0;
  std::int64_t spread_allowance_us = 0;
  std::uint64_t rate_bps = 1;
  std::uint32_t epoch = 0;
  std::uint32_t fid = 0;
};

// Repair of the published full key failed on one lane.
struct RepairReport {
  std::uint64_t viewer = 0;
  std::uint64_t lane_a = 0;
  std::uint64_t source = 0;
  std::uint32_t epoch = 0;
  std::uint64_t lane_b = 0;
  std::uint32_t wire_seq = 0;
  std::uint32_t fid = 0;
};

// The owner's view of its current claim, for the native path's diagnostics.
struct NativePendingDiagnostic {
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  Instant deadline;
  bool selected = false;
  bool ordinary_ready = false;
  std::optional<std::uint64_t> encoder;
  std::optional<NativeReceiptState> receipt;
};
std::string diagnostic(const NativePendingDiagnostic& pending);

// What tests and diagnostics read of the current claim and its episode.
struct ClaimView {
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  bool ordinary_ready = false;
  bool selected = false;
  bool reference = false;
  std::optional<std::uint64_t> encoder;
  std::optional<EpisodeKind> kind;  // none: a claim without episode
  std::optional<Phase> phase;
  std::optional<std::uint32_t> recovery_fid;
  std::optional<std::uint32_t> wire_seq;
  std::optional<Instant> delivery_deadline;
};

struct OwnerView {
  std::optional<ClaimView> current;
  std::map<std::uint64_t, ClaimView> survivors;
  std::optional<ClaimView> last_published;
  std::optional<std::uint32_t> reference_floor;
  std::optional<std::uint64_t> encoder;
  std::optional<std::uint64_t> source;
  bool awaiting_reference = false;
  bool has_reference_fact = false;
  std::uint64_t serviced_count = 0;
  std::uint64_t max_overdue_us = 0;
  std::uint64_t last_serviced_serial = 0;
  std::uint8_t last_serviced_outcome = 255;
  // viewer → (epoch, active, current, decoded fid)
  std::map<std::uint64_t, std::tuple<std::uint32_t, bool, bool, std::optional<std::uint32_t>>> viewers;
};

class Owner {
 public:
  // An empty owner on the system clocks; its events go to `recorder`.
  static Owner make(std::shared_ptr<RecoveryRecorder> recorder = nullptr);
  static Owner with_clock(Clock clock, std::shared_ptr<RecoveryRecorder> recorder = nullptr);

  // ---- Deadlines and servicing ----
  // Settles at `now` (inclusive); the pending deadline (current and survivors).
  std::optional<Deadline> service(Instant now) const;
  std::optional<Deadline> wake_at() const;
  std::optional<Deadline> next_deadline() const;
  std::optional<Deadline> pending_deadline() const;
  platform::runtime::watch::Receiver<std::optional<Deadline>> subscribe() const;
  bool needs_capture() const;
  bool can_claim() const;
  bool can_claim_full() const;
  bool reference_episode_open() const;
  bool managed() const;
  void invalidate() const;
  std::optional<std::pair<NativePendingDiagnostic, Token>> pending_native_diagnostic() const;

  // ---- Requests and claims ----
  Decision request_for_source(const std::function<std::uint64_t()>& chain_source, const RecoveryRequester& requester,
                              KeyframeReason reason, const RecoveryRequest& request) const;
  std::optional<Token> claim_full_source(std::uint64_t chain_source) const;
  // A native claim; `hook` runs when a new receipt is made.
  std::optional<NativeReceipt> claim_native_with_source(std::uint64_t chain_source, std::uint64_t wall_now_us,
                                                        std::uint64_t window_us,
                                                        const std::function<void()>& hook) const;
  // A structural key for the chain of `chain_source`, unless the current
  // claim of that source is a native one still waiting for its output: then
  // nothing is armed and, with `touch`, the receipt notes that the receiver
  // asked again (unless it is retired). Otherwise `arm_structural` runs
  // (after the owner's lock is released) and the result is true.
  bool arm_structural_unless_native_pending_for(bool touch, std::uint64_t chain_source,
                                                const std::function<void()>& arm_structural) const;
  std::optional<Token> adopt_standing_source_claim(std::uint64_t source) const;
  // Withdraws the claim of `serial` made for a source its taker cannot use:
  // the current claim when it is that one, and its surviving entry. The
  // deadline watch hears of it only when the next deadline changed.
  void withdraw_claim(std::uint64_t serial) const;
  std::pair<bool, std::optional<Selection>> take_key_request(std::uint64_t source) const;
  std::optional<Selection> select_source_work(std::uint64_t source, bool structural) const;
  std::optional<Selection> join_structural_request(std::uint64_t source) const;
  // Clears every claim, then runs `action` under the owner's lock.
  template <typename F>
  auto invalidate_with(F&& action) const {
    auto lock = lock_for_invalidation();
    return action();
  }

  // ---- Viewer facts and lane reports ----
  void register_viewer(std::uint64_t viewer, std::uint32_t epoch) const;
  void detach(std::uint64_t viewer, std::uint32_t epoch) const;
  void viewer_fact_observed(std::uint64_t viewer, std::uint32_t epoch, std::optional<std::uint64_t> source,
                            std::optional<std::uint64_t> dgen, std::optional<std::uint32_t> decoded_fid,
                            bool reference_current, std::uint64_t reported_wall_us,
                            std::optional<Instant> decoded_at) const;
  void reference_fact(std::uint64_t source, std::uint64_t encoder, std::uint32_t fid) const;
  void fail_reference(std::string_view why) const;
  void published(const PublicationReport& report) const;
  void discarded_by(std::uint64_t viewer, std::uint32_t epoch, std::uint64_t source, std::uint32_t fid) const;
  void abandoned(std::uint64_t source, std::uint64_t viewer, std::uint32_t epoch, std::uint64_t lane_a,
                 std::uint64_t lane_b, std::uint32_t wire_seq) const;
  void repair_failed(const RepairReport& report) const;

  OwnerView view() const;
  bool same(const Owner& other) const noexcept { return core_ == other.core_; }
  Instant now() const;

 private:
  friend class WeakOwner;
  friend class NativeReceipt;
  friend class Token;
  friend class Selection;
  friend class Submission;
  friend class Receipts;
  explicit Owner(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> lock_for_invalidation() const;

  std::shared_ptr<internal::Core> core_;
};

class WeakOwner {
 public:
  explicit WeakOwner(const Owner& owner) : core_(owner.core_) {}
  std::optional<Owner> upgrade() const;

 private:
  std::weak_ptr<internal::Core> core_;
};

}  // namespace tavric_host::recovery_publication
