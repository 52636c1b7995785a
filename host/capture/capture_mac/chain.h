// The capture chain of one stream id: the state that exists once per stream
// and is never shared between streams — which source it shows and the source
// generation the capture loop rebuilds on, the resolved desktop geometry, the
// last key frame and its budget evidence, the key-frame and recovery requests
// aimed at this stream's encoder, the stop and idle flags, the chroma key
// request and the audience count. Sharing any of it would cross-wire streams.
//
// A host's chains are a `ChainRegistry` its composition builds once and hands
// down. Stream 0 is the primary; every other id gets a chain on first use
// that the registry keeps while it lives (capture threads may still unwind
// through it), at most 256 of them. Each chain knows the registry that made
// it (`handed().registry()`), so its capture run arms keys on the same host's
// chains.
//
//   auto chains = chain::ChainRegistry::make();
//   auto chain = chains->chain(3);
//   chain->set_source(chain::SourceSel::window(42));   // generation + 1, forced key
//
// Code outside capture sees a chain as a `chain_api::ChainPort` and the
// registry as a `chain_api::ChainDirectory`.
//
// A chain is a passive record: the capture run reads and writes it on every
// frame. It composes the parts that keep state of their own, each with its
// lock: what it is handed (`HandedDown`, chain_handed.h: its registry, and
// the policy, ladders, game mode and fact sinks each run's owner hands
// down), the source it shows (`SourceSelection`, chain_source.h), its
// geometry and target size (`TargetSizing`, chain_sizing.h), its desktop
// resolution floor (`ChainFloor`, chain_floor.h), the last key
// and its budget evidence (`KeyframeBook`, chain_keyframes.h), the run's stop
// and idle gate (`RunGate`, chain_run_gate.h), the window-resize handshake
// (`ResizeHandshake`, chain_resize.h) and the chroma key request with its
// lanes (`ChromaKeyRequest`, chain_chroma_key.h); callers reach them through
// `handed()`, `selection()`, `keyframes()`, `run_gate()`, `resize()` and
// `chroma_key()`, and the chain answers what joins them (the generation,
// the target sizes, the requests, the key-budget evidence). Flags are
// atomics (stop, idle and audience sequentially consistent; the key and
// recovery requests relaxed); each guarded field has its own lock and no
// operation holds two, except that the geometry's lock is taken before the
// source's. The registry lock is never held while a chain lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/capture/capture_mac/chain_chroma_key.h"
#include "host/capture/capture_mac/chain_floor.h"
#include "host/capture/capture_mac/chain_handed.h"
#include "host/capture/capture_mac/chain_keyframes.h"
#include "host/capture/capture_mac/chain_resize.h"
#include "host/capture/capture_mac/chain_run_gate.h"
#include "host/capture/capture_mac/chain_sizing.h"
#include "host/capture/capture_mac/chain_source.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_port.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/key_budget/evidence.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}

