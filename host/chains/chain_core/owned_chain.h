// One run of a stream's capture producer. `construct` creates the run's base
// broadcast (and, on the primary, the chroma broadcast), starts its
// readiness watch thread "tavric-chain-ready-<sid>" and its capture thread
// through the spawner it is given; sessions subscribe to the run's units; the
// run ends with `request_stop`, `join_within` and `retire`.
//
//   auto run = chain_core::construct(3, SourceSel::window(42), 8'000'000, 0, std::nullopt, facts, sinks, spawner);
//   if (!run) return fail(run.error());
//   ...
//   (*run)->request_stop();
//   if ((*run)->join_within(3s)) (*run)->retire();
//
// The per-stream `CaptureChain` outlives every run; a new start of the same
// stream builds a new OwnedChain over it. The watch thread reports `ready`
// with the first unit (or a lag), `frame` for every unit, `start_failed` when
// no unit comes within 10 s or the producer ends first, and
// `producer_exited` when a ready producer ends; the facts are called with no
// lock of this chain held. A ready run whose viewers have all been gone for
// IDLE_LINGER idles its capture chain (nothing is captured or encoded) until
// a viewer subscribes again.
//
// Key-frame requests from outside the capture loop arrive through the
// recovery operations below; each one arms nothing once the run was stopped,
// retired or superseded by a newer run's fact sink.
//
// Lock order: audience before start-up base; producer, then the fact table,
// then the recovery owner, then chain locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host-control/command/command.h"
#include "host-control/ports/dispatch/outcomes.h"
#include "host/capture/capture_mac/chroma_au.h"
#include "host/chains/chain_core/av1_reservations.h"
#include "host/chains/chain_core/idle_follower.h"
#include "host/chains/chain_core/ladder_custody.h"
#include "host/chains/chain_core/watch_clock.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/chains/chain_spawn/readiness.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/selection.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/thread.h"

namespace tavric_host::adaptive {
class HevcRegistry;
}

namespace tavric_host::chain_core {

using SourceSel = chain_api::SourceSel;
using BaseReceiver = platform::runtime::broadcast::Receiver<video_au::BaseAu>;
using ChromaReceiver = platform::runtime::broadcast::Receiver<capture_mac::ChromaAu>;
using KeyframeReason = tavric_host_control::ports::dispatch::KeyframeReason;

inline constexpr std::chrono::seconds READINESS_BOUND{10};
inline constexpr std::chrono::milliseconds WATCH_POLL{5};
inline constexpr unsigned PRODUCER_CHECK_EVERY = 100;

// The capture producer of one run.
struct Producer {
  enum class State : std::uint8_t { Starting, Failed, Detached, Running, Joined };
  State state = State::Starting;
  std::optional<chain_spawn::ProducerThread> thread;  // Running only
};

// What the first-subscriber cursor is judged by.
struct CursorRequest {
  std::optional<SourceSel> expected;  // none disables the cursor
  std::optional<SourceSel> current;
  std::uint64_t current_generation = 0;
  bool wants_hevc = false;
  bool hevc_built = false;
  bool policy_av1 = false;
  std::uint64_t requested_generation = 0;  // 0: any
};

struct Subscription {
  enum class Kind : std::uint8_t { Fresh, StartupCursor, Refused };
  Kind kind = Kind::Refused;
  std::optional<BaseReceiver> receiver;
};

// Whether the stored first key frame may start a subscriber: a usable key
// unit of the codec the stream encodes, of the chain's current generation
// (and of the requested one), still alone in the start-up receiver.
bool cursor_unit_fits(const CursorRequest& request, const video_au::BaseAu& unit, std::size_t queued);

namespace internal {
struct Run;
}

class OwnedChain {
 public:
  OwnedChain(std::shared_ptr<internal::Run> run, chain_spawn::BaseSender base,
             std::optional<chain_spawn::ChromaSender> chroma);
  OwnedChain(const OwnedChain&) = delete;
  OwnedChain& operator=(const OwnedChain&) = delete;
  ~OwnedChain();

  std::uint32_t sid() const noexcept;

  // ---- subscriptions ----
  // An exclusive AV1 subscription is admitted only on a live primary run
  // started for that reservation's native AV1 start-up, while the
  // reservation is live and takes the audience; while one is admitted every
  // ordinary subscription is refused.
  Subscription subscribe_base_inner(bool exclusive_av1, std::uint64_t av1_reservation, const CursorRequest& cursor);
  // Fills the cursor request from the stream's capture chain (the expected
  // source stands in while the chain has none yet).
  Subscription subscribe_actor_base(bool exclusive_av1, std::uint64_t av1_reservation, SourceSel expected,
                                    std::uint64_t requested_generation);
  std::optional<ChromaReceiver> subscribe_chroma() const;
  bool has_chroma() const noexcept { return chroma_.has_value(); }
  bool av1_exclusive() const;
  std::uint64_t subscriptions() const;
  // The base subscriptions live now (the run's own receivers not counted).
  std::size_t viewers() const;
  // The reservation of the native AV1 start-up this run was started for.
  std::optional<std::uint64_t> av1_startup_reservation() const;

