// The scaled base session and how a replacement reaches the capture queue.
//
// When the viewer's target is smaller than the capture, the base is scaled on
// the GPU and submitted to a target-size session (`ScaledBase`) instead of the
// full-resolution one. A replacement is built on the producer's lifecycle
// worker, never on the capture queue, and handed over as the one pending
// ticket; the capture queue installs it at a safe boundary (never while the
// old session is publishing) and hands the displaced session back to the
// worker, which destroys it there.
//
//   // capture queue, every base frame:
//   sink.installs.request_scaled_replacement(false, std::nullopt);   // builds when the wanted config changed
//   sink.installs.service_pending_install("callback");                // installs a ready ticket
//
// A request whose configuration, source or scaled epoch moved on while it was
// built is dropped and its replacement retired instead of installed; a failed
// build of one configuration is retried at most once per second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/pixel_scaler.h"
#include "host/encode/lanczos_metal/lanczos_metal.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::install {

inline constexpr std::chrono::seconds SCALED_RETRY_GATE{1};
// Below this rate an H.264 scaled session gets a QP ceiling.
inline constexpr std::uint32_t SCALED_LOW_RATE_BPS = 1'200'000;
inline constexpr std::uint32_t SCALED_LOW_RATE_MAX_QP = 46;

// The configuration a scaled session is built for.
struct ScaledConfig {
  chain::Dims dims{0, 0};
  bool hevc = false;
  // Low-latency rate control requested (not the engine obtained).
  bool ll = false;
  std::uint32_t codec_gen = 0;
  friend bool operator==(const ScaledConfig&, const ScaledConfig&) = default;
};

// The sink's wanted scaled configuration and its revision.
class ScaledRequest {
 public:
  using Clock = std::chrono::steady_clock;
  // Stores a changed config (advancing the revision and opening the retry
  // gate); the revision to build, none while a failed build's gate holds.
  std::optional<std::uint64_t> request(const std::optional<ScaledConfig>& config, Clock::time_point now);
  // Closes the gate for a second after a failed build of `revision`, if it is
  // still the current one.
  void failed(std::uint64_t revision, Clock::time_point now);
  std::pair<std::uint64_t, std::optional<ScaledConfig>> identity() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t revision_ = 0;
  std::optional<ScaledConfig> config_;
  std::optional<Clock::time_point> retry_after_;
};

// A built ticket may still be installed.
bool scaled_replacement_current(bool source_current,
                                const std::pair<std::uint64_t, std::optional<ScaledConfig>>& requested,
                                const std::optional<ScaledConfig>& wanted, std::uint64_t scaled_epoch,
                                std::uint64_t ticket_revision, const ScaledConfig& ticket_config,
                                std::uint64_t ticket_epoch);

// One target-size session with its scalers and output lease.
class ScaledBase {
 public:
  ScaledBase(std::shared_ptr<encoder_lifecycle::EncoderOutputLease> output, encode_vt_mac::VtPixelScaler scaler,
             std::optional<lanczos_metal::LanczosScaler> lanczos, std::unique_ptr<encode_vt_mac::VtH264Encoder> enc,
             chain::Dims dims, std::uint32_t applied_br, bool hevc, bool ll)
      : output(std::move(output)),
        scaler(std::move(scaler)),
        lanczos(std::move(lanczos)),
        enc(std::move(enc)),
        dims(dims),
        applied_br(applied_br),
        hevc(hevc),
        ll(ll),
        built_at(std::chrono::steady_clock::now()) {}

  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> output;
  encode_vt_mac::VtPixelScaler scaler;
  // The sharp downscaler, used in place of `scaler` when present.
  std::optional<lanczos_metal::LanczosScaler> lanczos;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> enc;
  chain::Dims dims;
  std::uint32_t applied_br = 0;
  bool hevc = false;
  bool ll = false;
  std::chrono::steady_clock::time_point built_at;
};

void log_orphaned_retirement();

