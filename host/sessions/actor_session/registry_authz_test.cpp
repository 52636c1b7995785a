// Remote sessions through a real host-control actor with the production
// authorisation adapter over the principal registry: custody, the release
// into a started session, the monitor's renewals against the grant store and
// its end, and what each refusal leaves in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/sessions/actor_session/admission.h"
#include "host/sessions/actor_session/testing/synthetic_actor.h"
#include "host/web/authz/pop_admission.h"
#include "host/web/authz/registry_adapter.h"
#include "host/web/authz/testing/scripted_grants.h"
#include "host/web/authz_state/testing/remote_viewer.h"

namespace tavric_host::actor_session {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using namespace std::chrono_literals;
using authz::AccessMode;
using authz::RegistryAuthzAdapter;

// gtest's ASSERT macros leave through a plain return, which a coroutine may not contain, so this
// one records the failure and leaves through co_return. It ends just the coroutine it stands in.
#define SESSION_ASSERT(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// The wall clock's reading in milliseconds when a registry is built. Grant expiries are in
// seconds, hence the division by 1000 where they are made: 1'800'000'000 plus the time left.
constexpr std::uint64_t kWallStartMs = 1'800'000'000'000;

// A grant store whose answer the test changes; each read takes `takes`.
class ScriptedStore final : public authz::testing::GetOnlyGrantStore {
 public:
  // Same matches the digest that Rig::sign_in registers, and Reissued is a different record for
  // the same grant. Revoked is a successful read that finds nothing, while Down is a failed read.
  // The monitor must keep these last two apart: the first ends the session at once, the second
  // merely fails to extend it.
  enum class Answer { Same, Revoked, Reissued, Down };
  Answer answer = Answer::Same;
  std::chrono::seconds takes = 1s;
  Result<std::optional<authz::GrantRecord>> get(authz::GrantId) override {
    // The sleep precedes the switch, so the answer is the one set when the read finishes. A
    // renewal begun at 10 s is answered at 11 s.
    co_await rt::sleep(takes);
    switch (answer) {
      case Answer::Same: co_return std::optional<authz::GrantRecord>(authz::testing::stored_grant(1));
      case Answer::Revoked: co_return std::optional<authz::GrantRecord>();
      case Answer::Reissued: co_return std::optional<authz::GrantRecord>(authz::testing::stored_grant(2));
      case Answer::Down: break;
    }
    co_return std::unexpected(std::string("the grant store is unreachable"));
  }
};

// The registry on the runtime's clock (virtual time in these tests).
authz::RegistryClocks runtime_clocks() {
  // Taken once and captured by value, so both clocks count from the same moment. Five seconds
  // later mono_ms gives 5'000 and wall_ms gives 1'800'000'005'000.
  const auto origin = rt::now();
  auto since = [origin] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - origin).count());
  };
  return {.mono_ms = since, .wall_ms = [since] { return kWallStartMs + since(); }};
}

// The production adapter with a step run between the actor's admission and
// the release of the bridge.
class HookedAdapter final : public authz::AuthzAdapter {
 public:
  explicit HookedAdapter(std::shared_ptr<RegistryAuthzAdapter> inner) : inner_(std::move(inner)) {}
  std::function<void()> before_release;
  std::expected<authz::Custody, authz::BridgeRefusal> take_custody(authz::RegistryKey key) override {
    return inner_->take_custody(key);
  }
  bool release_custody(authz::Custody custody) override { return inner_->release_custody(std::move(custody)); }
  std::expected<authz::BridgedSession, authz::AbandonedBridge> release_bridge(
      authz::Custody custody, hc::handles::ProvisionalAdmission provisional) override {
    // admit_with_startup already holds the actor's provisional answer here, so the hook can change
    // the registry in the gap between the actor's consent and the bridge's release.
    if (before_release) before_release();
    return inner_->release_bridge(std::move(custody), std::move(provisional));
  }

 private:
  std::shared_ptr<RegistryAuthzAdapter> inner_;
};