  // ---- life ----
  chain_spawn::Readiness readiness() const;
  Producer::State producer_state() const;
  void request_stop();
  // True when the producer is known to have finished.
  bool join_within(std::chrono::milliseconds bound);
  // True on the first call only. Does not stop or join the producer.
  bool retire();
  bool is_retired() const noexcept;
  // The producer thread has ended (joined or not).
  bool producer_finished() const;

  // ---- recovery ----
  bool managed_recovery() const;
  // Nothing blocks a recovery of a chain whose owner grants no claims.
  bool full_recovery_ready() const;
  bool ordinary_recovery_ready() const;
  void invalidate_recovery_publication() const;
  bool native_key_pending() const;
  // The primary's native recovery receipt; none on other streams.
  std::optional<recovery_publication::NativeReceipt> arm_native_recovery() const;
  std::optional<chain_facts::Decision> arm_managed_recovery(KeyframeReason reason,
                                                            const chain_facts::Evidence& evidence) const;
  std::optional<bool> arm_keyframe_kind(bool recovery, std::optional<bool> coalescing) const;
  // A new full claim on the chain's current generation, or the owner's
  // standing claim for `source`.
  std::optional<recovery_publication::Token> claim_source_recovery() const;
  std::optional<recovery_publication::Token> adopt_source_recovery(std::uint64_t source) const;

  // The watch thread's handle, kept for `retire` (construction only).
  void adopt_watch(platform::runtime::Thread<void> watch);

 private:
  // Under the audience lock.
  bool admit_exclusive(std::uint64_t reservation);
  void unbind_exclusive_audience();
  template <typename F>
  auto gated(bool need_running, F&& f) const -> std::optional<std::invoke_result_t<F&, chain_facts::RecoveryOwner*>>;

  std::shared_ptr<internal::Run> run_;
  chain_spawn::BaseSender base_;
  std::optional<chain_spawn::ChromaSender> chroma_;
  mutable std::mutex watch_mu_;
  std::optional<platform::runtime::Thread<void>> watch_;
  std::thread::id watch_id_;
};

using NativeStartup = tavric_host_control::command::OwnedNativeCaptureStartup;

// Builds one run and starts its producer; the text of why it could not. A
// native start-up whose reservation is an AV1 one is kept for the run's
// exclusive AV1 audience (the primary's only). `facts` is installed in
// `sinks` (the host's chain fact sinks; none: a table of the run's own) while
// the run lasts, and the stream's capture chain is handed `sinks` to find
// its recovery owner in. `spawner` starts the run's
// producer and is told when the run retires. `reservations` are the native
// path's AV1 reservations the run's audience asks; none admits no exclusive
// audience and excludes nothing. `policy` is the native media path's policy,
// empty while there is no native consumer; it, `ladders` (the chains'
// bitrate ladders, empty: nothing capped or targeted) and `game_mode` (the
// host's; none: off) are handed down to the stream's capture chain before
// its run starts; the run arms the stream's ladder and retires it when it
// retires (or fails to start). `ladder_custody` says which run of a stream
// armed its ladder last, so an old run retired after the stream started again
// leaves the new run's ladder alone; the chain port holds one for its chains
// (none: one of the run's own). `hevc` is the host's HEVC registry the run's
// subscriptions and recovery ask for the chain's codec; none: one of the
// run's own.
std::expected<std::shared_ptr<OwnedChain>, std::string> construct(
    std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
    std::optional<NativeStartup> startup, const std::shared_ptr<chain_facts::ChainFactSink>& facts,
    std::shared_ptr<chain_facts::SinkTable> sinks, std::shared_ptr<chain_spawn::ChainSpawner> spawner,
    std::shared_ptr<WatchClock> clock = real_clock(), std::shared_ptr<Av1Reservations> reservations = nullptr,
    const native_policy::Policy& policy = {}, chain_ladder::ChainLadders ladders = {},
    std::shared_ptr<const game_mode::GameMode> game_mode = nullptr,
    std::shared_ptr<adaptive::HevcRegistry> hevc = nullptr, std::shared_ptr<LadderCustody> ladder_custody = nullptr);

}  // namespace tavric_host::chain_core