namespace tavric_host::capture_mac::chain {

class ChainRegistry;

inline constexpr std::uint32_t NO_FID = 4294967295u;
inline constexpr std::size_t MAX_LEAKED_CHAINS = 256;

// The plain values a chain trades (chain_api/chain_geometry.h), under the
// names the capture side has always used.
using SourceSel = chain_api::SourceSel;
using Dims = chain_api::Dims;
using DesktopGeometry = chain_api::DesktopGeometry;

// What a chain is given where it is built; all default to none.
struct ChainOptions {
  ChromaOfferOwner chroma_owner;
  // The registry the owner is read in, as the chain's runs hand it (the
  // capture registry's chains); none: the owner lookup needs none.
  std::shared_ptr<ChromaOfferCell> chroma_offers;
  // The native media path's policy its encoders ask.
  native_policy::Policy native_policy;
  // The chains' bitrate ladders its capture run arms, binds and reads.
  chain_ladder::ChainLadders ladders;
  // The hints the chain's readers and writers share; none gives the chain
  // hints of its own. Chains handed one object share every hint on it.
  std::shared_ptr<chain_api::ChainHints> hints;
  // The host's game mode; none: off. Each run's owner hands down the host's.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  // The registry the chain belongs to (held weakly: the registry holds its
  // chains); none for a chain built on its own.
  std::weak_ptr<ChainRegistry> registry;
};

// What a recovery owner may do with a capture chain.
class RecoveryChain {
 public:
  virtual ~RecoveryChain() = default;
  virtual std::uint32_t sid() const noexcept = 0;
  virtual std::uint64_t source_generation() const noexcept = 0;
  virtual void arm_force_kf() noexcept = 0;
  virtual bool force_kf_pending() const noexcept = 0;
  // A native receipt was granted: the live build's idle refresh may tick
  // (nothing to do for a chain without a capture build).
  virtual void native_receipt_granted() {}
};

// Also the chain the key-budget evidence asks (through its registry's
// `budget_lookup`): it vouches for what its encoder produced only
// while every fact still holds, since a wrong budget is worse than none.
class CaptureChain final : public RecoveryChain, public key_budget::BudgetChain, public chain_api::ChainPort {
 public:
  explicit CaptureChain(std::uint32_t sid, ChainOptions options = {});
  CaptureChain(const CaptureChain&) = delete;
  CaptureChain& operator=(const CaptureChain&) = delete;

  std::uint32_t sid() const noexcept override { return sid_; }
  bool is_primary() const noexcept { return sid_ == 0; }
  // What the chain was handed: its registry, and what its runs' owners
  // handed down.
  const HandedDown& handed() const noexcept { return handed_; }
  // The native media path's policy, as the chain was given it last.
  native_policy::Policy native_policy() const { return handed_.native_policy(); }
  // The chains' bitrate ladders, as the chain was given them last.
  chain_ladder::ChainLadders ladders() const { return handed_.ladders(); }
  // What the owner of a run hands the chain before it starts the capture
  // run: the registry builds chains with none of them, and a chain outlives
  // the runs on it, so each run's owner hands down its own (the host's game
  // mode among them; none: off).
  void hand_down(native_policy::Policy policy, chain_ladder::ChainLadders ladders,
                 std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode) {
    handed_.hand_down(std::move(policy), std::move(ladders), std::move(game_mode));
  }
  // The chroma offer registry the chain's run acts in (its tables'): the
  // chain's chroma requests are scoped by the stream's owner there from now
  // on. A chain built without an offer cell ignores it.
  void hand_chroma_offers(std::shared_ptr<adaptive::ChromaOfferRegistry> offers);
  // The registry last handed; none before.
  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers() const;
  // The tables of the run starting on the chain: their chroma offers as
  // `hand_chroma_offers` hands them, and the geometry band and native book
  // the chain's floor notes and reads from now on (held weakly).
  void hand_tables(const std::shared_ptr<chain_api::ChainTables>& tables);
  // The chain fact sinks the owner of the chain's run installs its sink in
  // (the host's, which the host keeps): the chain's recovery owner is found
  // there from now on.
  void hand_fact_sinks(const std::shared_ptr<chain_facts::SinkTable>& sinks) { handed_.hand_fact_sinks(sinks); }
  // The table last handed while its owner keeps it; none before.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks() const { return handed_.fact_sinks(); }
  // Read on every frame: one load, no lock.
  bool game_mode() const { return tavric_host::game_mode::on(handed_.game_mode_now()); }
  // The chain's hints (the viewer's viewport and fit, rate evidence).
  chain_api::ChainHints& hints() const noexcept override { return *options_.hints; }
  const std::shared_ptr<chain_api::ChainHints>& shared_hints() const noexcept override { return options_.hints; }

  // ---- source and generation ----
  std::optional<SourceSel> source() const override;
  std::uint64_t generation() const noexcept override { return generation_.load(std::memory_order_relaxed); }
  std::uint64_t source_generation() const noexcept override { return generation(); }
  // A source switch: the generation moves (atomically with the recovery
  // owner's invalidation), the geometry is forgotten and a key is forced.
  void set_source(const SourceSel& sel) override;
  // The initial source, without a generation bump (a bump would rebuild what
  // is being built).
  void init_source(const SourceSel& sel) { source_.set_explicit(sel); }
  // The source shown, set without a generation bump: the automatically
  // chosen display, and its removal.
  SourceSelection& selection() noexcept { return source_; }
  bool automatic_display_removed() const override { return source_.automatic_display_removed(); }
  void bump_generation() noexcept { generation_.fetch_add(1, std::memory_order_relaxed); }

