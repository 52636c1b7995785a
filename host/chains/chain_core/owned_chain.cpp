/*
 * Builds a stream's capture chain, watches it and takes it down again. `construct` wires the
 * shared `Run`, installs the fact sink, starts the watch thread and then the producer, and hands
 * back an `OwnedChain` over that `Run`. The watch thread turns the first unit into readiness and
 * later ones into frame facts, while the `OwnedChain` methods admit subscribers and arm recovery
 * from other threads. They meet in `Run`, whose audience, start-up, readiness and producer parts
 * each have their own mutex. `request_stop` asks for the end, `join_within` waits for the
 * producer, and `retire` releases what the run holds.
 */
#include "host/chains/chain_core/owned_chain.h"

#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_core/av1_reservations.h"
#include "host/chains/chain_core/chain_channels.h"
#include "host/chains/chain_core/existing_recovery.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/chain_ladder/table.h"
#include "host/policy/adaptive/hevc.h"
#include "platform/log/log.h"

namespace tavric_host::chain_core {

namespace bc = platform::runtime::broadcast;
using chain_spawn::Readiness;
using State = Producer::State;

namespace {

class RealClock final : public WatchClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

chain_facts::SourceKind kind_of(const SourceSel& sel) {
  return sel.kind == SourceSel::Kind::Window ? chain_facts::SourceKind::Window : chain_facts::SourceKind::Display;
}

}  // namespace

std::shared_ptr<WatchClock> real_clock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

namespace internal {

// What waits for the first subscriber. `receiver` is subscribed before the producer starts, so it
// queues the first unit itself; `unit` is the watch's copy of that unit, used only to judge
// whether the queue may be handed over. Guarded by `startup_mu`, and emptied by the first admitted
// subscription.
struct StartupBase {
  std::optional<video_au::BaseAu> unit;
  std::optional<BaseReceiver> receiver;
};

// Guarded by `audience_mu`. `subscriptions` counts admissions over the run's life and does not
// fall when a viewer leaves, so 0 means that nobody has been admitted yet, not that nobody is
// watching now.
struct BaseAudience {
  std::optional<std::uint64_t> exclusive_owner;
  std::uint64_t subscriptions = 0;
};

// What the watch thread shares with the owned chain.
struct Run {
  std::uint32_t sid = 0;
  std::shared_ptr<WatchClock> clock;
  std::shared_ptr<chain_facts::ChainFactSink> facts;
  // The table `facts` is installed in while the chain runs.
  std::shared_ptr<chain_facts::SinkTable> sinks;
  std::optional<NativeStartup> av1_startup;            // set once, at construction
  std::shared_ptr<Av1Reservations> reservations;       // set once, at construction
  std::shared_ptr<chain_spawn::ChainSpawner> spawner;  // set once, at construction
  // The spawner's capture chains and the stream's chain among them (set once,
  // at construction).
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains;
  std::shared_ptr<capture_mac::chain::CaptureChain> capture;
  native_policy::Policy native_policy;           // set once, at construction
  std::shared_ptr<adaptive::HevcRegistry> hevc;  // set once, at construction
  // The ladders the run armed the stream's ladder in, and who armed it last
  // (set once, at construction).
  chain_ladder::ChainLadders ladders;
  std::shared_ptr<LadderCustody> ladder_custody;
  // When both are needed, `audience_mu` is taken before `startup_mu`, as `subscribe_base_inner`
  // does; the reverse order elsewhere could deadlock with it.
  std::mutex audience_mu;
  BaseAudience audience;
  std::mutex startup_mu;
  StartupBase startup;
  mutable std::mutex readiness_mu;
  Readiness readiness;
  // `construct` holds this across the producer's start, and `gated` holds it while it enters the
  // sink table, so a thread holding it must not wait for the watch thread, which takes it too.
  mutable std::mutex producer_mu;
  Producer producer;
  std::atomic<bool> stop{false};
  std::atomic<bool> retired{false};
  std::atomic<bool> watching{true};  // the watch thread holds its receiver

  // Retires the stream's ladder while this run is the one that armed it.
  void release_ladder() {
    // `this` serves only as the identity that `construct` armed with. If the ladders are not a
    // `ChainLadderTable` the cast gives null and no ladder is retired, but the custody entry is
    // still forgotten.
    ladder_custody->release(sid, this, [this] {
      if (const auto table = std::dynamic_pointer_cast<chain_ladder::ChainLadderTable>(ladders.ladders())) {
        table->retire(sid);
      }
    });
  }

