// The last key frame of one capture chain and what it cost: the key the
// chain's viewers hold, the evidence the ladder's key budget reads of it
// (present only for a key of the current generation sent at a known applied
// rate) and the AV1 encoders' budget sessions, so a superseded encoder's
// late key records nothing.
//
//   chain->keyframes().set_last_keyframe(unit);                 // forgets the old key's evidence
//   chain->keyframes().record_key_budget(unit, applied_bps);
//   const auto ev = chain->keyframes().last_key_budget();
//
// Held by the `CaptureChain` of the stream, which reads its source
// generation to it; written by the base path's output sinks and the AV1
// worker, read by the key-budget evidence on any thread. Two locks, never
// held together: one for the key, one for the evidence (and the session
// check that gates it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "host/media/video_au/base_au.h"

namespace tavric_host::capture_mac::chain {

// What a key frame of the current source cost, kept for the ladder's key
// budget: present only for a key of the current generation sent at a known
// applied rate.
struct KeyBudgetEvidence {
  std::uint32_t fid = 0;
  std::size_t bytes = 0;
  std::uint64_t src_gen = 0;
  std::optional<std::string> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t applied_bps = 0;
  friend bool operator==(const KeyBudgetEvidence&, const KeyBudgetEvidence&) = default;
};

class KeyframeBook {
 public:
  // `generation` is the chain's source generation, which outlives the book.
  explicit KeyframeBook(const std::atomic<std::uint64_t>& generation) : generation_(generation) {}
  KeyframeBook(const KeyframeBook&) = delete;
  KeyframeBook& operator=(const KeyframeBook&) = delete;

  std::optional<video_au::BaseAu> last_keyframe() const;
  // A new key frame makes the previous key's budget evidence stale.
  void set_last_keyframe(video_au::BaseAu unit);
  // Records what a key unit cost when it belongs to the current source and
  // its applied rate is known; otherwise forgets the evidence.
  void record_key_budget(const video_au::BaseAu& unit, std::optional<std::uint32_t> applied_bps);
  // The same for an AV1 encoder's key: ignored unless `session` is still the
  // chain's current AV1 budget session (a superseded encoder's late key).
  void record_key_budget_session(const video_au::BaseAu& unit, std::optional<std::uint32_t> applied_bps,
                                 std::optional<std::uint64_t> session);
  // A new AV1 encoder's budget session; older sessions record nothing and
  // the stored evidence is forgotten.
  std::uint64_t begin_av1_budget_session();
  // The AV1 budget session in force (0: none begun).
  std::uint64_t av1_budget_session() const { return av1_budget_session_.load(std::memory_order_acquire); }
  std::optional<KeyBudgetEvidence> last_key_budget() const;
  void clear_key_budget();

 private:
  const std::atomic<std::uint64_t>& generation_;
  mutable std::mutex last_keyframe_mu_;
  std::optional<video_au::BaseAu> last_keyframe_;
  mutable std::mutex key_budget_mu_;
  std::optional<KeyBudgetEvidence> last_key_budget_;
  std::atomic<std::uint64_t> av1_budget_session_{0};
};

}  // namespace tavric_host::capture_mac::chain