  // ---- geometry and target sizes ----
  // Stored only when it matches the current generation, source and its own size.
  void publish_desktop_geometry(std::optional<DesktopGeometry> geometry);
  std::optional<DesktopGeometry> desktop_geometry() const override { return sizing_.geometry(); }
  // The baseline under the chain's desktop resolution floor (`ChainFloor`,
  // chain_floor.h), over the logical size stored for `gen`, the source and
  // `cap`; a retired generation gets the baseline and leaves the floor alone.
  Dims floor_target_dims(Dims cap, Dims baseline, std::uint64_t gen) const;
  // The base target for a capture size: a target set for `gen`, else the
  // floor target over the adaptive size (the viewer's viewport fit, halved
  // in game mode at a low rate). AV1's adaptive size is the viewport fit.
  Dims h264_target_dims(std::uint32_t width, std::uint32_t height, std::uint64_t gen) const;
  Dims av1_target_dims(std::uint32_t width, std::uint32_t height, std::uint64_t gen) const;
  void set_target_dims(std::uint64_t gen, std::uint32_t width, std::uint32_t height) {
    sizing_.set_target(gen, width, height);
  }
  // The floor target of the stored geometry when it differs from the baseline.
  std::optional<Dims> active_floor_dims() const;

  // ---- window resize handshake ----
  ResizeHandshake& resize() noexcept { return resize_; }
  void note_window_resize(std::uint32_t window_id, Dims size) override { resize_.note_window_resize(window_id, size); }

  // ---- the current zero-copy sink (weak) ----
  std::shared_ptr<zc_sink::ZcSink> zc_sink() const;
  void set_zc_sink(std::weak_ptr<zc_sink::ZcSink> sink);

  // ---- key frames ----
  // The last key and its budget evidence, against this chain's generation.
  KeyframeBook& keyframes() noexcept { return keyframes_; }
  const KeyframeBook& keyframes() const noexcept { return keyframes_; }

  // ---- key-budget evidence (any thread) ----
  // The last key's evidence, when the stream, generation, live build, coded
  // size, codec and the encoder's ledger all still agree with it.
  std::optional<key_budget::KeyEvidence> key_budget_for(std::uint32_t key_fid,
                                                        std::uint64_t source_generation) override;
  // The same for the primary's HEVC key, with the protection granted for it.
  std::optional<key_budget::ProtectedKeyEvidence> protected_key_budget_for(std::uint32_t key_fid,
                                                                           std::uint64_t source_generation,
                                                                           std::uint64_t allocation_key) override;
  // One exact protected submission of the primary's current build, without
  // consulting the last key.
  std::optional<key_budget::ProtectedFrameEvidence> protected_frame_budget_for(const key_budget::FrameIdentity& frame,
                                                                               std::uint64_t allocation_key) override;

  // ---- stop and idle ----
  // Stops the run gate (waking its idle waiters), then cancels the chroma
  // key request.
  void request_stop() noexcept override;
  void stop() noexcept { request_stop(); }
  RunGate& run_gate() noexcept { return run_gate_; }
  const RunGate& run_gate() const noexcept { return run_gate_; }

