// Activation of an attached transport: a registered root over an in-memory
// carrier activates the session's egress coordinator, quality policy and
// control task (the real control task of the control channel); each failure
// of the activation and what it leaves running; the direct start of a
// transport as owned ingress work.
#include "host/sessions/session_root_adapter/root_activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/egress_adapter/testing/recording_source.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/sessions/session_root_adapter/direct_start.h"
#include "host/sessions/session_root_adapter/root_task.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;
namespace publication = tavric_host_control::outcome::publication;
namespace outcome = tavric_host_control::outcome;
using carrier::testing::MemoryCarrier;
using ControlFrame = std::vector<std::uint8_t>;
using ControlStartOf = control::ControlStart<MemoryCarrier, control::testing::RecordingAuthority, ControlFrame>;

// The registration and the actor's fence have to carry this same pair, since the quality attach
// compares identities. One failure case breaks the match on purpose with lease 99.
constexpr ids::SessionId kAdmitted{9};
constexpr ids::SessionTaskLease kAdmittedLease{4};

// Stands in for role forwarding: a started lane moves nothing and ends with a default result once
// the stop fires.
class IdleLanes final : public ss::ForwarderFactory {
 public:
  rt::Task<ss::Result> start(ss::ForwarderStart start) override { return idle(start.stop); }

 private:
  // Static, with the stop taken by value, so the running coroutine owns what it waits on and does
  // not refer back to the factory.
  static rt::Task<ss::Result> idle(std::shared_ptr<ss::StopSignal> stop) {
    co_await stop->wait();
    co_return ss::Result{};
  }
};

// Counts how often a session's policy was bound. No test reads the id that bind returns.
struct CountingSlot final : actor_quality::AllocatorSlot {
  int binds = 0;
  std::expected<std::uint64_t, std::string> bind(std::shared_ptr<const ladder_alloc::PolicyState>) override {
    ++binds;
    return 41;
  }
  void forget(std::uint64_t) override {}
};

// Never finishes by itself, so the lanes handle cannot be what ends a session in these tests.
rt::Task<bool> forever_lanes() {
  co_await rt::sleep_forever();
  co_return true;
}

// The carrier side of a session: the real control task over the in-memory
// carrier with a recording authority, and counters for what was wired.
struct Services final : SessionServices {
  // Copies of the carrier share one state: a close made through the copy in an attachment is
  // visible through this member.
  MemoryCarrier carrier;
  control::testing::RecordingAuthority authority{control::testing::Mode::actor};
  std::shared_ptr<CountingSlot> slot = std::make_shared<CountingSlot>();
  // One feedback object serves the egress attachment, the activation and the control task.
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  bool console = false;
  int egress_completed = 0;
  int lanes_taken = 0;

  egress_adapter::EgressAttachment egress_attachment(std::shared_ptr<ss::StopSignal> stop) override {
    return {std::make_shared<IdleLanes>(), std::make_shared<egress_adapter::testing::RecordingSource>(),
            std::move(stop), book, nullptr};
  }
  // Follows the rule that role forwarding moves once: a second call gives nothing, which
  // activate_root treats as fatal.
  std::optional<rt::JoinHandle<bool>> take_lanes(handles::ActivatedSession&) override {
    if (lanes_taken++ > 0) return std::nullopt;
    return rt::spawn(forever_lanes());
  }
  bool console_only(const handles::ActivatedSession&) override { return console; }
  std::shared_ptr<feedback::SessionFeedback> feedback() override { return book; }
  // The senders of these channels are dropped at once, so the projections keep their initial empty
  // values. That is enough here, because the tests check that the policy gets bound, not what it
  // decides.
  QualityInputs quality_inputs() override {
    return {actor_quality::Projections{
                platform::runtime::watch::channel<std::optional<publication::FeedbackEligibility>>(std::nullopt).second,
                platform::runtime::watch::channel<std::optional<publication::QualityPolicy>>(std::nullopt).second,
                platform::runtime::watch::channel<std::optional<publication::Subscription>>(std::nullopt).second,
                platform::runtime::watch::channel<std::optional<publication::RoleSnapshot>>(std::nullopt).second},
            slot, nullptr};
  }
  // Without an estimator, activate_root leaves out the coordinator's with_estimator step.
  std::optional<Estimator> estimator(actor_quality::Budget) override { return std::nullopt; }
  void complete_egress(egress_adapter::EgressCoordinator&) override { ++egress_completed; }
  rt::Task<control::authority::ControlResult> run_control(
      handles::ActivatedSession, std::shared_ptr<control_liveness::Retirement> retirement) override {
    control::ControlTaskInputs inputs;
    inputs.feedback = book;
    // The carrier and authority used here are members of this object. They outlive the wait
    // because control_task holds a shared_ptr to the services in its own frame.
    auto ended = co_await control::run_control_with_authority<ControlFrame>(
        carrier, authority, std::move(inputs), [](ControlStartOf& s) {
          control::ControlBranches branches;
          branches.handlers = std::make_shared<control::testing::RecordingHandlers>();
          branches.permissions = std::make_shared<control::testing::FixedPermissions>();
          branches.cid = s.wiring.connection_id;
          return branches;
        });
    retirement->retire();  // the actor authority's retirement is the root's
    co_return ended;
  }
};