// The one-place channel on which the capture queue hands a displaced (or
// refused) session back to the waiting lifecycle job.
template <class T>
class RetirementChannelOf {
 public:
  // Without blocking; false, leaving `session` with the caller, when a
  // value was sent already or the receiver is gone. On success the caller
  // keeps no reference: the receiver's is the last one.
  bool send(std::shared_ptr<T>& session) {
    {
      std::lock_guard lock(mu_);
      if (sent_ || closed_) return false;
      sent_ = true;
      value_ = std::move(session);
    }
    cv_.notify_all();
    return true;
  }
  // Blocks until a value is sent.
  std::shared_ptr<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_; });
    return std::exchange(value_, nullptr);
  }
  // The receiver gives up; later sends fail.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool closed_ = false;
  std::shared_ptr<T> value_;
};

// Returns a session to the worker exactly once.
template <class T>
class WorkerRetirementOf {
 public:
  explicit WorkerRetirementOf(std::shared_ptr<RetirementChannelOf<T>> to) : return_to_(std::move(to)) {}
  // Hands `session` back without blocking. Should the worker no longer
  // listen, the session is kept alive for ever rather than destroyed on the
  // capture queue.
  void finish(std::shared_ptr<T> session) {
    auto to = std::exchange(return_to_, nullptr);
    if (!to) return;
    // Moved on success: a copy kept here could be the last reference once the
    // worker has dropped its own, and would destroy the session on this queue.
    if (to->send(session)) return;
    // Destroying a session here could wait on VideoToolbox on the capture
    // queue; leaking it is the lesser harm.
    log_orphaned_retirement();
    if (session) new std::shared_ptr<T>(std::move(session));  // NOLINT: deliberately leaked
  }
  bool pending() const noexcept { return return_to_ != nullptr; }

 private:
  std::shared_ptr<RetirementChannelOf<T>> return_to_;
};

using RetirementChannel = RetirementChannelOf<ScaledBase>;
using WorkerRetirement = WorkerRetirementOf<ScaledBase>;

// Lifecycle lines of one scaled replacement, only with base-unit diagnostics
// on (64 per process, then one quota line); without them no clock is read.
struct ScaledLifecycleTrace {
  std::uintptr_t id = 0;
  std::chrono::steady_clock::time_point started;
  std::uint32_t sid = 0;
  std::uint64_t revision = 0;
  chain::Dims dims{0, 0};
  static std::optional<ScaledLifecycleTrace> begin(std::uint32_t sid, std::uint64_t revision, chain::Dims dims);
  static void event(const std::optional<ScaledLifecycleTrace>& trace, std::string_view stage);
};

// One built replacement on its way to the capture queue. Dropped with its
// retirement pending, it hands the replacement back itself.
struct ScaledInstallCtx {
  ScaledInstallCtx(ScaledConfig config, std::uint64_t revision, std::uint64_t epoch,
                   std::shared_ptr<ScaledBase> replacement, WorkerRetirement retirement,
                   std::optional<ScaledLifecycleTrace> trace = std::nullopt)
      : config(config),
        revision(revision),
        epoch(epoch),
        replacement(std::move(replacement)),
        retirement(std::move(retirement)),
        trace(trace) {}
  ScaledInstallCtx(const ScaledInstallCtx&) = delete;
  ScaledInstallCtx& operator=(const ScaledInstallCtx&) = delete;
  ~ScaledInstallCtx();

  ScaledConfig config;
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<ScaledBase> replacement;
  WorkerRetirement retirement;
  std::optional<ScaledLifecycleTrace> trace;
  bool entered_logged = false;
  bool busy_logged = false;
  std::uint32_t busy_retries = 0;
};

// ---- the in-place low-latency swap of the full-resolution session ----

// The completion cell of one swap, as the capture loop reads it.
inline constexpr std::uint8_t LL_SWAP_PENDING = 0;
inline constexpr std::uint8_t LL_SWAP_INSTALLED = 1;  // or the wanted mode was installed already
inline constexpr std::uint8_t LL_SWAP_NOT_INSTALLED = 2;
using LlSwapCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// The inputs a crossing was decided from, logged with the swap line so the
// crossing can be re-derived from it; no field changes behaviour.
struct LlCrossingDiag {
  bool primary_present = false;
  bool primary_closed = false;
  std::uint64_t primary_pumps = 0;
  std::uint32_t effective = 0;
  std::uint32_t base = 0;
  bool retired = false;
  std::optional<std::uint32_t> pending;
};

