// Per stream the key-request record and the outage holes the viewer gave up
// on, handed out by the hub (`hub->key_requests()`). The records live under
// the hub's inner lock beside the lane table and start afresh with each lane
// epoch; the refusal and failed-hole counters are the book's own, and so is
// each stream's mark of its last request that stood as a loss naming no unit
// (kept across lane epochs, under a lock only ever held alone).
//
//   hub->key_requests().with_key_request(sid, [&](KeyRequestView& view) { ... });
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "host/viewer_feedback/feedback/key_requests.h"

namespace tavric_host::dc_outage {
struct RequestHole;
}  // namespace tavric_host::dc_outage

namespace tavric_host::feedback {

class SessionFeedback;

class KeyRequestBook {
 public:
  explicit KeyRequestBook(SessionFeedback& hub) : hub_(hub) {}
  KeyRequestBook(const KeyRequestBook&) = delete;
  KeyRequestBook& operator=(const KeyRequestBook&) = delete;

  // Runs `check` under the inner lock over the stream's view; the record
  // starts afresh when the lane's epoch changes.
  void with_key_request(std::uint32_t sid, const std::function<void(KeyRequestView&)>& check);
  void count_key_refusal(KeyRefusalKind kind);
  KeyRefusalCounts key_refusals() const;
  // Kept by the lane's recovery for the lane at `epoch`; a stale epoch or a
  // stream that is not live is ignored (false). The key in delivery and the
  // recovery key in delivery are the lane's own flags (`ByteLedger::cell_one`
  // and `cell_two`), read by `with_key_request`.
  bool allow_reference_recovery(std::uint32_t sid, std::uint32_t epoch, bool on);
  // The viewer gave up on an outage hole of the stream's live lane. Ignored
  // (false) for a stream that is not live, another epoch, or no epoch once
  // multistream was negotiated.
  bool receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch);
  // ... and when `hole` names this session's repair handle of that very lane
  // (its stream, live epoch and source generation, in canonical decimals),
  // the key the handle delivered at the hole's (wire generation, seq) is
  // expired for the viewer. Any failed check ignores the report.
  bool receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch, const dc_outage::RequestHole& hole);
  std::uint64_t receiver_holes_failed() const noexcept { return holes_failed_.load(std::memory_order_relaxed); }
  // Runs `f` over the stream's mark (wall µs of its last request admitted as
  // a loss naming no unit; none before the first).
  template <typename F>
  auto with_unnamed_loss_mark(std::uint32_t sid, F&& f) {
    std::lock_guard lock(unnamed_mutex_);
    return std::forward<F>(f)(unnamed_at_[sid]);
  }

 private:
  // The live epoch a failed hole report counts for; none when it does not.
  std::optional<std::uint32_t> failed_hole_lane(std::uint32_t sid, std::optional<std::uint32_t> epoch);
  SessionFeedback& hub_;
  std::map<std::uint32_t, KeyRequestRecord> key_requests_;  // under the hub's inner lock
  std::array<std::atomic<std::uint64_t>, 6> key_refusals_{};
  std::atomic<std::uint64_t> holes_failed_{0};
  std::mutex unnamed_mutex_;
  std::map<std::uint32_t, std::optional<std::uint64_t>> unnamed_at_;
};

}  // namespace tavric_host::feedback
