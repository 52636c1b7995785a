// A viewer session's set of live lane forwarders, one per subscribed stream.
//
// `reconcile` makes the running forwarders match the viewer's desired stream
// list: it stops the streams no longer wanted, restarts those whose stream
// generation moved on, and starts the new ones, each under a fresh epoch
// (epochs per stream start at 1 and are never reused in a session, since a
// viewer may already have promoted an earlier one). `stop_one` triggers one
// forwarder's own stop signal and waits up to 2 s; a forwarder that does not
// exit is parked in the session's `LaneReaper` and the stop reports a
// session-ending error. Every forwarder task reports its end exactly once on
// the set's unbounded completion channel through a `DoneGuard`, even when it
// panics or is cancelled.
//
//   ForwarderSet set(source, feedback, factory);
//   co_await set.reconcile({0, 2});
//   auto done = set.take_completions();          // the media loop's receiver
//   co_await set.reconcile({2});                 // stops stream 0 within 2 s
//
// How a subscriber forwarder is built (the lane loop on its carrier) is the
// factory's business; the set owns starting, epochs, stopping and reporting,
// and what a start needs first: a fixed-AV1 stream waits for the viewer's
// capabilities and refuses a viewer that cannot decode AV1; the primary
// stream may be the owner's own lane (`set_primary_factory`) or the native
// video path (`with_native_video`); with a gate factory every start leaves a
// lane-opened receiver for the owner; the primary stream's chroma units are
// attached only after the viewer's capabilities arrived and the carrier's
// wire latched single-stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/lanes/stream_supervisor/au_source.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

// How one forwarder's lane ended.
struct ForwarderEnd {
  enum class Kind : std::uint8_t { SourceClosed, TransportFailed, Aborted };
  Kind kind = Kind::SourceClosed;
  std::string text;  // TransportFailed, Aborted

  static ForwarderEnd source_closed() { return {}; }
  static ForwarderEnd transport_failed(std::string t) { return {Kind::TransportFailed, std::move(t)}; }
  static ForwarderEnd aborted(std::string t) { return {Kind::Aborted, std::move(t)}; }
  bool operator==(const ForwarderEnd&) const = default;
};

inline constexpr std::string_view kUnreportedEnd = "forwarder task ended without reporting (panic or cancellation)";

// One forwarder's end report.
struct Completion {
  ForwarderEnd end;
  std::uint32_t sid = 0;  // 0 is the primary stream
  std::uint32_t epoch = 0;
  bool operator==(const Completion&) const = default;
};

using CompletionSender = platform::runtime::mpsc::UnboundedSender<Completion>;
using CompletionReceiver = platform::runtime::mpsc::Receiver<Completion>;

// A forwarder task's end reporter: `report` sends once; dropped without
// having reported, it sends `Aborted`. A closed channel drops the message.
class DoneGuard {
 public:
  DoneGuard(CompletionSender tx, std::uint32_t sid, std::uint32_t epoch)
      : tx_(std::move(tx)), sid_(sid), epoch_(epoch) {}
  DoneGuard(DoneGuard&& o) noexcept
      : tx_(std::move(o.tx_)), sid_(o.sid_), epoch_(o.epoch_), reported_(std::exchange(o.reported_, true)) {}
  DoneGuard& operator=(DoneGuard&&) = delete;
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard();

  void report(ForwarderEnd end);

 private:
  CompletionSender tx_;
  std::uint32_t sid_;
  std::uint32_t epoch_;
  bool reported_ = false;
};

// A forwarder's lane opened (or why it did not); the set's owner drains the
// receivers (`take_pending_opens`) when the set has a gate factory.
using LaneOpened = std::expected<void, std::string>;
using LaneOpenedSender = platform::runtime::oneshot::Sender<LaneOpened>;
using LaneOpenedReceiver = platform::runtime::oneshot::Receiver<LaneOpened>;

// What a new primary lane receives from the set: the lane's byte ledger.
struct PrimaryLaneClaim {
  feedback::SharedLedger ledger;
};

// What the data-channel carrier's chunk repair takes of the lane's capture
// chain (the chain the subscription's producer belongs to).
struct RepairSetup {
  std::uint32_t chain_id = 0;
  std::uint64_t source_gen = 0;  // the chain's source generation when the lane started
  bool operator==(const RepairSetup&) const = default;
};

// The primary stream's 4:4:4 chroma units and its chroma configuration's two
// shared flags (chroma live, chroma permitted).
struct ChromaDelivery {
  platform::runtime::broadcast::Receiver<video_au::ChromaAu> chroma;
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<bool>> permit;
};