// The info-level log of one case, put back when the case ends.
struct CapturedLog {
  // The log member has its initialiser run before this body, although it is declared further down.
  // The receiver is global to the process, so two of these must not overlap.
  CapturedLog() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  // Installs no receiver and a default filter; it does not bring back a receiver that was there
  // before.
  ~CapturedLog() { platform::log::testing::replace_global(nullptr, platform::log::Filter()); }
  // A copy would reset the global receiver when destroyed, while the first object was still
  // capturing.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

// The actor of the tests beside the registry on the scripted grant store.
struct Rig : testing::SyntheticActor {
  // The actor, the roles, stop() and until_live() come from SyntheticActor. The registry's clocks
  // start at zero when the Rig is built, so a Rig belongs inside the running test coroutine, close
  // to the moment the test measures from.
  Rig()
      : store(std::make_shared<ScriptedStore>()),
        state(authz::AuthzState::create({.clocks = runtime_clocks(), .grants = store})) {}

  // Signs a viewer in: its principal is admitted to the registry.
  authz::SessionHandle sign_in(std::chrono::seconds grant_left, AccessMode mode = AccessMode::Control) {
    // The session id 7 comes back as the handle's connection_id, which is why the tests look up
    // registry().get(7). With 25 s left the expiry is 1'800'000'025, counted from the clocks'
    // origin and not from the time of this call.
    auto handle = state->registry().admit(authz::SessionPrincipal{
        .session_id = 7,
        .provider = "https://accounts.example.org",
        .subject = "viewer",
        .grant_id = "00112233445566778899aabbccddeeff",
        .grant_digest = authz::testing::digest_of(1),
        .grant_expiry_unix = kWallStartMs / 1000 + static_cast<std::uint64_t>(grant_left.count()),
        .issued_mode = mode});
    // The function returns a value, so gtest's ASSERT cannot be used; after a failure the test
    // goes on with a default handle.
    EXPECT_TRUE(handle.has_value());
    return handle.value_or(authz::SessionHandle{});
  }

  ActorAdmission remote(std::shared_ptr<authz::AuthzAdapter> adapter, authz::SessionHandle handle) const {
    // The registry key and the verified admission must name the same connection and generation, so
    // both are built from one handle. The permissions are left empty because admit_with_startup
    // replaces them with the custody's.
    return ActorAdmission{
        std::move(adapter),
        authz::RegistryKey{handle.connection_id, handle.generation},
        actor.admissions(),
        hc::command::VerifiedAdmission{hc::command::ConnectionId{handle.connection_id},
                                       hc::ids::AuthorizationIncarnation{handle.generation},
                                       hc::ids::AuthorizationRevision{1},
                                       hc::command::PrincipalKey("https://accounts.example.org:viewer"),
                                       {},
                                       {}},
        std::nullopt,
        roles};
  }

