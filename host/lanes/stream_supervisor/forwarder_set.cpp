/*
 * Keeps one forwarder task running for each wanted stream. A reconcile pass stops what is unwanted
 * or outdated, then starts what is missing; a start takes a new epoch, publishes the lane in the
 * feedback book, builds the lane's body and spawns it. Each task carries a guard that sends its
 * end, tagged with stream and epoch, into the set's completion channel. A stop takes the entry out
 * of the live map, retires the lane, triggers its stop signal and waits a bounded time for the
 * task. The epoch map outlives the entries, so a restarted stream never repeats an epoch.
 */
#include "host/lanes/stream_supervisor/forwarder_set.h"

#include <algorithm>
#include <limits>

#include "host/media/chain_api/chain_port.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;

namespace {

// Runs one forwarder and reports its end once; the task's own result is the
// forwarder's, so a stop can see it.
rt::Task<Result> run_forwarder(rt::Task<Result> forwarder, DoneGuard guard) {
  Result r = co_await std::move(forwarder);
  if (r) {
    TAVRIC_INFO(kSupervisorTarget, "egress lane ended SourceClosed", {"site", "forwarder-completed"});
    guard.report(ForwarderEnd::source_closed());
  } else {
    // A lane the viewer's own close ended (its channel closed by the peer,
    // its association or session ended, its close finding the viewer's side
    // gone) is the ordinary end of a session; a wedged close and every other
    // failure are faults. The lane's state says which, never the text.
    if (r.error().end == LaneEnd::viewer_closed) {
      TAVRIC_INFO(kSupervisorTarget, "egress lane ended TransportFailed", {"error", r.error().text});
    } else {
      TAVRIC_WARN(kSupervisorTarget, "egress lane ended TransportFailed", {"error", r.error().text});
    }
    guard.report(ForwarderEnd::transport_failed(r.error().text));
  }
  co_return r;
}

// The host's chain as the lane starts: the source generation its units carry
// from now on. Without the host's chains there is none.
std::optional<RepairSetup> chain_repair_setup(chain_api::ChainDirectory* chains, std::uint32_t chain_id) {
  if (!chains) return std::nullopt;
  return RepairSetup{chain_id, chains->chain_for(chain_id)->generation()};
}

}  // namespace

// Covers a forwarder whose frame is destroyed before it reported, so its end still arrives as a
// completion. The send result is dropped because a missing receiver leaves nobody to tell.
DoneGuard::~DoneGuard() {
  if (!reported_) (void)tx_.send(Completion{ForwarderEnd::aborted(std::string(kUnreportedEnd)), sid_, epoch_});
}

void DoneGuard::report(ForwarderEnd end) {
  if (reported_) return;
  reported_ = true;
  (void)tx_.send(Completion{std::move(end), sid_, epoch_});
}

ForwarderSet::ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
                           std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper)
    : ForwarderSet(std::move(source), std::move(feedback), std::move(factory), std::move(reaper),
                   rt::mpsc::unbounded_channel<Completion>()) {}

// Takes the channel as a pair so that both ends stay in the set: the sender for the guards, the
// receiver for reading completions.
ForwarderSet::ForwarderSet(std::shared_ptr<AuSource> source, std::shared_ptr<feedback::SessionFeedback> feedback,
                           std::shared_ptr<ForwarderFactory> factory, LaneReaper reaper,
                           std::pair<CompletionSender, CompletionReceiver> channel)
    : source_(std::move(source)),
      feedback_(std::move(feedback)),
      factory_(std::move(factory)),
      reaper_(std::move(reaper)),
      done_tx_(std::move(channel.first)),
      done_rx_(std::move(channel.second)) {}

ForwarderSet::~ForwarderSet() = default;