  void set_readiness(Readiness r) {
    std::lock_guard lock(readiness_mu);
    readiness = std::move(r);
  }
  // Readiness is settled before the fact goes out, so whoever reacts to the fact by reading
  // `readiness()` already finds the failure. The text is copied into the first and moved into the
  // second.
  void end(std::string text) {
    set_readiness(Readiness::failed(text));
    facts->start_failed(std::move(text));
  }
  void report_ready(const std::optional<SourceSel>& requested) {
    set_readiness(Readiness::ready());
    // The source the chain reports wins over the requested one, and a default selection stands in
    // when neither exists.
    const auto current = capture->source();
    const SourceSel source = current ? *current : requested.value_or(SourceSel{});
    facts->ready(kind_of(source), source.id);
  }

  // The live base receivers less the run's own: the watch's and the
  // start-up receiver while it waits for the first subscriber.
  std::size_t viewers(const BaseReceiver& watch) {
    // Starts at 1 for the watch's own receiver. With 3 live receivers and the start-up receiver
    // still waiting, `own` is 2 and one viewer is reported.
    std::size_t own = 1;
    {
      std::lock_guard lock(startup_mu);
      if (startup.receiver) ++own;
    }
    const std::size_t all = watch.receiver_count();
    // The two figures are read at different moments, so a receiver may go in between; the
    // comparison keeps the unsigned subtraction from wrapping to a huge count.
    return all > own ? all - own : 0;
  }