  // Must stay declared before state: members are built in declaration order, and the state is
  // created with this pointer.
  std::shared_ptr<ScriptedStore> store;
  std::shared_ptr<authz::AuthzState> state;
};

// Follows one custody through its life in each mode: taken, shown to the actor's side, refused to
// a second taker, and let go.
TEST(RegistryAuthzTest, CustodyPresentsThePrincipalWithThePermissionsOfItsMode) {
  // Control gives all four permissions, withholding the catalog clears the third alone, and View
  // leaves just the first.
  struct Case {
    AccessMode mode;
    bool catalog_withheld;
    hc::model::session::PermissionSet permissions;
  } cases[] = {
      {AccessMode::Control, false, {true, true, true, true}},
      {AccessMode::Control, true, {true, true, false, true}},
      {AccessMode::View, false, {true, false, false, false}},
  };
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The closure is a temporary that captures by reference. That holds because block_on drives the
  // coroutine to its end within the same full expression; a spawned task could not rely on it.
  runtime.block_on([&]() -> rt::Task<void> {
    for (const auto& c : cases) {
      // A new state for each case, so session 7 is signed into an empty registry every time. It
      // needs no grant store, as nothing here starts a renewal.
      auto state = authz::AuthzState::create({.clocks = runtime_clocks()});
      auto handle = state->registry().admit(authz::SessionPrincipal{.session_id = 7,
                                                                    .provider = "idp",
                                                                    .subject = "sub",
                                                                    .grant_id = "0a",
                                                                    .grant_expiry_unix = kWallStartMs / 1000 + 60,
                                                                    .issued_mode = c.mode});
      SESSION_ASSERT(handle.has_value());
      RegistryAuthzAdapter adapter(state, c.catalog_withheld);
      auto custody = adapter.take_custody({handle->connection_id, handle->generation});
      SESSION_ASSERT(custody.has_value());
      EXPECT_EQ(custody->permissions, c.permissions);
      // The cast throws if the presentation holds another type, so it checks the type as well. The
      // reference points into the custody and must not be used once the custody has been moved out
      // below.
      const auto& shown = std::any_cast<const authz::BridgePresentation&>(custody->presentation);
      EXPECT_EQ(shown.principal_key, "idp:sub");
      EXPECT_EQ(shown.grant_id, "0a");
      EXPECT_EQ(shown.handle, *handle);
      EXPECT_EQ(shown.permissions, c.permissions);
      // The first custody is still held, so a second claim on the same key is refused.
      EXPECT_EQ(adapter.take_custody({handle->connection_id, handle->generation}).error(),
                authz::BridgeRefusal::AlreadyBridged);
      // A custody let go without an answer gives the principal's entry up.
      std::optional<authz::Custody> held(std::move(*custody));
      // Moving a custody passes the duty on and must not drop the entry; destroying the object
      // that now holds it does.
      EXPECT_TRUE(state->registry().get(7).has_value());
      held.reset();
      EXPECT_FALSE(state->registry().get(7).has_value());
    }
  }());
}

TEST(RegistryAuthzTest, RefusalsLeaveTheRegistryAsThePathRequires) {
  // The name is more than a label: the body compares it to choose the set-up, so a renamed case
  // needs the same change in the comparisons below, or it runs without its set-up.
  struct Case {
    std::string name;
    std::string refusal;
    bool principal_left;
  };
  // The cases follow the order of the path. The first two fail in take_custody, before the actor
  // is asked; the third fails on the way to the actor; the last fails in release_bridge, after the
  // actor has admitted.
  const std::vector<Case> cases = {
      {"never signed in", "Bridge(NotLive)", false},
      {"another admission holds the principal", "Bridge(AlreadyBridged)", true},
      {"the actor's ingress is closed", "Bridge(NotDelivered)", false},
      {"remote access stopped before the release", "Abandoned(AbandonedBridge { lease_released: false })", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      Rig rig;
      auto adapter = std::make_shared<HookedAdapter>(std::make_shared<RegistryAuthzAdapter>(rig.state, false));
      // Has the form of a real handle, but in the first case nothing was admitted under it, which
      // gives NotLive.
      authz::SessionHandle handle{7, 1};
      // Declared out here so that the other holder's custody outlives the admission under test.
      // Ended in the inner block, it would take the principal's entry with it and the refusal
      // would no longer be AlreadyBridged.
      std::optional<authz::Custody> held;
      if (c.name != "never signed in") handle = rig.sign_in(60s);
      if (c.name == "another admission holds the principal") {
        auto custody = adapter->take_custody({handle.connection_id, handle.generation});
        SESSION_ASSERT(custody.has_value());
        held.emplace(std::move(*custody));
      }
      // Custody can still be taken with the actor stopped, so this case also covers
      // admit_with_startup giving it back, after which the entry is gone.
      if (c.name == "the actor's ingress is closed") co_await rig.stop();
      if (c.name == "remote access stopped before the release") {
        adapter->before_release = [&] { rig.state->stop(); };
      }
      auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(adapter, handle));
      SESSION_ASSERT(!admitted.has_value());
      EXPECT_EQ(admitted.error().debug(), c.refusal);
      EXPECT_EQ(rig.state->registry().get(7).has_value(), c.principal_left);
      // In the closed-ingress case the actor has been stopped already, so it is neither asked for
      // its count nor stopped twice.
      if (c.name != "the actor's ingress is closed") {
        const bool none = co_await rig.until_live(0);
        EXPECT_TRUE(none) << "a refused admission leaves no session";
        co_await rig.stop();
      }
    }());
  }
}

