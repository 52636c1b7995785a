// What keeps replacing VideoToolbox sessions safe for one capture producer.
//
// - `EncoderOutputLease`: one per session. Whether its outputs may still be
//   published, and whether it still owes its first key frame (deltas are
//   refused, and reported lost, until that key comes out).
// - `EncoderLifecycle` / `EncoderLifecyclePermit`: one build, install or
//   retirement at a time per producer, run on the producer's "vt-lifecycle"
//   thread so that no capture callback waits for VideoToolbox.
// - `BaseOutputProof`: what the producer's encoders actually emitted (highest
//   output and key fid), shared by every sink and build of the producer.
// - `DeferredRefinement`: after an idle refresh and the first real frame that
//   follows it went out at the reduced idle rate, exactly two refinement
//   frames follow, each released only by the output of the one before.
//
//   auto lease = EncoderOutputLease::pending(losses);
//   lease->activate(next_fid);
//   bool key = want_key || lease->force_once(next_fid, encoder.session_tag());
//   ...  // on the output thread, under lease->publish:
//   if (!lease->accept_output(au.fid, au.keyframe)) return;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/policy/key_budget/submissions.h"

namespace tavric_host::encode_vt_mac {
struct VtAu;
class LossBook;
}  // namespace tavric_host::encode_vt_mac

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}

namespace tavric_host::capture_mac::encoder_lifecycle {

// ---- output lease ------------------------------------------------------------------

class EncoderOutputLease {
 public:
  // `forced_plus_one` value: a key is owed and no forced submission is out.
  static constexpr std::uint64_t FORCE_NEXT = std::numeric_limits<std::uint64_t>::max();

  // Active, no key owed.
  EncoderOutputLease() = default;
  EncoderOutputLease(const EncoderOutputLease&) = delete;
  EncoderOutputLease& operator=(const EncoderOutputLease&) = delete;

  // Inactive with a key owed: every replacement session starts with one.
  // Its refusals are noted lost in `losses`, the book of the session it
  // leases (none: not noted).
  static std::shared_ptr<EncoderOutputLease> pending(std::shared_ptr<encode_vt_mac::LossBook> losses);

  // Outputs below `fid` are refused from now on; a key is owed; active last.
  void activate(std::uint32_t fid);
  // True exactly once per owed key: the submission of `fid` must be forced to
  // a key. Remembers `session` as the session later refusals are charged to.
  bool force_once(std::uint32_t fid, std::uintptr_t session);
  // Whether an output may be published. A delta while a key is owed is
  // refused, re-arms the forced key once the forced submission (or a later
  // one) came out as a delta, and is reported lost so the held frame it
  // carries does not look stuck inside the encoder.
  bool accept_output(std::uint32_t fid, bool key);

  std::atomic<bool> active{true};
  std::atomic<bool> key_owed{false};
  std::atomic<std::uint64_t> forced_plus_one{0};
  std::atomic<std::uintptr_t> session{0};
  std::atomic<bool> poll_pending{false};
  std::atomic<std::uint32_t> min_fid{0};
  // Held by the output sink for one unit's whole publication and by whoever
  // retires the session, so no output is published after retirement.
  std::mutex publish;
  // Where refused outputs are noted lost; none: nowhere.
  std::shared_ptr<encode_vt_mac::LossBook> losses;
};

// ---- lifecycle slot ------------------------------------------------------------------

using LifecycleJob = std::move_only_function<void()>;

namespace internal {
struct JobChannel;
}

class EncoderLifecyclePermit;

class EncoderLifecycle {
 public:
  EncoderLifecycle();
  ~EncoderLifecycle();
  EncoderLifecycle(const EncoderLifecycle&) = delete;
  EncoderLifecycle& operator=(const EncoderLifecycle&) = delete;

  // Reserves the slot without blocking; none when it is taken. The first
  // reservation starts the "vt-lifecycle" thread.
  std::optional<EncoderLifecyclePermit> try_reserve();
  // Reserves and runs `job` on the worker; false (the job is dropped on the
  // calling thread) when the slot is taken.
  bool try_run(LifecycleJob job);

  bool busy() const noexcept { return busy_->load(std::memory_order_acquire); }
  // Blocks until the slot is free (tests and orderly shutdown).
  void wait_until_free() const noexcept;

 private:
  std::once_flag started_;
  std::shared_ptr<internal::JobChannel> channel_;
  std::shared_ptr<std::atomic<bool>> busy_;
};

// While a permit exists the producer's lifecycle slot is reserved.
class EncoderLifecyclePermit {
 public:
  EncoderLifecyclePermit(EncoderLifecyclePermit&& other) noexcept;
  EncoderLifecyclePermit& operator=(EncoderLifecyclePermit&&) = delete;
  EncoderLifecyclePermit(const EncoderLifecyclePermit&) = delete;
  ~EncoderLifecyclePermit();

  // Hands `job` to the worker; the permit travels with it and is released
  // when the job ends (normally or by unwinding).
  void run(LifecycleJob job) &&;

 private:
  friend class EncoderLifecycle;
  EncoderLifecyclePermit(std::shared_ptr<internal::JobChannel> channel, std::shared_ptr<std::atomic<bool>> busy);