// An admitted session's routes, answered by the test as the actor would.
struct ActorSide {
  std::optional<rt::oneshot::Sender<outcome::Reply>> reply;
  std::optional<rt::oneshot::Sender<handles::ActivatedSession>> activation;
  std::shared_ptr<handles::SessionIngressFence> fence = std::make_shared<handles::SessionIngressFence>(
      kAdmitted, kAdmittedLease, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
};

// Ends without a verdict, which run_monitor turns into MonitorEnd::Quiet, so the monitor never
// revokes a session here.
struct QuietMonitor final : SessionMonitor {
  rt::Task<bool> run(std::shared_ptr<ss::StopSignal> stop) override {
    co_await stop->wait();
    co_return false;
  }
};

// Fills the actor's senders as a side effect, so it has to run before the test answers. A second
// call replaces the earlier senders, and the routes made before lose their other end.
Admitted admitted(ActorSide& actor) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<outcome::Reply>();
  auto [act_tx, act_rx] = rt::oneshot::channel<handles::ActivatedSession>();
  actor.reply.emplace(std::move(reply_tx));
  actor.activation.emplace(std::move(act_tx));
  return Admitted{kAdmitted, std::make_shared<QuietMonitor>(),
                  handles::WireReplyRoute(ids::ReplyTarget{1}, std::move(reply_rx)),
                  handles::ActivationRoute(std::move(act_rx))};
}

rt::Task<lane_pump::audio::AudioEnd> audio_lane(std::shared_ptr<int> started, std::shared_ptr<ss::StopSignal> stop) {
  // activate_root only creates the audio task, so this count rises when the root starts it, not
  // when activation builds it.
  ++*started;
  co_await stop->wait();
  co_return lane_pump::audio::AudioEnd::source_closed();
}

// Everything a root needs, in an order that matters: members are initialised as declared, and
// `roots` reads `egress`, `owner` and `quality`, so those three must stay above it.
struct Host {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::pair<actor_quality::OwnedQuality, actor_quality::QualityHandle> quality =
      actor_quality::OwnedQuality::make(8'000'000, 1'000'000);
  std::pair<std::shared_ptr<egress_adapter::ProductionEgress>, egress_adapter::EgressHandle> egress =
      egress_adapter::ProductionEgress::make();
  RootsHandle owner = RootsHandle::create();
  // Unlike the registration tests, this host runs the real root body, so the activation is reached
  // through run_root.
  ProductionRoots roots{egress.second, owner, quality.second, [](RootInputs in) { return run_root(std::move(in)); }};
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<int> audio_starts = std::make_shared<int>(0);
  ActorSide actor;
  std::optional<dispatch::SessionTaskRuntime> actor_half;