// Lifecycle lines of one swap, only with base-unit diagnostics on (64 per
// process, then one quota line).
struct LlInstallTrace {
  std::uintptr_t id = 0;
  std::chrono::steady_clock::time_point started;
  std::uint32_t sid = 0;
  std::uint64_t gen = 0;
  std::uint64_t epoch = 0;
  bool want_ll = false;
  static std::optional<LlInstallTrace> begin(std::uint32_t sid, std::uint64_t gen, std::uint64_t epoch, bool want_ll);
  static void event(const std::optional<LlInstallTrace>& trace, std::string_view stage, std::uint32_t retries = 0);
};

// The ticket of one in-place swap. Dropped with its retirement pending, it
// hands the replacement back itself and reads "not installed".
struct LlSwapInstallCtx {
  LlSwapInstallCtx(std::uint64_t gen, std::unique_ptr<encode_vt_mac::VtH264Encoder> replacement,
                   std::shared_ptr<encoder_lifecycle::EncoderOutputLease> output,
                   WorkerRetirementOf<encode_vt_mac::VtH264Encoder> retirement, std::uint64_t expected_epoch,
                   std::uint32_t target_bps, bool want_ll, std::optional<LlInstallTrace> trace, LlSwapCell completed,
                   std::optional<LlCrossingDiag> diag)
      : gen(gen),
        replacement(std::move(replacement)),
        output(std::move(output)),
        retirement(std::move(retirement)),
        expected_epoch(expected_epoch),
        target_bps(target_bps),
        want_ll(want_ll),
        trace(trace),
        completed(std::move(completed)),
        diag(diag) {}
  LlSwapInstallCtx(const LlSwapInstallCtx&) = delete;
  LlSwapInstallCtx& operator=(const LlSwapInstallCtx&) = delete;
  ~LlSwapInstallCtx();

  std::uint64_t gen = 0;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> replacement;
  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> output;
  WorkerRetirementOf<encode_vt_mac::VtH264Encoder> retirement;
  std::uint64_t expected_epoch = 0;
  std::uint32_t target_bps = 0;
  bool want_ll = false;
  std::optional<LlInstallTrace> trace;
  bool entered = false;
  std::uint32_t publish_retries = 0;
  LlSwapCell completed;
  std::optional<LlCrossingDiag> diag;
};

// The one queued install wake of a sink's pending ticket.
class InstallWake {
 public:
  // Claims the one queued install wake; false when one is queued already.
  bool claim_wake() noexcept { return !wake_pending_.exchange(true, std::memory_order_acq_rel); }
  void wake_ran() noexcept { wake_pending_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> wake_pending_{false};
};

// The single pending ticket of a sink, of one kind of install.
template <class Ticket>
class PendingInstall : public InstallWake {
 public:
  // A second ticket is a broken invariant: the lifecycle permit allows one.
  void put(std::unique_ptr<Ticket> ticket);
  std::unique_ptr<Ticket> take();
  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::unique_ptr<Ticket> ticket_;
};

// Instantiated in install.cpp for these two.
using PendingScaledInstall = PendingInstall<ScaledInstallCtx>;
using PendingLlInstall = PendingInstall<LlSwapInstallCtx>;
extern template class PendingInstall<ScaledInstallCtx>;
extern template class PendingInstall<LlSwapInstallCtx>;

enum class InstallKind : std::uint8_t { Ll, Scaled };

// Alternates the two kinds of install when both are ready, the scaled first.
class InstallServiceTurn {
 public:
  std::optional<InstallKind> choose(bool ll_ready, bool scaled_ready);

 private:
  std::atomic<bool> ll_next_{false};
};

// `TAVRIC_HOST_LANCZOS`: on unless exactly "0"; read once.
bool host_lanczos_enabled();

namespace testing {
// The per-process lifecycle trace quotas start over.
void reset_trace_quotas();
// The switch's rule, applied to a value as read.
bool host_lanczos_rule(const platform::env::Value& value);
class ScopedLanczos {
 public:
  explicit ScopedLanczos(std::optional<bool> on);
  ~ScopedLanczos();
  ScopedLanczos(const ScopedLanczos&) = delete;
  ScopedLanczos& operator=(const ScopedLanczos&) = delete;

 private:
  std::optional<bool> previous_;
};
}  // namespace testing

}  // namespace tavric_host::capture_mac::install