  // ---- requests ----
  void arm_force_kf() noexcept override { force_kf_.store(true, std::memory_order_relaxed); }
  bool take_force_kf() noexcept { return force_kf_.exchange(false, std::memory_order_acq_rel); }
  bool force_kf() const noexcept { return force_kf_.load(std::memory_order_relaxed); }
  bool force_kf_pending() const noexcept override { return force_kf_.load(std::memory_order_acquire); }
  // Asks the live sink (if any) for an idle refresh tick; the sink lock is
  // released before the sink is called.
  void native_receipt_granted() override;
  void request_recover() noexcept override { recover_.store(true, std::memory_order_relaxed); }
  bool take_recover() noexcept { return recover_.exchange(false, std::memory_order_relaxed); }
  // A key or recovery request is armed, or the recovery owner needs a capture.
  bool request_pending() const;
  // A key answered from a retained image instead of a captured frame: the
  // capture still owes one, and only a captured frame settles the debt. The
  // watch reads it as it reads the request itself, so serving a joining
  // viewer at once does not hide a stalled stream.
  // The debt is marked before the flush takes the request (`take_force_kf`, a release), and the
  // watch reads the request (an acquire) before the debt: a watch that finds the request taken
  // finds the debt marked.
  void note_key_served_without_capture() noexcept { capture_owes_key_.store(true, std::memory_order_relaxed); }
  void note_captured_frame() noexcept { capture_owes_key_.store(false, std::memory_order_relaxed); }
  // A pending request, or a key the capture owes: the watch's stall evidence.
  bool capture_request_pending() const {
    if (force_kf_.load(std::memory_order_acquire)) return true;
    return capture_owes_key_.load(std::memory_order_relaxed) || request_pending();
  }

  // ---- chroma key request ----
  ChromaKeyRequest& chroma_key() noexcept { return chroma_key_; }
  const ChromaKeyRequest& chroma_key() const noexcept { return chroma_key_; }

  // ---- audience ----
  void note_base_subscriber() noexcept override;
  bool has_sole_base_subscriber() const noexcept { return audience_.load() == 1; }
  std::uint8_t audience() const noexcept override { return audience_.load(); }

  std::uint64_t last_base_au_us() const noexcept override {
    return last_base_au_emit_us.load(std::memory_order_relaxed);
  }

  // Written by the capture path; the chain only stores them.
  std::atomic<std::uint32_t> last_kf_req_fid{NO_FID};
  std::atomic<std::uint64_t> last_base_au_emit_us{0};
  std::atomic<bool> last_base_au_was_idr{false};

 private:
  std::uint32_t sid_;
  // Fixed at build and read without a lock; what a run's owner hands down
  // later (the native policy, the ladders, the game mode) is the handed
  // part's, and so is the registry.
  ChainOptions options_;
  HandedDown handed_;
  SourceSelection source_;
  ResizeHandshake resize_;
  std::atomic<std::uint64_t> generation_{0};
  TargetSizing sizing_{generation_};
  // Its band history changes on every ask, also a const one.
  mutable ChainFloor floor_{sid_, generation_};
  std::atomic<std::uint8_t> audience_{0};
  mutable std::mutex zc_sink_mu_;
  std::weak_ptr<zc_sink::ZcSink> zc_sink_;
  KeyframeBook keyframes_{generation_};
  std::atomic<bool> recover_{false};
  RunGate run_gate_;
  std::atomic<bool> force_kf_{true};
  std::atomic<bool> capture_owes_key_{false};
  ChromaKeyRequest chroma_key_{{sid_, options_.chroma_owner, generation_, run_gate_}};
};

// The chain's recovery owner in the fact sinks it was handed last; none
// without a table or an owner. Looked up outside the chain's locks: the sink
// table comes first in the lock order.
std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner(const CaptureChain& chain);

// Loss recovery on an existing chain through its recovery owner: a reference
// decision asks for a chroma key; a full decision arms the structural key only
// for structural reasons. None when the chain is absent.
std::optional<chain_facts::Decision> arm_owned_recovery(const std::shared_ptr<CaptureChain>& chain, std::uint32_t sid,
                                                        chain_facts::RecoveryOwner& owner,
                                                        tavric_host_control::ports::dispatch::KeyframeReason reason,
                                                        const chain_facts::Evidence& evidence,
                                                        const chain_facts::LaneFact& lane);

// ---- the registry ----
// A host's capture chains: the primary (stream 0, made on first use) and the
// chain of every other stream id, with the lock that guards the map. Chains
// are kept while the registry lives: they outlive their streams and capture
// threads may still reach them. Each chain keeps its own desktop floor; the
// registry's chains share the primary's hints (one viewer viewport sizes every display's capture) and
// game mode; their chroma requests are scoped by the stream's owner in the
// chroma offer registry their runs hand them (`hand_chroma_offers`).
class ChainRegistry final : public chain_api::ChainDirectory, public std::enable_shared_from_this<ChainRegistry> {
  struct Token {};