  // The receiver is installed globally, so two hosts must not be alive at once: the first to be
  // destroyed would take the log away from the other.
  Host() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ~Host() { platform::log::testing::reset_global(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // An empty installer is allowed, since activate_root counts it as an installation that
  // succeeded.
  TransportSetup setup(TransportSetup::ControlInstaller installer = {}) {
    // The lambda holds the shared counter instead of the host, so an audio task does not depend on
    // the host's address.
    auto starts = audio_starts;
    return TransportSetup::plain(std::move(installer), [starts](std::shared_ptr<ss::StopSignal> stop) {
      return audio_lane(starts, std::move(stop));
    });
  }
  // On the runtime: registration spawns the root.
  void register_root() {
    runtime.block_on([](Host& h) -> rt::Task<void> {
      // The actor's half is kept in the host so that it stays alive for as long as the test uses
      // the root.
      h.actor_half.emplace(h.roots.register_root({kAdmitted, kAdmittedLease, std::nullopt}));
      h.actor_half->activation.set();
      co_return;
    }(*this));
  }
  RootAttachment attachment(TransportSetup s) {
    return actor_with_transport(admitted(actor), services->carrier, std::move(s), services, quality.second);
  }
  // Both answers can be sent back to back, because each waits in its own channel until
  // activate_root gets to it: admission first, then the commit. The exchange leaves the senders
  // empty, so this may be called once per admitted session. A fence given here replaces the
  // actor's own.
  void accept_and_commit(const std::shared_ptr<handles::SessionIngressFence>& fence = nullptr) {
    (void)std::exchange(actor.reply, std::nullopt)->send(outcome::AdmissionAccepted{kAdmitted});
    (void)std::exchange(actor.activation, std::nullopt)
        ->send(handles::ActivatedSession{nullptr, fence ? fence : actor.fence, std::nullopt, {}});
  }
};

// Activation passes through several tasks (the root, control, media and audio), and each needs
// turns of its own, hence more yields than a simple root would take.
rt::Task<void> let_activation_run() {
  for (int i = 0; i < 64; ++i) co_await rt::yield_now();
}

TEST(RootActivation, AnAttachedTransportActivatesEgressQualityAndControl) {
  Host host;
  host.register_root();
  // The viewer opens its control stream before the session activates, so the control task finds a
  // stream to accept. The handle is kept until the end of the test.
  auto viewer = host.services->carrier.viewer_open_bi(carrier::LanePriority::Control);
  host.runtime.block_on([](Host& h) -> rt::Task<void> {
    // Attaching comes before accept_and_commit because building the attachment is what creates the
    // senders used there.
    auto driver = co_await h.owner.attach(kAdmitted, h.attachment(h.setup()));
    EXPECT_TRUE(driver.has_value());
    h.accept_and_commit();
    co_await let_activation_run();

    // Egress: the reservation is the session's running media task.
    EXPECT_EQ(h.egress.second.reserve(kAdmitted, kAdmittedLease).error(), "media task already attached");
    EXPECT_EQ(h.services->egress_completed, 1);
    // Quality: the session's policy is bound to its allocator.
    EXPECT_EQ(h.services->slot->binds, 1);
    // Control: the control task accepted the viewer's stream and initialised.
    EXPECT_EQ(h.services->authority.initialized, 1);
    EXPECT_EQ(*h.audio_starts, 1);

    // The far side closes first, so the root ends because of its carrier and not because of the
    // shutdown that follows. The log line checked below names that ending.
    h.services->carrier.peer_close();
    co_await let_activation_run();
    auto done = co_await h.owner.shutdown();
    EXPECT_TRUE(done.has_value());
  }(host));
  // The line carries the lease as task=4 and the session as 9, the constants at the top.
  EXPECT_NE(host.log->count("Actor root ending before carrier close task=4 session=9 ending=\"Carrier\""), 0u);
  EXPECT_TRUE(host.egress.second.reserve(kAdmitted, kAdmittedLease).has_value());  // released with the root
  EXPECT_TRUE(host.quality.first.drained());
}

// One way for an activation to go wrong: what the actor does, what the installer returns, and
// where the failure shows.
struct FailureCase {
  const char* name;
  std::function<void(Host&)> actor;  // how the actor answers
  // Left empty when the case does not involve the installer.
  std::function<std::expected<void, std::string>()> installer;
  const char* error;  // the activation's or the control child's
  // True when activate_root itself returns the error. False when activation completes and the
  // error is carried into the control child, which then fails at once.
  bool activation_fails = false;
  int audio_starts = 0;
};

TEST(RootActivation, EachFailureEndsTheSessionWithItsText) {
  const std::vector<FailureCase> cases = {
      {"reply route closed", [](Host& h) { h.actor.reply.reset(); }, {}, "admission reply: Uncommitted", true},
      {"admission refused",
       [](Host& h) { (void)std::exchange(h.actor.reply, std::nullopt)->send(outcome::AdmissionRefused{}); },
       {},
       "admission was not accepted",
       true},
      {"activation refused",
       [](Host& h) {
         (void)std::exchange(h.actor.reply, std::nullopt)->send(outcome::AdmissionAccepted{kAdmitted});
         // Admission has been accepted by now, so dropping this sender fails the second wait and
         // not the first.
         h.actor.activation.reset();
       },
       {},
       "activation: Refused",
       true},
      {"control installer fails", [](Host& h) { h.accept_and_commit(); },
       [] { return std::expected<void, std::string>(std::unexpected(std::string("missing positioned control"))); },
       "missing positioned control"},
      {"quality attach refused",
       [](Host& h) {
         // The fence names lease 99 while the slot was reserved for lease 4, so the quality attach
         // refuses the session after the actor has already committed it.
         h.accept_and_commit(std::make_shared<handles::SessionIngressFence>(
             kAdmitted, ids::SessionTaskLease{99}, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1}));
       },
       {},
       "quality consumer identity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::env::ScopedVar diag("TAVRIC_ACTOR_ROOT_DIAG", "1");
    Host host;
    host.register_root();
    TransportSetup::ControlInstaller installer;
    // The check matters: wrapping an empty std::function in a std::move_only_function gives a
    // non-empty object that throws std::bad_function_call when called. activate_root would then
    // call it instead of taking it as absent.
    if (c.installer) installer = c.installer;
    host.runtime.block_on([](Host& h, const FailureCase& fc, TransportSetup::ControlInstaller inst) -> rt::Task<void> {
      (void)co_await h.owner.attach(kAdmitted, h.attachment(h.setup(std::move(inst))));
      // The actor acts only after the attach, when its senders exist.
      fc.actor(h);
      co_await let_activation_run();
      auto done = co_await h.owner.shutdown();
      EXPECT_TRUE(done.has_value());
    }(host, c, std::move(installer)));
    // The first three cases stop inside activate_root, and the last two come out of the control
    // child, so the expected log line starts differently.
    const std::string failed =
        std::string(c.activation_fails ? "Actor root activation failed" : "Actor control child failed");
    std::size_t found = 0;
    for (const auto& line : host.log->lines()) {
      if (line.starts_with(failed) && line.find(c.error) != std::string::npos) ++found;
    }
    // Prefix and text must be in the same line, and exactly once: a failure that is logged twice
    // fails the case as well.
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(*host.audio_starts, c.audio_starts);  // an early failure starts no audio
    // The control loop was never entered. In the early-failure cases control_task returns the
    // error before it calls run_control, and in the others it was not spawned.
    EXPECT_EQ(host.services->authority.initialized, 0);
    EXPECT_TRUE(host.egress.second.reserve(kAdmitted, kAdmittedLease).has_value());  // given back
    EXPECT_TRUE(host.quality.first.drained());
  }
}

// The direct admission: refused, or the admitted session of the test's actor.
struct ScriptedAdmission final : DirectAdmission {
  // A plain pointer, so the host must outlive the admission. It is read only when the session is
  // admitted.
  Host* host = nullptr;
  bool refuse = false;
  rt::Task<std::expected<Admitted, std::string>> direct_with_startup(
      std::optional<tavric_host_control::command::SessionStartup>) override {
    if (refuse) co_return std::unexpected(std::string("Refused(NotAuthorized)"));
    // Refills the host's senders, which is why the test can call accept_and_commit once the start
    // has returned.
    co_return admitted(host->actor);
  }
};

TEST(RootActivation, ADirectStartHandsTheTransportToItsRootOrClosesIt) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "admitted");
    Host host;
    host.register_root();
    auto admission = std::make_shared<ScriptedAdmission>();
    admission->host = &host;
    admission->refuse = refuse;
    host.runtime.block_on([](Host& h, std::shared_ptr<ScriptedAdmission> a, bool refused) -> rt::Task<void> {
      // The handle from accept plays a web request that holds the book open. It is optional so
      // that the test can drop it before the session ends.
      std::optional<RootsHandle> accepted = h.owner.accept().value();
      auto started = co_await accepted->own_ingress(
          start_direct_with_transport(*accepted, a, h.services->carrier, h.setup(), h.services, h.quality.second));
      accepted.reset();  // the web request is done; the root lives on
      EXPECT_EQ(started.has_value(), !refused);
      if (refused) {
        EXPECT_EQ(started.error(), "Actor owner admission: Refused(NotAuthorized)");
        EXPECT_TRUE(h.services->carrier.is_closed());  // closed before the caller heard
      } else {
        // The start has already returned although the actor has answered nothing yet, so a direct
        // start waits for admission but not for activation.
        h.accept_and_commit();
        co_await let_activation_run();
        EXPECT_EQ(h.services->slot->binds, 1);
      }
      auto done = co_await h.owner.shutdown();
      EXPECT_TRUE(done.has_value());
    }(host, admission, refuse));
  }
}