// The viewer's hello and capabilities, as the session's control side records
// them.
class CapsHandshake {
 public:
  virtual ~CapsHandshake() = default;
  // Completes once the viewer's capabilities arrived (or it announced none
  // within its bound); an error when the first video wire decision cannot be
  // made.
  virtual platform::runtime::Task<Result> wait_for_caps() = 0;
};

// The carrier's wire negotiation: whether the viewer gets one frame stream
// per unit (multistream).
class WireNegotiation {
 public:
  virtual ~WireNegotiation() = default;
  // Under the negotiation's lock: reads the multistream choice and latches it,
  // so later advertisements no longer change it.
  virtual bool latch_multistream() = 0;
};

// The primary stream's chroma configuration.
struct ChromaConfig {
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<bool>> permit;
  std::shared_ptr<CapsHandshake> caps;
  std::shared_ptr<WireNegotiation> wire;
};

// What a fixed-AV1 source needs of the viewer: its handshake and whether it
// decodes AV1.
struct FixedAv1Caps {
  std::shared_ptr<CapsHandshake> caps;
  std::shared_ptr<std::atomic<bool>> av1_decode;
};

// The chain ladder's source codec policy of a stream (1: fixed AV1).
inline constexpr std::uint8_t kFixedAv1Policy = 1;
using CodecPolicy = std::function<std::uint8_t(std::uint32_t sid)>;
// Builds the primary lane the set's owner runs itself (reference session body).
using PrimaryFactory = std::function<platform::runtime::Task<Result>(
    wire::StreamIdent ident, std::shared_ptr<StopSignal> stop, PrimaryLaneClaim claim)>;
// The repair set-up of a capture chain, from the chain registry.
using RepairSetups = std::function<std::optional<RepairSetup>(std::uint32_t chain_id)>;
using GateFactory = std::function<std::shared_ptr<LaneGate>(std::uint32_t sid)>;

// Builds the primary forwarder of the native video path.
class NativeVideoFactory {
 public:
  virtual ~NativeVideoFactory() = default;
  // Called with the lane's byte ledger locked (`locked`; `ledger` is its
  // shared cell, which the call must not lock again).
  virtual platform::runtime::Task<Result> start(platform::runtime::broadcast::Receiver<video_au::BaseAu> base,
                                                std::shared_ptr<StopSignal> stop,
                                                std::optional<LaneOpenedSender> opened,
                                                const feedback::SharedLedger& ledger, feedback::ByteLedger& locked) = 0;
};

// What a subscriber forwarder is started with.
struct ForwarderStart {
  wire::StreamIdent ident;
  std::shared_ptr<StopSignal> stop;
  feedback::SharedLedger ledger;
  std::optional<AuSubscription> subscription;
  std::shared_ptr<LaneGate> gate;
  std::optional<LaneOpenedSender> opened;  // with a gate factory
  std::optional<RepairSetup> repair;       // when the subscription retains a producer
  std::optional<ChromaDelivery> chroma;    // stream 0 on a latched single-stream wire
};

// Builds the subscriber (secondary) forwarder of a stream.
class ForwarderFactory {
 public:
  virtual ~ForwarderFactory() = default;
  // The forwarder's body; it ends when its source ends, its lane fails or
  // `start.stop` is triggered.
  virtual platform::runtime::Task<Result> start(ForwarderStart start) = 0;
};

// One running forwarder.
struct Live {
  std::shared_ptr<StopSignal> stop;
  ChildHandle<Result> handle;
  std::uint32_t epoch = 0;
  std::uint32_t confirm_gen = 0;  // the source's generation when started
};

// A desired-subscription publication: the stream ids the viewer wants (0 is
// the primary stream), in order, and its revision.
struct DesiredSubs {
  std::vector<std::uint32_t> sids;
  std::uint64_t revision = 0;
  bool operator==(const DesiredSubs&) const = default;
};