 public:
  explicit ChainRegistry(Token);
  ChainRegistry(const ChainRegistry&) = delete;
  ChainRegistry& operator=(const ChainRegistry&) = delete;
  // Registries are always shared: their chains hold them weakly.
  static std::shared_ptr<ChainRegistry> make();

  std::shared_ptr<CaptureChain> primary_chain();
  // Allocates on first use; when 256 secondary chains exist already a new id
  // gets the primary (logged): the last line of defence.
  std::shared_ptr<CaptureChain> chain(std::uint32_t sid);
  // The stream's chain; none for a stream that has none (never allocates).
  std::shared_ptr<CaptureChain> existing(std::uint32_t sid);
  // How the key budget's evidence questions reach the registry's chains:
  // only a chain that exists answers, and the lookup never makes one.
  key_budget::ChainLookup budget_lookup();
  void note_real_base_subscriber(std::uint32_t sid);
  // Registered chains, never the primary, ascending id.
  std::vector<std::shared_ptr<CaptureChain>> secondary_chains();
  std::vector<std::shared_ptr<CaptureChain>> all_chains();
  // The registered secondary chains.
  std::size_t secondary_count();
  void set_capture_source(const SourceSel& sel);
  std::optional<SourceSel> current_source();
  std::optional<Dims> primary_desktop_floor_dims();
  // `arm_owned_recovery` on the stream's chain if it has one.
  std::optional<chain_facts::Decision> arm_existing_owned_recovery(
      std::uint32_t sid, chain_facts::RecoveryOwner& owner, tavric_host_control::ports::dispatch::KeyframeReason reason,
      const chain_facts::Evidence& evidence, const chain_facts::LaneFact& lane);

  // ---- as a directory ----
  std::shared_ptr<chain_api::ChainPort> primary() override { return primary_chain(); }
  std::shared_ptr<chain_api::ChainPort> chain_for(std::uint32_t sid) override { return chain(sid); }
  std::shared_ptr<chain_api::ChainPort> find(std::uint32_t sid) override { return existing(sid); }
  // `Stream(sid)` arms that chain (creating it), `AllStreams` every chain.
  void arm_force_kf(bool all_streams, std::uint32_t sid) override;
  // The primary chain's hints' count, which every registered chain shares.
  std::shared_ptr<chain_api::ForcedKeyCount> forced_keys() override;
  // The host's forced-key reasons: every key forced on the registry's chains
  // through their route is noted here.
  std::shared_ptr<tier_select::ForcedKeyRing> forced_key_ring() override { return forced_key_ring_; }

 private:
  ChainOptions chain_options(std::shared_ptr<chain_api::ChainHints> hints,
                             std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode);

  std::once_flag primary_made_;
  std::shared_ptr<CaptureChain> primary_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<CaptureChain>> chains_;
  const std::shared_ptr<tier_select::ForcedKeyRing> forced_key_ring_;
};

// Forced key frames arm the registry's chains (`ChainRegistry::arm_force_kf`);
// a route over no registry (a chain built without one) arms nothing.
class ForcedKeyRoute final : public adaptive::KeyframeHooks {
 public:
  explicit ForcedKeyRoute(std::shared_ptr<ChainRegistry> chains) : chains_(std::move(chains)) {}
  void arm_force_kf(const adaptive::KfTarget& target) override;
  // The registry's forced-key ring, which the key's reason is noted in;
  // none over no registry.
  tier_select::ForcedKeyRing* ring() const noexcept { return chains_ ? chains_->forced_key_ring().get() : nullptr; }

 private:
  std::shared_ptr<ChainRegistry> chains_;
};

}  // namespace tavric_host::capture_mac::chain