  // What the watch does next: `Wait` and `Live` keep it polling, `Exited` ends it with a
  // producer-exited fact, and `Silent` ends it without one.
  enum class Check : std::uint8_t { Wait, Silent, Exited, Live };
  Check check_producer() {
    std::lock_guard lock(producer_mu);
    switch (producer.state) {
      case State::Starting: return Check::Wait;
      case State::Running: return producer.thread && producer.thread->is_finished() ? Check::Exited : Check::Live;
      case State::Failed:
      case State::Detached:
      case State::Joined: break;
    }
    return Check::Silent;
  }
};

namespace {

// Until the first unit: readiness. Then every unit is a frame fact until the
// run stops or its producer ends.
void watch(Run& run, BaseReceiver rx, std::optional<SourceSel> requested) {
  // Clears `watching` on every way out of the function, so `OwnedChain::viewers` stops deducting a
  // watch receiver once the watch is over.
  struct Done {
    Run& run;
    ~Done() { run.watching.store(false); }
  } done{run};
  const auto deadline = run.clock->now() + READINESS_BOUND;
  std::uint64_t polls = 0;
  for (;;) {
    ++polls;
    auto got = rx.try_recv();
    if (got) {
      {
        std::lock_guard lock(run.startup_mu);
        // The copy is kept only while the start-up receiver still waits. Once the first
        // subscription has emptied the slot, a unit stored here would have no queue to go with it.
        if (run.startup.receiver) run.startup.unit = *got;
      }
      run.report_ready(requested);
      run.facts->frame(got->is_key(), got->src_gen);
      break;
    }
    // Lagging means units were sent and overwritten before this read, which proves the producer
    // works. There is no unit in hand, so no frame fact is reported and no start-up unit is
    // stored.
    if (got.error().kind == bc::TryRecvError::Kind::lagged) {
      run.report_ready(requested);
      break;
    }
    if (got.error().kind == bc::TryRecvError::Kind::closed) {
      {
        std::lock_guard lock(run.producer_mu);
        // A failed start is returned to the caller by `construct`, which closes the channel to end
        // this thread, so reporting it here as well would announce it twice.
        if (run.producer.state == State::Failed) return;
      }
      run.end("chain closed");
      return;
    }
    // Tested after the receive, so a unit already queued still makes the chain ready even when a
    // stop has been asked for.
    if (run.stop.load()) return;
    const bool past = run.clock->now() >= deadline;
    // The producer is looked at only on every `PRODUCER_CHECK_EVERY`th poll, which keeps the lock
    // rarely taken, but also at each poll past the deadline so the bound is not overshot by a
    // whole check interval.
    if (polls % PRODUCER_CHECK_EVERY == 0 || past) {
      std::optional<std::string> ended;
      {
        std::lock_guard lock(run.producer_mu);
        switch (run.producer.state) {
          // While the spawner's start has not settled, even a passed deadline does not end the
          // wait.
          case State::Starting: break;
          case State::Failed: return;
          case State::Running:
            if (run.producer.thread && run.producer.thread->is_finished()) {
              ended = "capture producer exited before its first frame";
              break;
            }
            // A producer that still runs but has sent nothing is held to the same deadline as one
            // without a thread to look at.
            [[fallthrough]];
          case State::Detached:
          case State::Joined:
            if (past) ended = "no frame produced within the readiness bound";
            break;
        }
      }
      if (ended) {
        // Called after `producer_mu` is released, since it calls into the fact sink, and a sink
        // that came back to the chain for its producer state would otherwise block on that lock.
        run.end(std::move(*ended));
        return;
      }
    }
    run.clock->sleep(WATCH_POLL);
  }

  // Created only once the chain has proved itself, so the idle linger cannot run during start-up.
  // Its destructor gives back an idle it set when the watch returns.
  IdleFollower idle(run.capture, run.sid, run.clock);
  std::uint64_t empty_polls = 0;
  for (;;) {
    idle.follow(run.viewers(rx));
    bool closed = false;
    // Drains everything queued before sleeping, so one slow round does not leave the watch falling
    // further behind. Units lost to lag produce no frame facts.
    for (;;) {
      auto got = rx.try_recv();
      if (got) {
        run.facts->frame(got->is_key(), got->src_gen);
        continue;
      }
      if (got.error().kind == bc::TryRecvError::Kind::lagged) continue;
      closed = got.error().kind == bc::TryRecvError::Kind::closed;
      break;
    }
    if (run.stop.load()) return;
    // Each round ends on an empty or closed channel, so this counts rounds. The producer check is
    // therefore paced by the sleep below, including the idle one of 100 ms.
    ++empty_polls;
    // A closed channel asks for the producer check at once. If the thread has not finished yet the
    // watch keeps polling, so the exit is reported when the thread is really done.
    if (closed || empty_polls % PRODUCER_CHECK_EVERY == 0) {
      switch (run.check_producer()) {
        case Run::Check::Wait:
        case Run::Check::Live: break;
        case Run::Check::Silent: return;
        case Run::Check::Exited:
          // The chain was ready before, so this is reported as a producer exit rather than as a
          // failed start, with readiness again changed first.
          run.set_readiness(Readiness::failed("capture producer exited"));
          run.facts->producer_exited();
          return;
      }
    }
    run.clock->sleep(idle.idled() ? IDLE_WATCH_POLL : WATCH_POLL);
  }
}

}  // namespace
}  // namespace internal

// Tells whether the queued start-up unit can be the viewer's first picture: a non-empty key with
// real dimensions, in the wanted codec and from the current source generation. An AV1 policy
// outranks the HEVC wish when the codec is chosen.
bool cursor_unit_fits(const CursorRequest& request, const video_au::BaseAu& unit, std::size_t queued) {
  if (!unit.is_key() || unit.data.empty() || unit.width == 0 || unit.height == 0) return false;
  const std::string_view codec = unit.codec ? std::string_view(*unit.codec) : std::string_view();
  const video_au::CodecFamily wanted = request.policy_av1   ? video_au::CodecFamily::Av1
                                       : request.wants_hevc ? video_au::CodecFamily::Hevc
                                                            : video_au::CodecFamily::H264;
  const bool codec_fits = video_au::codec_family(codec) == wanted;
  if (!codec_fits) return false;
  // The encoder must be built as wanted, not just the unit. An HEVC key with `wants_hevc` true and
  // `hevc_built` false is refused, because what follows it would not match.
  if (!request.policy_av1 && request.wants_hevc != request.hevc_built) return false;
  // A requested generation of 0 accepts whichever is current. With 7 requested and current, a unit
  // of generation 6 fails here, and with 0 requested it fails on the next line.
  if (request.requested_generation != 0 && request.requested_generation != unit.src_gen) return false;
  if (request.current_generation != unit.src_gen) return false;
  // Exactly one queued unit means the receiver's next read is the very key judged here. With two
  // or more, the viewer would start on a backlog.
  return queued == 1;
}

OwnedChain::OwnedChain(std::shared_ptr<internal::Run> run, chain_spawn::BaseSender base,
                       std::optional<chain_spawn::ChromaSender> chroma)
    : run_(std::move(run)), base_(std::move(base)), chroma_(std::move(chroma)) {}

// Dropping releases nothing: only `retire` does. An unjoined watch thread is
// left to end on its own (it holds what it uses).
OwnedChain::~OwnedChain() = default;

std::uint32_t OwnedChain::sid() const noexcept { return run_->sid; }

void OwnedChain::adopt_watch(platform::runtime::Thread<void> watch) {
  std::lock_guard lock(watch_mu_);
  // The id is read before the move and kept apart from the handle, because `retire` needs it to
  // recognise a call from the watch thread itself.
  watch_id_ = watch.get_id();
  watch_ = std::move(watch);
}

// Called with `audience_mu` held. Only the primary stream qualifies, and only for the reservation
// it was started with, while that lease is live.
bool OwnedChain::admit_exclusive(std::uint64_t reservation) {
  auto& a = run_->audience;
  const auto& startup = run_->av1_startup;
  if (run_->stop.load() || run_->retired.load() || run_->sid != 0 || !startup ||
      startup->startup.reservation != reservation || !startup->lease.is_live()) {
    return false;
  }
  // Before any subscription the audience may be unowned or already this reservation's. Afterwards
  // the owner must match exactly: with two ordinary subscriptions and no owner, the empty optional
  // equals no reservation and the claim is refused.
  const bool fits = a.subscriptions == 0 ? (!a.exclusive_owner || *a.exclusive_owner == reservation)
                                         : a.exclusive_owner == reservation;
  const auto& reservations = run_->reservations;
  // The order matters: the calls that change the reservation table come last and are reached only
  // when the earlier tests hold.
  if (!fits || !reservations || !reservations->live(reservation) || !reservations->mark_audience_claimed(reservation) ||
      !reservations->bind_exclusive_audience(reservation)) {
    return false;
  }
  a.exclusive_owner = reservation;
  return true;
}

void OwnedChain::unbind_exclusive_audience() {
  std::lock_guard lock(run_->audience_mu);
  const auto& reservations = run_->reservations;
  // The owner stays recorded: the run's audience stays exclusive until its
  // reservation is gone.
  if (run_->audience.exclusive_owner && reservations) {
    reservations->unbind_exclusive_audience(*run_->audience.exclusive_owner);
  }
}

Subscription OwnedChain::subscribe_base_inner(bool exclusive_av1, std::uint64_t av1_reservation,
                                              const CursorRequest& cursor) {
  const auto& capture = run_->capture;
  std::lock_guard audience(run_->audience_mu);
  auto& a = run_->audience;
  const auto& reservations = run_->reservations;
  // An owner whose reservation is gone no longer keeps others out. This runs before admission so
  // that a stale owner cannot refuse the new subscriber.
  if (a.exclusive_owner && (!reservations || !reservations->exists(*a.exclusive_owner))) a.exclusive_owner.reset();
  // Refusing at the maximum keeps the counter from wrapping to 0, which would make a late
  // subscriber look like the first.
  if (a.subscriptions == std::numeric_limits<std::uint64_t>::max()) return {};
  if (exclusive_av1) {
    if (!admit_exclusive(av1_reservation)) return {};
  } else if (a.exclusive_owner || (run_->sid == 0 && reservations && reservations->exclusion_active())) {
    return {};
  }
  // Read before the increment, and only after admission, so a refused attempt does not use up the
  // place of the first subscriber.
  const bool first = a.subscriptions == 0;
  ++a.subscriptions;

  std::lock_guard startup(run_->startup_mu);
  auto& s = run_->startup;
  Subscription out{Subscription::Kind::Fresh, std::nullopt};
  // Only the first ordinary subscriber of the primary can take over the start-up queue. A request
  // that names no current source passes, but one that names a different source from the expected
  // one does not.
  const bool eligible = first && !exclusive_av1 && run_->sid == 0 && cursor.expected &&
                        (!cursor.current || *cursor.current == *cursor.expected);
  if (eligible && s.unit && s.receiver && cursor_unit_fits(cursor, *s.unit, s.receiver->len())) {
    const std::string codec = s.unit->codec.value_or("");
    TAVRIC_INFO("tavric_host::chain_core", "Actor startup base cursor adopted", {"sid", run_->sid},
                {"fid", s.unit->fid}, {"src_gen", s.unit->src_gen}, {"codec", codec}, {"width", s.unit->width},
                {"height", s.unit->height});
    out = Subscription{Subscription::Kind::StartupCursor, std::move(s.receiver)};
  } else {
    out.receiver = base_.subscribe();
  }
  // Emptied on both branches, so the start-up queue serves one subscription at most. Moving from
  // an optional leaves it engaged, so without the reset the viewer counts would go on deducting a
  // start-up receiver that is gone.
  s.unit.reset();
  s.receiver.reset();
  // An idled capture chain resumes with its first subscriber, not at the
  // watch's next look: the viewer's first picture waits on the rebuild only.
  // The watch then sees the viewer and keeps its own account of the idle.
  if (out.receiver) capture->run_gate().set_idle(false);
  return out;
}

Subscription OwnedChain::subscribe_actor_base(bool exclusive_av1, std::uint64_t av1_reservation, SourceSel expected,
                                              std::uint64_t requested_generation) {
  const auto& chain = run_->capture;
  CursorRequest request;
  request.expected = expected;
  // A chain that reports no source yet is taken to be on the expected one, so the source
  // comparison does not rule out the start-up unit.
  request.current = chain->source().value_or(expected);
  request.current_generation = chain->generation();
  request.wants_hevc = run_->hevc->chain_wants_hevc(run_->sid);
  request.hevc_built = run_->hevc->built_hevc();
  request.requested_generation = requested_generation;
  return subscribe_base_inner(exclusive_av1, av1_reservation, request);
}

std::optional<ChromaReceiver> OwnedChain::subscribe_chroma() const {
  // Only the primary is built with a chroma channel, so other streams answer with nothing.
  if (!chroma_) return std::nullopt;
  return chroma_->subscribe();
}

bool OwnedChain::av1_exclusive() const {
  std::lock_guard lock(run_->audience_mu);
  const auto& reservations = run_->reservations;
  if (!reservations) return false;
  const auto& owner = run_->audience.exclusive_owner;
  // A recorded owner counts only while its reservation exists. Unlike a subscription, this query
  // leaves a stale owner in place.
  if (owner && reservations->exists(*owner)) return true;
  return run_->sid == 0 && reservations->exclusion_active();
}

std::optional<std::uint64_t> OwnedChain::av1_startup_reservation() const {
  if (!run_->av1_startup) return std::nullopt;
  return run_->av1_startup->startup.reservation;
}

std::size_t OwnedChain::viewers() const {
  const std::size_t all = base_.receiver_count();
  // The watch's receiver is deducted only while the watch runs, because this can be called after
  // that thread has ended, whereas `Run::viewers` is called by the watch itself.
  std::size_t own = run_->watching.load() ? 1 : 0;
  {
    std::lock_guard lock(run_->startup_mu);
    if (run_->startup.receiver) ++own;
  }
  return all > own ? all - own : 0;
}

std::uint64_t OwnedChain::subscriptions() const {
  std::lock_guard lock(run_->audience_mu);
  return run_->audience.subscriptions;
}

Readiness OwnedChain::readiness() const {
  std::lock_guard lock(run_->readiness_mu);
  return run_->readiness;
}

Producer::State OwnedChain::producer_state() const {
  std::lock_guard lock(run_->producer_mu);
  return run_->producer.state;
}

// Asks for the end without waiting for it or releasing anything. Recovery is invalidated and the
// stop flag raised before the capture is told, so the recovery calls already refuse while the
// producer winds down.
void OwnedChain::request_stop() {
  invalidate_recovery_publication();
  run_->stop.store(true);
  unbind_exclusive_audience();
  run_->capture->request_stop();
}

// Waits for the producer alone. Failed, detached and joined chains answer true at once, having no
// thread to wait for, while one still starting is polled. The state is tested before the deadline,
// so a bound of zero still collects a finished thread.
bool OwnedChain::join_within(std::chrono::milliseconds bound) {
  const auto deadline = run_->clock->now() + bound;
  for (;;) {
    std::optional<chain_spawn::ProducerThread> finished;
    {
      std::lock_guard lock(run_->producer_mu);
      auto& p = run_->producer;
      switch (p.state) {
        case State::Failed:
        case State::Detached:
        case State::Joined: return true;
        case State::Running:
          if (p.thread && p.thread->is_finished()) {
            // The handle is moved out so that the join runs without `producer_mu`. The reset is
            // needed because a moved-from optional still counts as holding a thread.
            finished = std::move(p.thread);
            p.thread.reset();
            p.state = State::Joined;
          }
          break;
        case State::Starting: break;
      }
    }
    if (finished) {
      (void)finished->join();  // a panic of the producer is discarded
      return true;
    }
    if (run_->clock->now() >= deadline) return false;
    run_->clock->sleep(WATCH_POLL);
  }
}

bool OwnedChain::retire() {
  // The exchange lets exactly one caller do the release. A second caller gets false at once,
  // possibly before the first has finished.
  if (run_->retired.exchange(true)) return false;
  run_->stop.store(true);
  unbind_exclusive_audience();
  std::optional<platform::runtime::Thread<void>> watch;
  std::thread::id watch_id;
  {
    std::lock_guard lock(watch_mu_);
    watch = std::move(watch_);
    watch_.reset();
    watch_id = watch_id_;
  }
  if (watch && watch->joinable()) {
    // A thread cannot join itself. When the watch retires its own chain, it sees the stop flag at
    // its next test and returns by itself.
    if (watch_id == std::this_thread::get_id()) {
      TAVRIC_DEBUG("tavric_host::chain_core", "chain retired from its own watch thread — not self-joined",
                   {"sid", run_->sid});
    } else {
      (void)watch->join();
    }
  }
  // The producer is stopped before its ladder and its sink are taken away. Both later steps name
  // this run or its sink, so that a newer run of the same stream id keeps its own.
  run_->spawner->stop(run_->sid);
  run_->release_ladder();
  run_->sinks->uninstall(run_->sid, run_->facts);
  return true;
}

bool OwnedChain::is_retired() const noexcept { return run_->retired.load(); }

bool OwnedChain::producer_finished() const {
  std::lock_guard lock(run_->producer_mu);
  const auto& p = run_->producer;
  // A failed or detached producer does not count as finished; `producer_state` tells those apart.
  return p.state == State::Joined || (p.state == State::Running && p.thread && p.thread->is_finished());
}

// ---- recovery ----

template <typename F>
auto OwnedChain::gated(bool need_running, F&& f) const
    -> std::optional<std::invoke_result_t<F&, chain_facts::RecoveryOwner*>> {
  // A cheap refusal before any lock is taken. The flags are tested again inside the sink table's
  // call, because a stop may arrive while this thread waits for the locks.
  if (run_->stop.load() || run_->retired.load()) return std::nullopt;
  std::lock_guard producer(run_->producer_mu);
  if (need_running) {
    const auto& p = run_->producer;
    // Recovery needs a producer thread that is known to run, since a key armed on a finished one
    // would have no loop to take it. Detached producers are refused here too.
    if (p.state != State::Running || !p.thread || p.thread->is_finished()) return std::nullopt;
  }
  auto out = run_->sinks->with_current(run_->sid, run_->facts,
                                       [&]() -> std::optional<std::invoke_result_t<F&, chain_facts::RecoveryOwner*>> {
                                         if (run_->stop.load() || run_->retired.load()) return std::nullopt;
                                         const auto owner = run_->facts->recovery_publication();
                                         // `f` gets a plain pointer that may be null and is kept
                                         // alive only for this call, so it must not be stored.
                                         return f(owner.get());
                                       });
  if (!out) return std::nullopt;
  // Takes off one optional layer: a refusal by the gate comes out empty, and otherwise the caller
  // gets what `f` returned, which may itself be an empty optional.
  return std::move(*out);
}

bool OwnedChain::managed_recovery() const {
  // On the primary, a codec set by the native policy rules out managed recovery whatever the
  // publication says.
  if (run_->sid == 0 && run_->native_policy.primary_codec()) return false;
  const auto owner = run_->facts->recovery_publication();
  return owner && owner->managed();
}

bool OwnedChain::full_recovery_ready() const {
  const auto owner = run_->facts->recovery_publication();
  // Without a recovery owner there is nothing to wait for, so the answer is true;
  // `ordinary_recovery_ready` follows the same rule.
  return owner == nullptr || owner->can_claim_full();
}

bool OwnedChain::ordinary_recovery_ready() const {
  const auto owner = run_->facts->recovery_publication();
  return owner == nullptr || owner->can_claim();
}

void OwnedChain::invalidate_recovery_publication() const {
  if (const auto owner = run_->facts->recovery_publication()) owner->invalidate_with([] {});
}

bool OwnedChain::native_key_pending() const {
  // Passes false because asking needs no running producer. A stopped or retired chain fails the
  // gate and reads as having no key pending.
  const auto pending = gated(false, [&](chain_facts::RecoveryOwner*) {
    return run_->sid == 0 && run_->chains->primary_chain()->force_kf_pending();
  });
  return pending.value_or(false);
}

std::optional<chain_facts::Decision> OwnedChain::arm_managed_recovery(KeyframeReason reason,
                                                                      const chain_facts::Evidence& evidence) const {
  auto decided = gated(true, [&](chain_facts::RecoveryOwner* owner) -> std::optional<chain_facts::Decision> {
    if (!owner) return std::nullopt;
    // The stream's current ladder target; a native primary, whose rate the
    // native policy sets, never takes an HEVC reference (below).
    const std::uint32_t target = run_->ladders.targets(run_->sid).bps;
    // Both ends of the range count: a target of 6,000,000 bps allows the HEVC reference and
    // 6,000,001 does not. The stream must also want HEVC.
    const bool hevc_reference = run_->hevc->chain_wants_hevc(run_->sid) && target >= 1'500'000 && target <= 6'000'000 &&
                                !(run_->sid == 0 && run_->native_policy.primary_codec());
    const chain_facts::LaneFact lane{0, run_->sid, hevc_reference};
    return run_->chains->arm_existing_owned_recovery(run_->sid, *owner, reason, evidence, lane);
  });
  // A closed gate and a missing owner both reach the caller as an empty result.
  if (!decided) return std::nullopt;
  return std::move(*decided);
}

std::optional<bool> OwnedChain::arm_keyframe_kind(bool recovery, std::optional<bool> coalescing) const {
  auto armed = gated(true, [&](chain_facts::RecoveryOwner* owner) -> std::optional<bool> {
    if (recovery) {
      // A full recovery claim; the claim itself is what the capture loop takes.
      if (owner == nullptr || !arm_existing_recovery_keyframe(*run_->chains, run_->sid, owner)) return std::nullopt;
      return true;
    }
    // A coalescing request joins a key already on its way.
    if (coalescing && owner != nullptr) return arm_existing_keyframe_coalescing_native(*run_->chains, run_->sid, owner);
    const auto chain = run_->chains->existing(run_->sid);
    // The registry's answer is checked against the stream id so that the key is not forced on
    // another stream's chain.
    if (!chain || chain->sid() != run_->sid) return std::nullopt;
    chain->arm_force_kf();
    return true;
  });
  if (!armed) return std::nullopt;
  return *armed;
}

std::optional<recovery_publication::NativeReceipt> OwnedChain::arm_native_recovery() const {
  auto receipt = gated(true, [&](chain_facts::RecoveryOwner* owner) {
    // Without an owner nothing is armed, and the caller sees the same empty result as for a closed
    // gate. The two source recovery calls below follow this pattern.
    return owner == nullptr ? std::nullopt : arm_existing_native_recovery(*run_->chains, run_->sid, owner);
  });
  if (!receipt) return std::nullopt;
  return std::move(*receipt);
}

std::optional<recovery_publication::Token> OwnedChain::claim_source_recovery() const {
  auto token = gated(true, [&](chain_facts::RecoveryOwner* owner) {
    return owner == nullptr ? std::nullopt : claim_existing_recovery_keyframe(*run_->chains, run_->sid, owner);
  });
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::optional<recovery_publication::Token> OwnedChain::adopt_source_recovery(std::uint64_t source) const {
  auto token = gated(true, [&](chain_facts::RecoveryOwner* owner) {
    return owner == nullptr ? std::nullopt : adopt_existing_recovery_keyframe(*run_->chains, run_->sid, owner, source);
  });
  if (!token) return std::nullopt;
  return std::move(*token);
}

// ---- construction ----

std::expected<std::shared_ptr<OwnedChain>, std::string> construct(
    std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
    std::optional<NativeStartup> startup, const std::shared_ptr<chain_facts::ChainFactSink>& facts,
    std::shared_ptr<chain_facts::SinkTable> sinks, std::shared_ptr<chain_spawn::ChainSpawner> spawner,
    std::shared_ptr<WatchClock> clock, std::shared_ptr<Av1Reservations> reservations,
    const native_policy::Policy& policy, chain_ladder::ChainLadders ladders,
    std::shared_ptr<const game_mode::GameMode> game_mode, std::shared_ptr<adaptive::HevcRegistry> hevc,
    std::shared_ptr<LadderCustody> ladder_custody) {
  if (!spawner) return std::unexpected(std::string("no spawner was given to start the chain's producer"));
  // A stream without a capture chain of its own would run on the primary's
  // (a full chain registry answers with it): refused before anything of the
  // primary is touched.
  const auto chains = spawner->chains();
  const auto capture = chains->chain(sid);
  if (capture->sid() != sid) return std::unexpected(std::string(chain_spawn::CHAIN_REGISTRY_FULL));
  auto [base_tx, watch_rx] = bc::channel<video_au::BaseAu>(kBaseCapacity);
  // Held in an optional so that the failure path can destroy this sender before the function
  // returns, which is how the watch thread learns of a failed start.
  std::optional<chain_spawn::BaseSender> base(std::move(base_tx));
  auto run = std::make_shared<internal::Run>();
  run->sid = sid;
  run->clock = std::move(clock);
  run->facts = facts;
  // A missing sink table, HEVC registry or custody is replaced by a private one, so later code can
  // use them without null tests. A private custody knows only this run.
  run->sinks = sinks ? std::move(sinks) : std::make_shared<chain_facts::SinkTable>();
  run->reservations = std::move(reservations);
  run->spawner = std::move(spawner);
  run->chains = chains;
  run->capture = capture;
  run->native_policy = policy;
  run->hevc = hevc ? std::move(hevc) : std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  // Copied here because the argument itself is moved into the capture chain further down.
  run->ladders = ladders;
  run->ladder_custody = ladder_custody ? std::move(ladder_custody) : std::make_shared<LadderCustody>();
  // Subscribed before the producer starts, so the very first key is queued for the first
  // subscriber.
  run->startup.receiver = base->subscribe();
  // The primary's start-up: the exclusive AV1 audience keeps it on the
  // chain; any other native viewer's goes to the capture run as its
  // construction seed, whose first build encodes that viewer's key.
  chain_spawn::NativeStartupSeed seed;
  if (sid == 0 && startup) {
    // The start-up goes one way or the other, never both: kept on the run it lets
    // `admit_exclusive` match the reservation, and moved into the seed it leaves `av1_startup`
    // empty, which refuses exclusive claims.
    if (policy.startup_is_av1(startup->startup.reservation)) {
      run->av1_startup = std::move(startup);
    } else {
      seed = std::make_shared<const NativeStartup>(std::move(*startup));
    }
  }

  // Done before the producer starts, so that it does not begin under a stop already set on the
  // chain's gate.
  capture->run_gate().clear_stop();
  capture->hand_down(policy, std::move(ladders), std::move(game_mode));
  // Handed before the sink is installed: the chain finds its recovery owner
  // in the table the sink goes into.
  capture->hand_fact_sinks(run->sinks);
  // Declared before the ladder is ensured: the ladder reads the codec policy.
  run->ladder_custody->arm(sid, run.get(), [&] {
    // Read back from the capture chain, so this must follow `hand_down`.
    const auto stream_ladders = capture->ladders();
    stream_ladders.declare_producer(sid, producer_capability::ProducerCapability{.first_codec = true,
                                                                                 .second_codec = true,
                                                                                 .software = false,
                                                                                 .chroma444 = true,
                                                                                 .resolution_floor = false});
    stream_ladders.ensure(sid, base_bitrate, chroma_bitrate);
  });
  std::optional<chain_spawn::ChromaSender> chroma;
  // Only the sender is kept; the receiver made with the channel is dropped at once, and viewers
  // subscribe their own.
  if (sid == 0) chroma = bc::channel<capture_mac::ChromaAu>(kChromaCapacity).first;
  run->sinks->install(sid, facts);

  std::optional<platform::runtime::Thread<void>> watch;
  try {
    // Started before the producer, with a receiver as old as the channel. The lambda shares
    // ownership of the run, so the thread may outlive the `OwnedChain`.
    watch = platform::runtime::spawn_thread(
        "tavric-chain-ready-" + std::to_string(sid),
        [run, rx = std::move(watch_rx), source]() mutable { internal::watch(*run, std::move(rx), source); });
  } catch (const std::system_error& e) {
    // No producer exists yet, so undoing the ladder and the sink is enough.
    run->release_ladder();
    run->sinks->uninstall(sid, facts);
    return std::unexpected(std::string(e.what()));
  }

  // Held until the outcome is recorded, so a check made meanwhile waits and then sees the settled
  // state. The watch can still receive a first unit, because receiving does not need this lock.
  std::unique_lock producer(run->producer_mu);
  auto started = chain_spawn::spawner_start(*run->spawner, sid, source, base_bitrate, chroma_bitrate, *base, chroma,
                                            std::move(seed));
  if (!started) {
    run->producer.state = State::Failed;
    // Released before the join below: the watch takes this lock when it finds the channel closed,
    // and joining while holding it would deadlock.
    producer.unlock();
    // Closing the broadcast lets the watch thread see the failed producer
    // and leave without a fact.
    base.reset();
    chroma.reset();
    run->startup.receiver.reset();
    run->stop.store(true);  // even if a refusing spawner kept a sender
    (void)watch->join();
    run->release_ladder();
    run->sinks->uninstall(sid, facts);
    return std::unexpected(std::move(started.error()));
  }
  // The start can succeed without handing over a thread. Such a producer is recorded as detached:
  // `join_within` has nothing to wait for, and recovery that needs a running producer is refused.
  if (*started) {
    run->producer.state = State::Running;
    run->producer.thread = std::move(**started);
  } else {
    run->producer.state = State::Detached;
  }
  producer.unlock();
  auto owned = std::make_shared<OwnedChain>(run, std::move(*base), std::move(chroma));
  owned->adopt_watch(std::move(*watch));
  return owned;
}

}  // namespace tavric_host::chain_core
