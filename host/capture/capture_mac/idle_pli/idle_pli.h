// Idle picture-loss trials: on a still desktop a native viewer's PLI may be
// answered by the next ordinary delta instead of a key frame.
//
// The peer's RTP controller owns one `IdlePliSession` and offers it each
// PLI's key-frame claim (`try_hold`); a claim it hands back is armed at once
// (the ordinary key). A held claim waits for the next changed content, which
// is submitted as a delta (the trial). When the viewer reports that delta (or
// a later delta of the same encoder session, if the encoder dropped the
// trial) presented within 1 s, no key is sent; on any doubt the claim is
// armed and the key is encoded from the newest retained image at once.
//
//   auto trials = IdlePliSession::make(settings, ports);   // one per peer
//   if (auto back = trials->try_hold(std::move(claim), presentation)) back->arm();
//   trials->abort_for_loss();                              // NACK or lag
//
// Capture side (the sink's queue only): `resolve_pending` before a key
// decision, `before_submit` at every real submission of source pixels,
// `note_unsent` for an image stashed or deferred instead, and
// `key_for_vt_session` when a submission is held.
//
// Lock order: the sink's `idle_pli_owner`, then a session's state, then its
// repeat budget. Checks run with no lock held, bracketed by a published
// state carrying a token (`Pending`, `Processing`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/capture/capture_mac/pixels.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}

namespace tavric_host::capture_mac::idle_pli {

// The newest AU sent to the peer while it is reported presented.
struct IdleAnchor {
  std::uint64_t src_gen = 0;
  std::uint64_t ordinal = 0;
  std::uint32_t fid = 0;
  friend bool operator==(const IdleAnchor&, const IdleAnchor&) = default;
};

// An encoder session: its tag and the sink's encoder epoch.
using VtSession = std::pair<std::uintptr_t, std::uint64_t>;

// A read-only view of a claim: it can say whether the claim is current, not
// arm or copy it.
class ClaimView {
 public:
  virtual ~ClaimView() = default;
  virtual bool current() const = 0;
};

// The peer's one-shot key-frame claim on the chain.
class TrialClaim {
 public:
  virtual ~TrialClaim() = default;
  virtual bool primary() const = 0;
  virtual std::shared_ptr<const ClaimView> view() const = 0;
  // Arms the key once; false when refused.
  virtual bool arm() = 0;
};
using Claim = std::unique_ptr<TrialClaim>;

// The peer's native presentation record.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual bool available() const = 0;
  // The anchor while its AU is reported presented with no later loss.
  virtual std::optional<IdleAnchor> idle_anchor() const = 0;
  virtual bool presented(std::uint64_t src_gen, std::uint32_t fid) const = 0;
  // A presented delta of `successors` that stands for the unsent trial.
  virtual std::optional<std::uint32_t> presented_successor(const IdleAnchor& anchor, std::uint32_t trial_fid,
                                                           std::span<const std::uint32_t> successors) const = 0;
};

// What trials read beyond the sink.
class TrialPorts {
 public:
  virtual ~TrialPorts() = default;
  // The primary chain's current capture sink.
  virtual std::shared_ptr<zc_sink::ZcSink> primary_sink() = 0;
  // The chain's HEVC choice now.
  virtual bool chain_hevc(std::uint32_t sid) = 0;
  // The encoder reported `fid` lost on `session`.
  virtual bool encoder_lost(const VtSession& session, std::uint32_t fid) = 0;
};

// `TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL` and `TAVRIC_NATIVE_IDLE_PLI_REPEAT`,
// each on only for exactly "1"; the host reads them once and hands them on.
struct Settings {
  bool delta_trial = false;
  bool repeat = false;
};
bool switch_on(const platform::env::Value& value) noexcept;
Settings settings_from(const platform::env::Value& delta_trial, const platform::env::Value& repeat) noexcept;

inline constexpr std::uint8_t MAX_REARMS = 3;
inline constexpr std::uint64_t COOLDOWN_US = 1'000'000;
inline constexpr std::uint64_t TRIAL_DEADLINE_US = 1'000'000;
inline constexpr std::size_t MAX_SUCCESSORS = 64;

// How many further trials a peer whose trial succeeded may run.
struct IdlePliRepeat {
  std::uint8_t successful_trials = 0;
  std::optional<IdleAnchor> last_start_anchor;
  std::optional<IdleAnchor> last_presented_success;
  std::optional<VtSession> last_vt_session;
  std::optional<bool> last_hevc;
  std::optional<std::uint64_t> completed_at_us;
  bool ready = false;

  // Grants one further trial (and clears `ready`) or refuses.
  bool take_rearm(const std::optional<IdleAnchor>& anchor, const std::optional<VtSession>& session, bool hevc,
                  std::uint64_t now_us);
  // Credits a success when the latest anchor moved past the start.
  void complete(const IdleAnchor& start, const std::optional<IdleAnchor>& latest, const VtSession& session, bool hevc,
                std::uint64_t now_us);
  void disable() { ready = false; }
};

