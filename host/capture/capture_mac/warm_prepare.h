// Warm native start-up: a viewer joining a producer that already runs for
// someone else gets a key encoded for it, at its own attached budget, by the
// sink's current encoder session, from the current screen image; never the
// chain's last key.
//
// The preparation checks the viewer's claim and the producer on the capture
// queue, arms the claim there, opens the sink's one warm proof slot and
// stages the newest retained image as the requested key. A `Ready` answer
// carries the fence (warm_fence.h) that accepts exactly that key. When the
// encoder runs in the other rate-control mode than the budget calls for, the
// lifecycle worker first builds a session in the right mode and the in-place
// low-latency install swaps it in.
//
//   auto answer = co_await prepare_warm_native_startup(*chains->primary_chain(), std::move(claim), reservation,
//                                                      native_policy::NativeCodec::H264, rt::now() + 20s);
//   if (auto* ready = std::get_if<WarmReady>(&answer)) hold.fence = std::move(ready->fence);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/warm_fence.h"
#include "host/policy/native_policy/native_policy.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::capture_mac::warm_startup {

// A viewer's start-up key claim as the capture side uses it: its view and
// one arm of the chain's key request.
class WarmClaim {
 public:
  virtual ~WarmClaim() = default;
  virtual std::shared_ptr<const WarmStartupView> view() const = 0;
  // True when the key request was armed; a claim arms at most once.
  virtual bool arm() = 0;
};
using WarmClaimPtr = std::unique_ptr<WarmClaim>;

struct WarmReady {
  WarmStartupFence fence;
};
// Another warm viewer holds the proof slot, or the encoder could not be
// exchanged now; the claim comes back unarmed.
struct WarmBusy {
  WarmClaimPtr claim;
};
// The encoder epoch or the budget moved before the capture queue; unarmed.
struct WarmStale {
  WarmClaimPtr claim;
};
// The producer falls outside the warm path (scaled, budget not the target,
// codec, game mode); unarmed.
struct WarmUnsupported {
  WarmClaimPtr claim;
};
// The viewer no longer owns a current start-up, or time ran out.
struct WarmRefused {};
using WarmStartupPrepare = std::variant<WarmReady, WarmBusy, WarmStale, WarmUnsupported, WarmRefused>;

// The answer's variant name, for logs.
const char* prepare_name(const WarmStartupPrepare& answer) noexcept;

// The ownership predicates of the warm route (any thread).
// The claim's Actor still owns the primary build's source: bound to a
// primary source that matches the build, this sink the active source, and
// the reservation attached.
bool warm_startup_actor_current(zc_sink::ZcSink& sink, const WarmStartupView& view, std::uint64_t reservation);
// Game mode off, `codec` the first native policy's and the capture's codec,
// and the sink on its full-resolution path.
bool warm_startup_candidate_supported(zc_sink::ZcSink& sink, native_policy::NativeCodec codec);
bool warm_startup_owner_current(zc_sink::ZcSink& sink, const WarmStartupView& view, std::uint64_t reservation,
                                native_policy::NativeCodec codec);
// The open slot holds `token`, belongs to the current encoder epoch and its
// owner is still current (the stash flush asks before it submits).
bool warm_startup_token_current(zc_sink::ZcSink& sink, std::uint64_t token);

// The capture-queue transaction: checks, arms the claim, opens the proof
// slot and stages the key image. A session still in the wrong mode (its
// exchange did not take) answers `Busy`.
WarmStartupPrepare prepare_on_capture_queue(zc_sink::ZcSink& sink, WarmClaimPtr claim, std::uint64_t reservation,
                                            native_policy::NativeCodec codec);

// What the capture-queue stage is handed: the sink, the claim and who waits.
struct WarmStageCtx {
  std::weak_ptr<zc_sink::ZcSink> sink;
  std::uint64_t reservation = 0;
  native_policy::NativeCodec codec = native_policy::NativeCodec::H264;
  WarmClaimPtr claim;
  platform::runtime::oneshot::Sender<WarmStartupPrepare> answer;
  // The encoder epoch the stage expects and the budget it was asked at.
  std::uint64_t vt_epoch = 0;
  std::uint32_t budget_bps = 0;
  // The in-place install that exchanged the session first (1 installed).
  std::shared_ptr<std::atomic<std::uint8_t>> install;
};

// The stage on the capture queue: refuses when nobody waits or the sink is
// gone, answers `Stale` when the epoch or the budget moved, otherwise runs
// the transaction; then answers.
void warm_native_stage(WarmStageCtx ctx);

// The pump's side: refuses a passed deadline, AV1, the start-up cache
// switch off and a chain without a sink at once; otherwise hands the stage
// to the capture queue (through the lifecycle worker when the session must
// change mode first, tried every 10 ms) and waits for its answer until
// `deadline` ("warm native startup capture queue timed out": `Refused`).
platform::runtime::Task<WarmStartupPrepare> prepare_warm_native_startup(const chain::CaptureChain& primary,
                                                                        WarmClaimPtr claim, std::uint64_t reservation,
                                                                        native_policy::NativeCodec codec,
                                                                        platform::runtime::Instant deadline);

}  // namespace tavric_host::capture_mac::warm_startup