std::vector<std::uint32_t> ForwarderSet::live_sids() const {
  std::vector<std::uint32_t> out;
  out.reserve(live_.size());
  for (const auto& [sid, _] : live_) out.push_back(sid);
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer leads into the live map, so it must not be kept across a take_live or a stop of the
// same stream.
const Live* ForwarderSet::live(std::uint32_t sid) const {
  auto it = live_.find(sid);
  return it == live_.end() ? nullptr : &it->second;
}

std::optional<Live> ForwarderSet::take_live(std::uint32_t sid) {
  auto it = live_.find(sid);
  if (it == live_.end()) return std::nullopt;
  Live out = std::move(it->second);
  live_.erase(it);
  return out;
}

// 0 means that no epoch was ever handed out; the first start of a stream gets 1.
std::uint32_t ForwarderSet::last_epoch(std::uint32_t sid) const {
  auto it = epochs_.find(sid);
  return it == epochs_.end() ? 0 : it->second;
}

// Stops come before starts, and the first error ends the pass with the remaining work undone. With
// streams 0 and 2 live and 0 and 3 desired, 2 is stopped, 0 is restarted only if its generation
// moved, and 3 is started.
rt::Task<Result> ForwarderSet::reconcile(std::vector<std::uint32_t> desired) {
  auto wanted = [&desired](std::uint32_t sid) {
    return std::find(desired.begin(), desired.end(), sid) != desired.end();
  };

  // Collected first, because stop_one erases from the map this loop walks.
  std::vector<std::uint32_t> gone;
  for (const auto& [sid, _] : live_) {
    if (!wanted(sid)) gone.push_back(sid);
  }
  for (std::uint32_t sid : gone) {
    if (Result r = co_await stop_one(sid); !r) co_return r;
  }

  // These streams are only stopped here; being absent from the live map afterwards, they are
  // started again by the last loop.
  std::vector<std::uint32_t> moved;
  for (const auto& [sid, entry] : live_) {
    if (entry.confirm_gen != source_->confirm_gen(sid)) moved.push_back(sid);
  }
  for (std::uint32_t sid : moved) {
    TAVRIC_INFO(kSupervisorTarget, "stream generation moved (swap) — restarting its forwarder", {"sid", sid});
    if (Result r = co_await stop_one(sid); !r) co_return r;
  }

  for (std::uint32_t sid : desired) {
    if (live_.contains(sid)) continue;  // a duplicated id starts one forwarder
    if (Result r = co_await start_one(sid); !r) co_return r;
  }
  co_return Result{};
}

rt::Task<Result> ForwarderSet::start_one(std::uint32_t sid) {
  if (codec_policy_ && codec_policy_(sid) == kFixedAv1Policy) {
    if (!fixed_av1_caps_) co_return fail("fixed AV1 source requires viewer decoder admission");
    // The decode flag is read only after the viewer's capabilities have arrived; before that it
    // could not count as an answer.
    if (Result caps = co_await fixed_av1_caps_->caps->wait_for_caps(); !caps) co_return caps;
    if (!fixed_av1_caps_->av1_decode->load(std::memory_order_acquire)) {
      co_return fail("fixed AV1 source requires viewer AV1 decode support");
    }
  }

  // Stream 0 with a primary factory takes no subscription here; its generation and source are read
  // from the source directly.
  const bool own_primary = sid == 0 && primary_factory_;
  std::optional<AuSubscription> sub;
  if (!own_primary) {
    sub = source_->subscribe_bound(sid, std::nullopt);
    if (!sub) {
      // A refused subscription is normally not an error: no lane starts and no epoch is used up.
      // Only the primary stream in one of these AV1 modes turns it into a failure.
      if (sid == 0 && (source_->native_av1_requested() || source_->av1_exclusive(0))) {
        co_return fail("native_av1_exclusive: primary subscription refused");
      }
      co_return Result{};  // tried again at the next change of the desired list
    }
  }

  // A reference into the map, so the increment below is stored at once and the epoch stays used
  // even if building the lane fails. At the maximum, 4294967295, another increment would wrap to
  // 0.
  std::uint32_t& last = epochs_[sid];
  if (last == std::numeric_limits<std::uint32_t>::max()) {
    co_return fail("sid " + std::to_string(sid) +
                   ": forwarder epoch space exhausted for this session — refusing to reuse an epoch a receiver may "
                   "already have promoted");
  }
  const std::uint32_t epoch = ++last;
  auto stop = StopSignal::create();

  wire::StreamIdent ident{sid, epoch, {}};
  // The generation recorded with the live entry is what reconcile later compares; a subscription
  // brings its own, so the entry matches the units the lane really reads.
  std::uint32_t gen = 0;
  if (sub) {
    gen = sub->gen;
    ident.source = sub->source;
  } else {
    gen = source_->confirm_gen(sid);
    ident.source = source_->source(sid);
  }
  feedback::SharedLedger ledger = feedback_->publish_lane(sid, epoch);

  rt::Task<Result> body;
  if (sub) {
    std::expected<rt::Task<Result>, Error> built =
        co_await start_subscriber(ident, stop, std::move(ledger), std::move(*sub));
    if (!built) co_return std::unexpected(std::move(built.error()));
    body = std::move(*built);
  } else {
    body = primary_factory_(ident, stop, PrimaryLaneClaim{std::move(ledger)});
  }
  rt::JoinHandle<Result> handle = rt::spawn(run_forwarder(std::move(body), DoneGuard(done_tx_, sid, epoch)));
  // The stream must not be live at this point, since the assignment would replace an older entry
  // without stopping its task.
  live_[sid] = Live{std::move(stop), ChildHandle<Result>(std::move(handle)), epoch, gen};
  co_return Result{};
}

rt::Task<std::expected<rt::Task<Result>, Error>> ForwarderSet::start_subscriber(wire::StreamIdent ident,
                                                                                std::shared_ptr<StopSignal> stop,
                                                                                feedback::SharedLedger ledger,
                                                                                AuSubscription sub) {
  const std::uint32_t sid = ident.sid;
  const bool native = sid == 0 && native_video_ != nullptr;
  // Published before the native branch changes the subscription, so the source sees it as it was
  // bound.
  source_->publish_bound(sid, ident.epoch, sub);
  if (native && sub.positioned) {
    // The native path starts at the newest unit, not where the lane was positioned.
    sub.base = sub.base.resubscribe();
    // Clearing this also makes the keyframe check below treat the lane as unpositioned.
    sub.positioned = false;
  }

  std::optional<LaneOpenedSender> opened;
  std::shared_ptr<LaneGate> gate;
  if (gate_factory_) {
    // The receiver stays in the set under the stream's id while the sender travels with the lane,
    // which can then report its opening. Without a gate factory no such pair exists.
    auto [tx, rx] = rt::oneshot::channel<LaneOpened>();
    pending_opens_.emplace_back(sid, std::move(rx));
    opened.emplace(std::move(tx));
    gate = gate_factory_(sid);
  } else {
    gate = reference_gate();
  }
  // A positioned lane already has its starting point and asks for nothing, nor does a native lane
  // with native recovery. Otherwise stream 0 asks with PrimaryStartup and, say, stream 2 with
  // SubscriberJoin.
  if (!sub.positioned && !(native && native_recovery_)) {
    gate->request_keyframe(sid, sid == 0 ? KeyframeReason::PrimaryStartup : KeyframeReason::SubscriberJoin);
  }

  if (native) {
    // The ledger stays locked throughout the start call. The native path returns here, so it gets
    // neither chroma delivery nor repair set-up.
    auto locked = ledger->lock();
    co_return native_video_->start(std::move(sub.base), std::move(stop), std::move(opened), ledger, locked.ledger);
  }

  std::optional<ChromaDelivery> chroma;
  if (sid == 0 && chroma_) {
    // The multistream choice is latched only once the capabilities are in. If it comes out true,
    // the chroma receiver is not handed to a lane of its own.
    if (Result caps = co_await chroma_->caps->wait_for_caps(); !caps)
      co_return std::unexpected(std::move(caps.error()));
    const bool multistream = chroma_->wire->latch_multistream();
    if (!multistream && sub.chroma) chroma = ChromaDelivery{std::move(*sub.chroma), chroma_->live, chroma_->permit};
  }
  // A chroma receiver no lane delivers is let go here: the chain's chroma
  // worker encodes while any receiver is alive, so one kept in the lane's
  // subscription would have it encode for nobody.
  sub.chroma.reset();
  // A subscription that retains a producer gets the chunk-repair set-up of
  // the producer's chain: the stream's own, unless the source names another.
  std::optional<RepairSetup> repair;
  if (sub.producer_chain || sub.producer) {
    // Stream 2 with a producer but no named chain uses chain 2; if the source names chain 0, it
    // uses 0. An injected repair_setups_ takes precedence over the chain directory.
    const std::uint32_t chain = sub.producer_chain.value_or(sid);
    repair = repair_setups_ ? repair_setups_(chain) : chain_repair_setup(chains_.get(), chain);
  }

  co_return factory_->start(ForwarderStart{ident, std::move(stop), std::move(ledger), std::move(sub), std::move(gate),
                                           std::move(opened), repair, std::move(chroma)});
}

// Explicit reference keys win over the chains as the key source; the chains then lend only their
// forced-key count, and without chains a new count is made.
std::shared_ptr<LaneGate> ForwarderSet::reference_gate() const {
  if (!chains_) {
    return reference_keys_
               ? std::make_shared<ReferenceLaneGate>(reference_keys_, std::make_shared<chain_api::ForcedKeyCount>())
               : std::make_shared<ReferenceLaneGate>();
  }
  return reference_keys_ ? std::make_shared<ReferenceLaneGate>(reference_keys_, chains_->forced_keys())
                         : std::make_shared<ReferenceLaneGate>(chains_);
}

// Succeeds at once for a stream that is not live. The entry leaves the live map before the wait,
// so a failed stop does not leave the stream listed as live.
rt::Task<Result> ForwarderSet::stop_one(std::uint32_t sid) {
  std::optional<Live> entry = take_live(sid);
  if (!entry) co_return Result{};
  feedback_->retire_lane(sid);
  entry->stop->trigger();

  // The result has three layers: the outer one is empty on timeout, the middle one fails if the
  // task did not complete normally, and the inner one is the forwarder's own result. Success needs
  // all three, because only then did the lane end without an error.
  auto waited = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), kStopBound), entry->handle);
  const std::string id = std::to_string(sid);
  if (!waited) {
    TAVRIC_ERROR(kSupervisorTarget,
                 "forwarder did not exit within the teardown bound — parking its handle and escalating to session end",
                 {"sid", sid}, {"epoch", entry->epoch});
    // The handle is handed over rather than dropped, so the task that is still running stays
    // tracked after the session ends with this error.
    reaper_.park(sid, entry->epoch, std::move(entry->handle));
    co_return fail("teardown timeout on sid " + id + ": lane could not be definitively closed");
  }
  if (!*waited) {
    co_return fail("teardown of sid " + id + ": forwarder task did not complete normally (" + waited->error().text() +
                   ") — its lane was never closed");
  }
  if (!**waited) {
    co_return fail("teardown of sid " + id +
                   ": forwarder exited with an error before closing its lane: " + (*waited)->error().text);
  }
  co_return Result{};
}

// The stop's error is not passed on, though a timeout is still logged and its handle parked.
rt::Task<void> ForwarderSet::join_refused_open(std::uint32_t sid) { (void)co_await stop_one(sid); }

}  // namespace tavric_host::stream_supervisor