// From activation to the monitor's end, renewals every 10 s against the
// grant store (each read takes 1 s).
TEST(RegistryAuthzTest, TheMonitorRenewsAgainstTheStoreAndEndsTheSessionWhenItsAuthorisationFails) {
  using Answer = ScriptedStore::Answer;
  struct Case {
    std::string name;
    std::chrono::seconds grant_left;
    Answer answer;
    std::optional<std::chrono::seconds> stop_at;
    // 255 for a stop and 0 for every end the monitor brings about in these cases, so the logged
    // reason is what tells those ends apart.
    std::uint8_t result;
    std::chrono::seconds ended_at;
    std::optional<unsigned> reason;  // the end reason logged, when the monitor ended it
  };
  // Ticks come every 10 s and a read takes 1 s, so the first answer arrives at 11 s, when a
  // revoked or reissued grant ends the session. The 25 s grant passes its renewals at 11 s and 21
  // s, then ends between ticks. The stop at 75 s lies well past the 30 s lease, so it is reached
  // only if the renewals really extended it.
  const std::vector<Case> cases = {
      {"the grant expires between ticks", 25s, Answer::Same, std::nullopt, 0, 25s, 0},
      // Before the first renewal: the grant's own end, not the next tick, ends the session.
      {"the grant ends 5 s after admission", 5s, Answer::Same, std::nullopt, 0, 5s, 0},
      {"the owner revoked the grant", 3600s, Answer::Revoked, std::nullopt, 0, 11s, 1},
      {"the grant was reissued", 3600s, Answer::Reissued, std::nullopt, 0, 11s, 2},
      // Renewals that cannot reach the store leave the lease to lapse 30 s after admission.
      {"the store stays down", 3600s, Answer::Down, std::nullopt, 0, 30s, 0},
      {"renewals keep it alive until it stops", 3600s, Answer::Same, 75s, 255, 75s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the runtime and outside the coroutine, so it captures to the end and its lines
    // can be read after block_on returns.
    CapturedLog captured;
    const auto& log = captured.log;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&]() -> rt::Task<void> {
      Rig rig;
      rig.store->answer = c.answer;
      auto adapter = std::make_shared<RegistryAuthzAdapter>(rig.state, false);
      // No await separates this from the building of the Rig, so it matches the origin from which
      // the grant's expiry is counted.
      const auto started = rt::now();
      const auto handle = rig.sign_in(c.grant_left);

      auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(adapter, handle));
      SESSION_ASSERT(admitted.has_value());
      EXPECT_TRUE(admitted->monitor.is_authorised());
      auto [activation, monitor] = std::move(*admitted).split(41, nullptr);
      auto session = co_await RootActivation::activated(std::move(activation));
      SESSION_ASSERT(session.has_value());
      const bool live = co_await rig.until_live(1);
      EXPECT_TRUE(live);
      EXPECT_TRUE(rig.state->registry().principal_of(handle).has_value());

      auto stop = stream_supervisor::StopSignal::create();
      std::optional<rt::JoinHandle<void>> stopper;
      if (c.stop_at) {
        // The closure dies at the end of this statement while its coroutine sleeps on, so the
        // lambda captures nothing and takes the signal and the delay as parameters, which live in
        // the coroutine's own frame.
        stopper.emplace(
            rt::spawn([](std::shared_ptr<stream_supervisor::StopSignal> s, std::chrono::seconds at) -> rt::Task<void> {
              co_await rt::sleep(at);
              s->trigger();
            }(stop, *c.stop_at)));
      }
      const std::uint8_t result = co_await SessionMonitor::run(std::move(monitor), 10s, stop);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rt::now() - started), c.ended_at);
      EXPECT_FALSE(rig.state->registry().get(7).has_value()) << "the principal is removed either way";
      // On 255 the monitor did not end the session, so the live count is not expected to have
      // dropped yet.
      if (c.result != 255) {
        const bool ended = co_await rig.until_live(0);
        EXPECT_TRUE(ended) << "the actor ended the session";
      }
      session.reset();
      co_await rig.stop();
    }());
    const auto lines = log->lines();
    std::vector<std::string> terminal;
    for (const auto& line : lines) {
      // With position 0, rfind can match at the start of the line alone, which makes this a prefix
      // test.
      if (line.rfind("authorization monitor terminal", 0) == 0) terminal.push_back(line);
    }
    if (!c.reason) {
      EXPECT_TRUE(terminal.empty()) << "a stopped session is not revoked";
      continue;
    }
    // Exactly one line: an end must be reported, and not twice.
    ASSERT_EQ(terminal.size(), 1U);
    EXPECT_NE(terminal[0].find("reason=" + std::to_string(*c.reason)), std::string::npos) << terminal[0];
    EXPECT_NE(terminal[0].find("SessionHandle { connection_id: 7, generation: 1 }"), std::string::npos) << terminal[0];
  }
}