  std::shared_ptr<internal::JobChannel> channel_;
  std::shared_ptr<std::atomic<bool>> busy_;
};

// Whether a full-resolution build may start now.
struct RecoverSource {};  // the source generation moved: rebuild the source instead
struct Deferred {};       // the slot is taken: try again later
struct Build {
  EncoderLifecyclePermit permit;
};
using FullresBuildAdmission = std::variant<RecoverSource, Deferred, Build>;

FullresBuildAdmission admit_fullres_build(const chain::CaptureChain& chain, std::uint64_t build_generation,
                                          EncoderLifecycle& lifecycle);

// ---- deferred refinement -------------------------------------------------------------

struct RefinementIdentity {
  std::uint64_t gen = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const RefinementIdentity&, const RefinementIdentity&) = default;
};

enum class RefinementRole : std::uint8_t { Wake, Successor };

struct RefinementPending {
  std::uint32_t fid = 0;
  RefinementRole role = RefinementRole::Wake;
};

struct RefinementWindow {
  std::uint64_t token = 0;
  std::uint64_t turn = 0;
  RefinementIdentity identity;
  std::uintptr_t session = 0;
  std::uint8_t remaining = 0;
  std::optional<RefinementPending> pending;
  std::uint64_t due_us = 0;
};

// When the next refinement frame may be staged.
struct RefinementTick {
  std::uint64_t token = 0;
  std::uint64_t turn = 0;
  std::uint64_t due_us = 0;
  friend bool operator==(const RefinementTick&, const RefinementTick&) = default;
};

// Always used under `BaseOutputProof::refinement`'s lock.
struct DeferredRefinement {
  static constexpr std::uint8_t SUCCESSORS = 2;
  static constexpr std::uint64_t SPACING_US = 500'000;

  std::optional<RefinementIdentity> last_idle;
  std::optional<std::pair<RefinementIdentity, std::uint32_t>> pending_low_idle;
  std::optional<RefinementWindow> window;
  std::uint64_t next_token = 0;

  void clear();
  void mark_low_idle(RefinementIdentity identity, std::uint32_t fid);
  std::optional<std::pair<std::uint64_t, RefinementRole>> arm_wake(RefinementIdentity identity, std::uintptr_t session,
                                                                   std::uint32_t fid);
  std::optional<std::pair<std::uint64_t, RefinementRole>> arm_successor(RefinementIdentity identity,
                                                                        std::uintptr_t session, std::uint32_t fid,
                                                                        std::optional<std::uint64_t> required_token,
                                                                        bool real);
  void remap_retry(std::uint32_t old_fid, std::uint32_t new_fid, bool key);
  std::optional<RefinementTick> output(std::uint64_t build_gen, std::uint32_t fid, bool key, bool idle_refresh,
                                       std::uint64_t now_us);
};

// ---- producer-wide output proof ------------------------------------------------------

class BaseOutputProof {
 public:
  // `key_budget` may be null when no ladder records submissions.
  explicit BaseOutputProof(std::unique_ptr<key_budget::Submissions> key_budget = nullptr)
      : key_budget_(std::move(key_budget)) {}
  BaseOutputProof(const BaseOutputProof&) = delete;
  BaseOutputProof& operator=(const BaseOutputProof&) = delete;

  // Raises the highest output fid (and, for a key, the highest key fid).
  void note(std::uint32_t fid, bool key);
  std::optional<std::uint32_t> out_fid() const noexcept;
  std::optional<std::uint32_t> key_fid() const noexcept;

  // Runs `f` with the key-budget book (null when there is none) under its lock.
  template <typename F>
  decltype(auto) with_key_budget(F&& f) {
    std::lock_guard lock(key_budget_mu_);
    return std::forward<F>(f)(key_budget_.get());
  }

  // Keeps every lease of the producer's sessions that still exists; dead
  // ones are pruned as new ones come.
  void track_lease(const std::shared_ptr<EncoderOutputLease>& lease);
  std::vector<std::shared_ptr<EncoderOutputLease>> live_leases();

  EncoderLifecycle lifecycle;
  // Bumped each time the capture loop (re)starts a stream; a sink made under
  // an older value publishes nothing.
  std::atomic<std::uint64_t> callback_incarnation{0};

  std::mutex refinement_mu;
  DeferredRefinement refinement;
  std::mutex refinement_sink_mu;
  std::weak_ptr<zc_sink::ZcSink> refinement_sink;

 private:
  std::atomic<std::uint64_t> out_plus_one_{0};
  std::atomic<std::uint64_t> key_plus_one_{0};
  std::mutex key_budget_mu_;
  std::unique_ptr<key_budget::Submissions> key_budget_;
  std::mutex leases_mu_;
  std::vector<std::weak_ptr<EncoderOutputLease>> leases_;
};

// Notes the unit in the proof and logs the provenance of key frames (an IDR
// nobody asked for means the encoder decided on its own). Called by every
// base output sink before it broadcasts.
void note_base_au_provenance(const encode_vt_mac::VtAu& unit, chain::CaptureChain& chain, BaseOutputProof& proof);
void note_base_au_provenance_at(const encode_vt_mac::VtAu& unit, chain::CaptureChain& chain, BaseOutputProof& proof,
                                std::uint64_t now_us);

}  // namespace tavric_host::capture_mac::encoder_lifecycle