TEST(RootActivation, AnIngressWhoseCallerLeftReportsItsFailureOnce) {
  Host host;
  host.runtime.block_on([](Host& h) -> rt::Task<void> {
    // Holds the work back until the test sends, so the failure happens after the caller has gone.
    auto [go_tx, go_rx] = rt::oneshot::channel<int>();
    auto work = [](rt::oneshot::Receiver<int> go) -> rt::Task<std::expected<int, std::string>> {
      (void)co_await go;
      co_return std::unexpected(std::string("peer connection failed"));
    };
    {
      // The yield finishes while the work is still blocked, so the select ends and drops the
      // waiting side after it has been polled.
      auto waiting = h.owner.own_ingress<int>(work(std::move(go_rx)));
      // The caller polls once, then stops waiting.
      (void)co_await rt::select_biased(std::move(waiting), rt::yield_now());
    }
    // The ingress still counts, which shows that the work belongs to the book and not to the
    // caller that stopped waiting.
    EXPECT_EQ(h.owner.accepted_count(), 1u);
    (void)go_tx.send(1);
    co_await let_activation_run();
    EXPECT_EQ(h.owner.accepted_count(), 0u);
  }(host));
  // With nobody left to receive the error, it goes to the log instead, once.
  EXPECT_EQ(host.log->count("Actor ingress failed after its listener left error=\"peer connection failed\""), 1u);
}