struct Waiting {
  std::uint64_t token = 0;
  Claim claim;
  std::shared_ptr<Presentation> presentation;
  IdleAnchor anchor;
  std::weak_ptr<zc_sink::ZcSink> sink;
  std::uint64_t gen = 0;
  bool hevc = false;
  VtSession vt_session{};
  std::optional<std::uint32_t> key_out_at_anchor;
};

// What a check needs of a waiting trial without the trial lock.
struct WaitingView {
  std::shared_ptr<const ClaimView> claim;
  std::shared_ptr<Presentation> presentation;
  IdleAnchor anchor;
  std::uint64_t gen = 0;
  bool hevc = false;
  VtSession vt_session{};
  std::optional<std::uint32_t> key_out_at_anchor;
};

struct Unused {};
struct Used {};
struct Pending {
  std::uint64_t token = 0;
  Claim claim;
  std::shared_ptr<Presentation> presentation;
  std::weak_ptr<zc_sink::ZcSink> sink;
};
struct Active {
  Waiting waiting;
  pixels::RetainedPixelBuffer latest;
  std::uint32_t trial_fid = 0;
  std::vector<std::uint32_t> successors;
  bool successors_overflow = false;
  std::uint64_t deadline_us = 0;
  bool abort = false;
};
struct Processing {
  std::uint64_t token = 0;
  bool abort = false;
};
using State = std::variant<Unused, Pending, Waiting, Active, Processing, Used>;

class IdlePliSession : public std::enable_shared_from_this<IdlePliSession> {
 public:
  static std::shared_ptr<IdlePliSession> make(Settings settings, std::shared_ptr<TrialPorts> ports);
  IdlePliSession(Settings settings, std::shared_ptr<TrialPorts> ports);

  // Null when the claim is held (a trial waits, a waiting trial absorbed it,
  // or a capture path took it); otherwise the claim, for the caller to arm.
  Claim try_hold(Claim claim, const std::shared_ptr<Presentation>& presentation);
  // A known loss or lag of the native lane: no more speculation.
  void abort_for_loss();

  // "unused", "pending", "waiting", "active", "processing" or "used".
  std::string_view state_name() const;
  IdlePliRepeat repeat_budget() const;

  // ---- for the capture side (idle_pli.cpp) ----
  const Settings& settings() const noexcept { return settings_; }
  TrialPorts& ports() const noexcept { return *ports_; }
  std::uint64_t processing_token() { return next_token_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void schedule_urgent(zc_sink::ZcSink& sink);
  void clear_urgent() { urgent_tick_pending_.store(false, std::memory_order_release); }

  mutable std::mutex state_mu;
  State state;  // under state_mu
  mutable std::mutex repeat_mu;
  IdlePliRepeat repeat;  // under repeat_mu

 private:
  Claim hold_waiting(zc_sink::ZcSink& sink, Claim claim, std::uint64_t token, const WaitingView& waiting);
  struct RepeatInputs {
    std::optional<IdleAnchor> anchor;
    std::optional<VtSession> session;
    bool hevc = false;
  };
  bool rearm_granted(zc_sink::ZcSink& sink, const RepeatInputs& in);
  Claim validate_pending(zc_sink::ZcSink& sink, std::uint64_t token, const std::shared_ptr<const ClaimView>& view,
                         const std::shared_ptr<Presentation>& presentation);

  Settings settings_;
  std::shared_ptr<TrialPorts> ports_;
  std::atomic<std::uint64_t> next_token_{0};
  std::atomic<bool> urgent_tick_pending_{false};
};

// ---- capture side (the sink's queue) ----
std::shared_ptr<IdlePliSession> owner(zc_sink::ZcSink& sink);
bool busy(zc_sink::ZcSink& sink);
bool waiting(zc_sink::ZcSink& sink);
void resolve_pending(zc_sink::ZcSink& sink);
// True when this submission must be a key.
bool before_submit(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& image, std::uint32_t fid,
                   bool external_key, bool recover);
void note_unsent(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& image);
// True when an active trial's encoder session was replaced: key this one.
bool key_for_vt_session(zc_sink::ZcSink& sink, std::uint32_t fid, std::uintptr_t session);
void schedule_tick(zc_sink::ZcSink& sink, std::uint64_t when_us);
void finish_trial(zc_sink::ZcSink& sink);

// The checks, exposed for the capture side's steps.
bool source_session_current(TrialPorts& ports, zc_sink::ZcSink& sink, const WaitingView& view);
bool current_for(const IdlePliSession& session, zc_sink::ZcSink& sink, const WaitingView& view);
WaitingView view_of(const Waiting& waiting);

}  // namespace tavric_host::capture_mac::idle_pli