// The whole remote path on the authorisation state: a viewer signed in with
// the loopback issuer, approved by the owner, admitted with its P-256 key,
// bridged to the actor and watched by its monitor until its authorisation ends.
TEST(RegistryAuthzTest, AnAdmittedRemoteViewerEndsWithItsGrant) {
  struct Case {
    std::string name;
    // 86'400 s is a day, far past the 30 s the longest case takes, so there the grant cannot end
    // first. The last case uses 5 s to make it do so.
    std::uint64_t session_secs;  // the edge sign-in's lifetime (bounds the grant)
    // Run 5 s into the session, between the start and the first renewal; null when the case needs
    // no outside change.
    std::function<rt::Task<void>(authz_state::testing::RemoteWorld&, const authz::PendingCapability&)> at_5s;
    std::uint8_t reason;
    std::chrono::seconds ended_at;
  };
  // Unlike the scripted store, this one adds no second to a read, so a grant changed at 5 s is
  // noticed by the renewal at 10 s itself. A revocation does not wait for a tick and ends the
  // session at 5 s. With the store down, the renewals at 10 s and 20 s extend nothing and the
  // lease lapses at 30 s.
  const std::vector<Case> cases = {
      {"the owner revokes the account", 86'400,
       [](authz_state::testing::RemoteWorld& w, const authz::PendingCapability&) -> rt::Task<void> {
         (void)co_await w.state->revoke_owner_access("google", "user-1");
       },
       1, 5s},
      {"the stored grant changes", 86'400,
       [](authz_state::testing::RemoteWorld& w, const authz::PendingCapability& cap) -> rt::Task<void> {
         // The first star unwraps the read's result and the second the optional record, so the
         // read must succeed and the grant must be stored. The result is a copy, and the store
         // changes only at the put.
         auto grant = **co_await w.store->get(cap.grant_id);
         grant.audio_receive_allowed = !grant.audio_receive_allowed;
         (void)co_await w.store->put(grant);
       },
       2, 10s},
      {"the store goes down", 86'400,
       [](authz_state::testing::RemoteWorld& w, const authz::PendingCapability&) -> rt::Task<void> {
         // There is nothing to await; the co_return that follows is what makes this lambda a
         // coroutine returning a Task.
         w.store->fail_with = "the grant store is unreachable";
         co_return;
       },
       0, 30s},
      {"the grant ends 5 s after admission", 5, nullptr, 0, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    const auto& log = captured.log;
    authz_state::testing::RemoteWorld w;
    w.run([&]() -> rt::Task<void> {
      auto begun = co_await w.signed_in_txn("google");
      SESSION_ASSERT(begun.has_value());
      auto cap = co_await w.state->authorize_and_mint(
          begun->txn_id, w.request(begun->txn_id, "google", "user-1", c.session_secs), true, false, 77);
      SESSION_ASSERT(cap.has_value());
      auto handle = co_await w.admit(*cap);
      SESSION_ASSERT(handle.has_value());
      const auto started = rt::now();

      // The Rig lends its actor and roles alone. The adapter is bound to w.state, so registry
      // checks here must ask w.state and not rig.state.
      Rig rig;
      auto adapter = std::make_shared<RegistryAuthzAdapter>(w.state, false);
      auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(adapter, *handle));
      SESSION_ASSERT(admitted.has_value());
      auto [activation, monitor] = std::move(*admitted).split(41, nullptr);
      auto session = co_await RootActivation::activated(std::move(activation));
      SESSION_ASSERT(session.has_value());
      const bool live = co_await rig.until_live(1);
      EXPECT_TRUE(live);

      std::optional<rt::JoinHandle<void>> meanwhile;
      if (c.at_5s) {
        // The action and the capability are taken by value because the task outlives this
        // statement and the closure. The world goes by reference, as it is declared outside the
        // coroutine and outlives it.
        meanwhile.emplace(rt::spawn([](decltype(c.at_5s) act, authz_state::testing::RemoteWorld& world,
                                       authz::PendingCapability minted) -> rt::Task<void> {
          co_await rt::sleep(5s);
          co_await act(world, minted);
        }(c.at_5s, w, *cap)));
      }
      // Nobody else holds this stop signal, so it is never triggered and the monitor can end only
      // through the authorisation.
      const std::uint8_t result =
          co_await SessionMonitor::run(std::move(monitor), 10s, stream_supervisor::StopSignal::create());
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rt::now() - started), c.ended_at);
      EXPECT_FALSE(w.state->registry().get(handle->connection_id).has_value());
      const bool ended = co_await rig.until_live(0);
      EXPECT_TRUE(ended) << "the actor ended the session";
      session.reset();
      co_await rig.stop();
    }());
    std::vector<std::string> terminal;
    for (const auto& line : log->lines()) {
      if (line.starts_with("authorization monitor terminal")) terminal.push_back(line);
    }
    ASSERT_EQ(terminal.size(), 1U);
    EXPECT_NE(terminal[0].find("reason=" + std::to_string(c.reason)), std::string::npos) << terminal[0];
    // Looks through all captured lines, not just the terminal ones, so a secret logged during
    // sign-in or admission fails the test too.
    for (const auto& line : log->lines()) {
      for (const auto& secret : w.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The owner revokes a remote viewer while it types: no key typed after the
// revocation gets past the session's input guard (its ingress closes as the
// revocation runs) and the session ends at once, not at the monitor's next
// renewal.
TEST(RegistryAuthzTest, AViewerTypingThroughTheOwnersRevocationIsCutOffAtIt) {
  CapturedLog captured;
  authz_state::testing::RemoteWorld w;
  w.run([&]() -> rt::Task<void> {
    auto cap = co_await w.signed_in("google");
    SESSION_ASSERT(cap.has_value());
    auto handle = co_await w.admit(*cap);
    SESSION_ASSERT(handle.has_value());
    Rig rig;
    auto adapter = std::make_shared<RegistryAuthzAdapter>(w.state, false);
    auto admitted = co_await ActorAdmission::admit_with_startup(rig.remote(adapter, *handle));
    SESSION_ASSERT(admitted.has_value());
    auto [activation, monitor] = std::move(*admitted).split(41, nullptr);
    auto session = co_await RootActivation::activated(std::move(activation));
    // The input guard is dereferenced below without another check, so its presence is required
    // here.
    SESSION_ASSERT(session.has_value() && session->input().has_value());
    const bool live = co_await rig.until_live(1);
    SESSION_ASSERT(live);

    // A key every 20 ms, stamped as it is typed, injected while the guard the
    // input owner checks still admits the session.
    struct Keys {
      std::vector<rt::Instant> injected;
      bool stop = false;
    };
    // Shared with the typing task, which reads the stop flag and adds stamps while this coroutine
    // waits.
    auto keys = std::make_shared<Keys>();
    auto typing = rt::spawn([](hc::handles::InputApplyGuard guard, std::shared_ptr<Keys> typed) -> rt::Task<void> {
      while (!typed->stop) {
        // The time is taken before the guard is asked, with no await in between, so a recorded
        // stamp tells when the guard still let a key through.
        const rt::Instant at = rt::now();
        if (guard.is_controller()) typed->injected.push_back(at);
        co_await rt::sleep(20ms);
      }
    }(*session->input(), keys));
    // Spawned rather than awaited, so that the test can revoke while the monitor is running.
    auto ended = rt::spawn(SessionMonitor::run(std::move(monitor), 10s, stream_supervisor::StopSignal::create()));

    // Keys fall on multiples of 20 ms, so 5'010 ms lies between those at 5'000 and 5'020 and no
    // stamp equals the moment of the revocation.
    co_await rt::sleep(5'010ms);  // between two keys
    const rt::Instant revoked_at = rt::now();
    auto revoking = w.state->revoke_owner_access("google", "user-1");
    auto revoked = co_await std::move(revoking);
    EXPECT_TRUE(revoked.has_value());
    // The next renewal is not due until 10 s, so an end within this second cannot have come from
    // one.
    auto end = co_await rt::timeout_at(revoked_at + 1s, ended);
    EXPECT_TRUE(end.has_value()) << "the session ends within a second of the revocation";
    // The first star unwraps the timeout's answer, the second the joined task's.
    if (end) EXPECT_EQ(**end, 0) << "its revocation was the session's first cause to end";
    const bool gone = co_await rig.until_live(0);
    EXPECT_TRUE(gone) << "the actor ended the session";
    // The typing goes on until the actor has dropped the session, so keys really are tried after
    // the revocation; stopped earlier, the zero count below would prove little.
    keys->stop = true;
    (void)co_await typing;

    const auto after =
        std::count_if(keys->injected.begin(), keys->injected.end(), [&](rt::Instant at) { return at >= revoked_at; });
    // Keys from 0 to 5'000 ms make 251 stamps. The limit leaves some slack, yet rules out a guard
    // that never opened, with which the next check would pass for nothing.
    EXPECT_GT(keys->injected.size(), 200U) << "the viewer's keys got in before the revocation";
    EXPECT_EQ(after, 0) << "keys typed after the revocation";
    session.reset();
    co_await rig.stop();
  }());
  EXPECT_EQ(captured.log->count("authorization monitor terminal"), 1U);
}

}  // namespace
}  // namespace tavric_host::actor_session