// A carrier whose close is a peer connection's: the close finishes only when
// the test opens the gate.
struct CloseGate {
  // Counted apart from `finished` so that a test can look at the time in between, when the close
  // has begun but not completed.
  int started = 0;
  int finished = 0;
  rt::CancellationToken open;
};

class JoinedCarrier : public MemoryCarrier {
 public:
  // This flag, together with close_joined, sets the carrier apart from its base, whose close is
  // not joined.
  static constexpr bool kJoinedClose = true;

  JoinedCarrier(MemoryCarrier base, std::shared_ptr<CloseGate> gate)
      : MemoryCarrier(std::move(base)), gate_(std::move(gate)) {}
  // Passes a copy of the base carrier and the gate into a static coroutine, so the close can go on
  // after this object is destroyed. The copy shares its state with the original, so closing it
  // closes both.
  rt::Task<void> close_joined() const { return closing(*this, gate_); }

 private:
  static rt::Task<void> closing(MemoryCarrier carrier, std::shared_ptr<CloseGate> gate) {
    ++gate->started;
    co_await gate->open.cancelled();
    carrier.close();
    ++gate->finished;
  }
  std::shared_ptr<CloseGate> gate_;
};

static_assert(carrier::MediaCarrier<JoinedCarrier>);
static_assert(carrier::joined_close_v<JoinedCarrier> && !carrier::joined_close_v<MemoryCarrier>);
// The shared wrapper has to pass the trait on, or a wrapped carrier would be closed without
// waiting for the end.
static_assert(carrier::joined_close_v<carrier::SharedCarrier<JoinedCarrier>>);