class ForwarderSet {
 public:
  inline static constexpr platform::runtime::Duration kStopBound = std::chrono::seconds(2);

  ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
               std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper = {});
  ForwarderSet(const ForwarderSet&) = delete;
  ForwarderSet& operator=(const ForwarderSet&) = delete;
  ~ForwarderSet();

  // The completion receiver, once (the media loop takes it).
  std::optional<CompletionReceiver> take_completions() { return std::exchange(done_rx_, std::nullopt); }
  const LaneReaper& reaper() const noexcept { return reaper_; }
  const std::shared_ptr<feedback::SessionFeedback>& feedback() const noexcept { return feedback_; }
  std::vector<std::uint32_t> live_sids() const;
  const Live* live(std::uint32_t sid) const;
  // Removes a live entry (its completion was accepted); none when absent.
  std::optional<Live> take_live(std::uint32_t sid);

  platform::runtime::Task<Result> reconcile(std::vector<std::uint32_t> desired);
  platform::runtime::Task<Result> stop_one(std::uint32_t sid);
  // Stops a forwarder whose lane open was refused; the stop's result is dropped.
  platform::runtime::Task<void> join_refused_open(std::uint32_t sid);

  // Optional collaborators, set by the owner right after construction.
  void set_primary_factory(PrimaryFactory factory) { primary_factory_ = std::move(factory); }
  // With `native_recovery`, the native primary's start issues no key request
  // of its own (its recovery owner does).
  void with_native_video(std::shared_ptr<NativeVideoFactory> factory, bool native_recovery) {
    native_video_ = std::move(factory);
    native_recovery_ = native_recovery;
  }
  void set_gate_factory(GateFactory factory) { gate_factory_ = std::move(factory); }
  // The host's chains: a lane's default chunk-repair set-up reads its chain's
  // generation here, and a reference gate arms and counts its keys here.
  // None: no default repair set-up, and reference gates arm no chain.
  void set_chains(std::shared_ptr<chain_api::ChainDirectory> chains) { chains_ = std::move(chains); }
  // Without a gate factory each lane gets a reference gate, whose forced keys
  // go through `keys` (by default the chains' own).
  void set_reference_keys(std::shared_ptr<adaptive::KeyframeHooks> keys) { reference_keys_ = std::move(keys); }
  void with_chroma(ChromaConfig chroma) { chroma_ = std::move(chroma); }
  // The primary's chroma configuration; none: its lane never carries chroma.
  const std::optional<ChromaConfig>& chroma() const noexcept { return chroma_; }
  void with_fixed_av1_caps(FixedAv1Caps caps) { fixed_av1_caps_ = std::move(caps); }
  void set_codec_policy(CodecPolicy policy) { codec_policy_ = std::move(policy); }
  // The chains' chunk-repair set-ups; by default the chain's generation in
  // the host's chains (`set_chains`), read as each lane starts.
  void set_repair_setups(RepairSetups setups) { repair_setups_ = std::move(setups); }
  // The lane-opened receivers of the forwarders started since the last call.
  std::vector<std::pair<std::uint32_t, LaneOpenedReceiver>> take_pending_opens() {
    return std::exchange(pending_opens_, {});
  }

  // Test hook: the last epoch issued for `sid` (0 = none yet).
  std::uint32_t last_epoch(std::uint32_t sid) const;
  void set_last_epoch_for_test(std::uint32_t sid, std::uint32_t epoch) { epochs_[sid] = epoch; }

 private:
  ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
               std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper,
               std::pair<CompletionSender, CompletionReceiver> channel);
  platform::runtime::Task<Result> start_one(std::uint32_t sid);
  // A lane's gate without a gate factory.
  std::shared_ptr<LaneGate> reference_gate() const;
  // The subscriber forwarder's body, or why the start failed.
  platform::runtime::Task<std::expected<platform::runtime::Task<Result>, Error>> start_subscriber(
      wire::StreamIdent ident, std::shared_ptr<StopSignal> stop, feedback::SharedLedger ledger, AuSubscription sub);

  std::shared_ptr<AuSource> source_;
  std::shared_ptr<feedback::SessionFeedback> feedback_;
  std::shared_ptr<ForwarderFactory> factory_;
  LaneReaper reaper_;
  std::unordered_map<std::uint32_t, Live> live_;
  std::map<std::uint32_t, std::uint32_t> epochs_;
  CompletionSender done_tx_;
  std::optional<CompletionReceiver> done_rx_;

  PrimaryFactory primary_factory_;
  std::shared_ptr<NativeVideoFactory> native_video_;
  bool native_recovery_ = false;
  GateFactory gate_factory_;
  std::shared_ptr<chain_api::ChainDirectory> chains_;
  std::shared_ptr<adaptive::KeyframeHooks> reference_keys_;
  std::optional<ChromaConfig> chroma_;
  std::optional<FixedAv1Caps> fixed_av1_caps_;
  CodecPolicy codec_policy_;
  RepairSetups repair_setups_;
  std::vector<std::pair<std::uint32_t, LaneOpenedReceiver>> pending_opens_;
};

}  // namespace tavric_host::stream_supervisor