TEST(RootActivation, AJoinedCloseCarrierIsClosedToTheEndBeforeTheSessionGoesOn) {
  {  // A refused direct start: the caller hears only once the close finished.
    Host host;
    host.register_root();
    auto admission = std::make_shared<ScriptedAdmission>();
    admission->host = &host;
    admission->refuse = true;
    auto gate = std::make_shared<CloseGate>();
    JoinedCarrier joined(host.services->carrier, gate);
    host.runtime.block_on([](Host& h, std::shared_ptr<ScriptedAdmission> a, JoinedCarrier c,
                             std::shared_ptr<CloseGate> g) -> rt::Task<void> {
      std::optional<RootsHandle> accepted = h.owner.accept().value();
      auto starting =
          accepted->own_ingress(start_direct_with_transport(*accepted, a, c, h.setup(), h.services, h.quality.second));
      // Spawned, not awaited, because the refusal cannot complete until the gate opens, and it is
      // this test that opens it.
      auto started = rt::spawn(std::move(starting));
      co_await let_activation_run();
      EXPECT_EQ(g->started, 1);
      EXPECT_FALSE(started.is_finished()) << "the refusal waits for the close";
      // The close has started but is held at the gate, so the carrier itself must still be open.
      EXPECT_FALSE(h.services->carrier.is_closed());
      g->open.cancel();
      auto refused = co_await std::move(started);
      EXPECT_EQ(g->finished, 1);
      EXPECT_TRUE(h.services->carrier.is_closed());
      // There are two layers: the outer value says that the spawned task was joined, the inner one
      // is the start's own result, which holds the refusal.
      EXPECT_TRUE(refused.has_value() && !refused->has_value() &&
                  refused->error() == "Actor owner admission: Refused(NotAuthorized)");
      accepted.reset();
      auto done = co_await h.owner.shutdown();
      EXPECT_TRUE(done.has_value());
    }(host, admission, joined, gate));
  }
  {  // The attachment's close: awaited to its end; a plain carrier's at once.
    Host host;
    auto gate = std::make_shared<CloseGate>();
    host.runtime.block_on([](Host& h, std::shared_ptr<CloseGate> g) -> rt::Task<void> {
      // No root is registered in this block. The attachment is used by itself, and only its close
      // is called.
      RootAttachment joined = actor_with_transport(admitted(h.actor), JoinedCarrier(h.services->carrier, g), h.setup(),
                                                   h.services, h.quality.second);
      auto closing = rt::spawn(joined.close());
      co_await let_activation_run();
      EXPECT_EQ(g->started, 1);
      EXPECT_FALSE(closing.is_finished());
      g->open.cancel();
      (void)co_await std::move(closing);
      EXPECT_EQ(g->finished, 1);
      EXPECT_TRUE(h.services->carrier.is_closed());

      // A fresh carrier is needed, since the first one is closed by now and would pass the check
      // below whatever the plain close did.
      MemoryCarrier other;
      RootAttachment plain = actor_with_transport(admitted(h.actor), other, h.setup(), h.services, h.quality.second);
      // Awaited directly, without a spawn or a gate: a close that waited for something here would
      // hang the test.
      co_await plain.close();
      EXPECT_TRUE(other.is_closed());
    }(host, gate));
  }
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
