#include "host/sessions/signaling/relayed_quarantine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sessions/signaling/testing/claim_frame.h"
#include "host/web/authz/testing/scripted_grants.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {
// Named: the test programs are built in unity, and these fakes share
// names with other tests' own.
namespace relayed_quarantine_fakes {

namespace rt = platform::runtime;
namespace ss = session_shutdown;
using namespace std::chrono_literals;
using Custody = SessionCustody::Kind;
using testing::claim_frame;

constexpr std::uint64_t kWallStartMs = 1'800'000'000'000;
constexpr std::uint64_t kConnection = 41;

// The registry's clocks follow the runtime's (virtual) clock.
authz::RegistryClocks runtime_clocks() {
  const rt::Handle runtime = rt::Handle::current();
  const rt::Instant origin = runtime.now();
  auto since = [runtime, origin] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime.now() - origin).count());
  };
  return {.mono_ms = [since] { return 1'000 + since(); }, .wall_ms = [since] { return kWallStartMs + since(); }};
}

// The grant store as the renewals read it: the grant, none once revoked, or
// an error; each read may take a while.
class Store final : public authz::testing::GetOnlyGrantStore {
 public:
  std::function<std::expected<std::optional<authz::GrantRecord>, std::string>()> answer = [] {
    return std::optional<authz::GrantRecord>(authz::testing::stored_grant(1));
  };
  rt::Duration takes{};
  Result<std::optional<authz::GrantRecord>> get(authz::GrantId) override {
    if (takes > rt::Duration::zero()) co_await rt::sleep(takes);
    co_return answer();
  }
};

// The authorisation state: a real principal registry on the runtime's
// clock, renewals against the scripted store, and a claim verifier that
// admits or refuses.
class Authz final : public authz::PrincipalAuthority {
 public:
  Authz() : registry_(runtime_clocks()) {}
  authz::PrincipalRegistry& registry() const noexcept override { return registry_; }
  rt::Task<authz::RenewOutcome> renew(authz::SessionHandle handle) override {
    renewals_started.push_back(rt::now() - origin);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    auto renewing = registry_.renew(store, handle);
    // The counter drops when the renewal ends or is dropped unfinished.
    struct Done {
      int* n;
      ~Done() { --*n; }
    } done{&in_flight};
    co_return co_await std::move(renewing);
  }

  Store store;
  rt::Instant origin = rt::now();
  std::chrono::seconds grant_left = 3600s;
  // The verifier's refusal; none: the claim is admitted.
  std::optional<std::string> refuse;
  // How long the verifier takes before it answers.
  rt::Duration verify_takes{};
  // Runs right after the admission, before the driver starts the session.
  std::function<void(Authz&, authz::SessionHandle)> after_admit;
  std::vector<rt::Duration> renewals_started;
  int in_flight = 0;
  int max_in_flight = 0;

 private:
  mutable authz::PrincipalRegistry registry_;
};

// The quarantine slot: released when dropped unconsumed.
struct Slots {
  int released = 0;
};
class Reservation {
 public:
  explicit Reservation(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  Reservation(Reservation&& o) noexcept : slots_(std::move(o.slots_)), consumed(o.consumed) {}
  ~Reservation() {
    if (slots_ && !consumed) ++slots_->released;
  }
  std::shared_ptr<Slots> slots_;
  bool consumed = false;
};

rt::Task<std::expected<authz::SessionHandle, ClaimError>> admit_claim(Authz& authz, Reservation& reservation,
                                                                      authz::PopClaim) {
  if (authz.verify_takes > rt::Duration::zero()) co_await rt::sleep(authz.verify_takes);
  if (authz.refuse) co_return std::unexpected(ClaimError{"PoP claim rejected: " + *authz.refuse});
  auto admitted = authz.registry().admit(authz::SessionPrincipal{
      .session_id = kConnection,
      .provider = "https://accounts.example.org",
      .subject = "viewer",
      .grant_id = std::string(authz::testing::kScriptedGrantId),
      .grant_digest = authz::testing::digest_of(1),
      .grant_expiry_unix = kWallStartMs / 1000 + static_cast<std::uint64_t>(authz.grant_left.count()),
      .issued_mode = authz::AccessMode::Control});
  if (!admitted) co_return std::unexpected(ClaimError{"PoP claim rejected: not admitted"});
  reservation.consumed = true;
  if (authz.after_admit) authz.after_admit(authz, *admitted);
  co_return *admitted;
}

// The control channel's halves: what the viewer wrote, then silence.
struct Writer {};
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))) {}
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> read(std::span<std::uint8_t> buffer) {
    if (bytes_->empty()) co_await rt::sleep_forever();
    const std::size_t n = std::min(buffer.size(), bytes_->size());
    std::copy_n(bytes_->begin(), n, buffer.begin());
    bytes_->erase(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  std::size_t left() const { return bytes_->size(); }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// A viewer's claim frame followed by the control channel's first bytes.
std::vector<std::uint8_t> claim_bytes() {
  auto bytes = claim_frame(R"({"jwk":{"kty":"EC","crv":"P-256","x":"eA","y":"eQ"},"sig":"AAAA"})");
  bytes.insert(bytes.end(), {0, 0, 0, 2, '{', '}'});
  return bytes;
}

// The carrier: its control channel opens (or never does) with the viewer's bytes.
class Carrier {
 public:
  using ControlWriter = Writer;
  using ControlReader = Reader;
  using Opened = carrier::OpenedControl<Writer, Reader>;

  rt::Task<std::expected<Opened, std::string>> accept_control() {
    if (!opens) co_await rt::sleep_forever();
    co_return Opened{Writer{}, Reader(bytes), rt::now()};
  }
  void set_claimed() { claimed = true; }
  void install_positioned_control(Writer, const Reader& reader) {
    installed_after_claim = claimed;
    installed_rest = reader.left();
  }

  bool opens = true;
  std::vector<std::uint8_t> bytes = claim_bytes();
  bool claimed = false;
  std::optional<bool> installed_after_claim;
  std::size_t installed_rest = 0;
};

class Peer final : public AdmittedPeer {
 public:
  rt::Task<std::expected<void, std::string>> close() override {
    ++closes;
    if (fail_first && closes == 1) co_return std::unexpected(std::string("association abort refused"));
    co_return std::expected<void, std::string>{};
  }
  int closes = 0;
  bool fail_first = false;
};

// The reference mode's stream book: the owner's streams 3 and 4.
class Streams final : public ss::OwnedStreams {
 public:
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t owner) override {
    released_for.push_back(owner);
    return {stream_mgr::StreamId(3), stream_mgr::StreamId(4)};
  }
  void settle(std::uint64_t) override {}
  std::vector<std::uint64_t> released_for;
};

// How the started session behaves.
struct SessionScript {
  // Ends by itself this long after it started (none: only when signalled).
  std::optional<rt::Duration> ends_after;
  bool panics = false;
  // Once signalled it unwinds after this long (none: it ignores the signal).
  std::optional<rt::Duration> unwinds_after = 1s;
};

struct Seen {
  int started = 0;
  std::uint8_t route = 0;
  bool claimed_at_start = false;
  // The principal was already gone when the session saw its signal.
  std::optional<bool> live_when_signalled;
  std::optional<rt::Duration> signalled_at;
};

rt::Task<void> session_body(ss::SessionShutdown shutdown, SessionScript script, std::shared_ptr<Authz> authz,
                            authz::SessionHandle handle, std::shared_ptr<Seen> seen, rt::Instant origin) {
  shutdown.owner().store(9);  // the control authority binds its session
  if (script.ends_after) {
    auto woke = co_await rt::select_biased(shutdown.signalled(), rt::sleep(*script.ends_after));
    if (woke.index() == 1) {
      if (script.panics) rt::panic("session body failed");
      co_return;
    }
  } else {
    co_await shutdown.signalled();
  }
  seen->signalled_at = rt::now() - origin;
  seen->live_when_signalled = authz->registry().time_until_expiry(handle).has_value();
  if (!script.unwinds_after)
    co_await rt::sleep(100s);
  else
    co_await rt::sleep(*script.unwinds_after);
}

// Lets detached closes and custody tasks run.
rt::Task<void> settle() {
  for (int i = 0; i < 8; ++i) co_await rt::yield_now();
}

struct Rig {
  std::shared_ptr<Authz> authz = std::make_shared<Authz>();
  std::shared_ptr<Carrier> carrier = std::make_shared<Carrier>();
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  ss::StrandedSessions stranded;
  rt::CancellationToken run;
  rt::Instant origin = rt::now();
  SessionScript script;

  // The host stops `after` from now.
  void stop_host_after(rt::Duration after) const {
    rt::spawn([](rt::CancellationToken run, rt::Duration at) -> rt::Task<void> {
      co_await rt::sleep(at);
      run.cancel();
    }(run, after))
        .detach();
  }

  // Runs the driver to its end (its frame, with the reservation, goes with
  // it) and lets what it detached run; returns when the driver ended.
  rt::Task<rt::Duration> drive() {
    {
      auto driving = drive_quarantine(inputs());
      co_await std::move(driving);
    }
    const rt::Duration ended_at = rt::now() - origin;
    co_await settle();
    co_return ended_at;
  }

  RelayedQuarantine<Authz, Reservation, Carrier> inputs(rt::Duration deadline = 30s) {
    QuarantinedStarter<Carrier> starter = [authz = authz, seen = seen, script = script, origin = origin](
                                              const std::shared_ptr<Carrier>& carrier, authz::SessionHandle handle,
                                              ss::SessionShutdown shutdown, std::uint8_t route) {
      ++seen->started;
      seen->route = route;
      seen->claimed_at_start = carrier->claimed;
      return rt::spawn(session_body(std::move(shutdown), script, authz, handle, seen, origin));
    };
    return {.reservation = Reservation(slots),
            .starter = std::move(starter),
            .run_token = run,
            .deadline = origin + deadline,
            .authz = authz,
            .carrier = carrier,
            .peer = peer,
            .streams = streams,
            .stranded = stranded};
  }
};

// Runs `test` in virtual time on a fresh rig.
void on_a_fresh_rig(const std::function<rt::Task<void>(Rig&)>& test) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Rig rig;
    co_await test(rig);
  }());
}

std::shared_ptr<platform::log::testing::RecordingReceiver> record_logs() {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  return log;
}

std::string lines_of(const platform::log::testing::RecordingReceiver& log) {
  return ::testing::PrintToString(log.lines());
}

// Every way the claim fails: one WARN with the failure's text, the
// connection closed on a detached task, the slot freed, and nothing started
// or admitted, so nothing is removed either.
TEST(RelayedQuarantine, AFailedClaimTearsDownWithoutTouchingTheRegistry) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::optional<rt::Duration> host_stops_at;
    std::string error;
    rt::Duration ended_at;
  };
  const std::vector<Case> cases = {
      {"the verifier refuses", [](Rig& r) { r.authz->refuse = "Connect(PopVerifyFailed)"; }, std::nullopt,
       "PoP claim rejected: Connect(PopVerifyFailed)", 0s},
      {"the host stops before the channel opens", [](Rig& r) { r.carrier->opens = false; }, 5s,
       std::string(kHostStoppedBeforeClaim), 5s},
      {"the host stops while the claim is read",
       [](Rig& r) {
         r.carrier->bytes = {0, 0, 0, 60, '{'};
       },
       3s, std::string(kHostStoppedBeforeClaim), 3s},
      // The claim operation is dropped unfinished: nothing is admitted.
      {"the host stops while the claim is verified", [](Rig& r) { r.authz->verify_takes = 10s; }, 2s,
       std::string(kHostStoppedBeforeClaim), 2s},
      {"no channel before the overall deadline", [](Rig& r) { r.carrier->opens = false; }, std::nullopt,
       std::string(kDeadlineBeforeClaim), 30s},
      {"a silent viewer", [](Rig& r) { r.carrier->bytes.clear(); }, std::nullopt, std::string(kPopDeadlineElapsed), 8s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = record_logs();
    on_a_fresh_rig([&](Rig& rig) -> rt::Task<void> {
      c.arrange(rig);
      if (c.host_stops_at) rig.stop_host_after(*c.host_stops_at);
      const rt::Duration ended_at = co_await rig.drive();
      EXPECT_EQ(ended_at, c.ended_at);
      EXPECT_EQ(log->count("webrtc quarantine: claim failed — tearing down error=\"" + c.error + "\""), 1U)
          << lines_of(*log);
      EXPECT_EQ(rig.peer->closes, 1) << "the connection is closed";
      EXPECT_EQ(rig.slots->released, 1) << "the quarantine slot is freed";
      EXPECT_EQ(rig.seen->started, 0);
      EXPECT_FALSE(rig.carrier->claimed);
      EXPECT_FALSE(rig.authz->registry().get(kConnection).has_value());
      EXPECT_EQ(log->count("webrtc quarantine: admitted"), 0U);
    });
  }
}

// A principal stopped or revoked between its claim and its start: nothing
// starts, the carrier stays unclaimed, the connection is closed once (the
// awaited close) and the one line says no session was started.
TEST(RelayedQuarantine, APrincipalGoneBeforeTheStartStartsNothing) {
  struct Case {
    std::string name;
    std::function<void(Authz&, authz::SessionHandle)> after_admit;
  };
  const std::vector<Case> cases = {
      {"the registry stops", [](Authz& a, authz::SessionHandle) { (void)a.registry().stop(); }},
      {"the principal is revoked", [](Authz& a, authz::SessionHandle h) { (void)a.registry().remove(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = record_logs();
    on_a_fresh_rig([&](Rig& rig) -> rt::Task<void> {
      rig.authz->after_admit = c.after_admit;
      (void)co_await rig.drive();
      EXPECT_EQ(rig.seen->started, 0);
      EXPECT_FALSE(rig.carrier->claimed);
      EXPECT_FALSE(rig.carrier->installed_after_claim.has_value());
      EXPECT_EQ(log->count("webrtc quarantine: host stopped before media start — no session was started"), 1U)
          << lines_of(*log);
      EXPECT_EQ(log->count("webrtc quarantine: admitted"), 0U);
      EXPECT_EQ(rig.peer->closes, 1) << "closed once, awaited, and the guard disarmed";
      EXPECT_EQ(rig.slots->released, 0) << "the claim consumed the reservation";
      EXPECT_TRUE(rig.authz->renewals_started.empty());
    });
  }
}

// An admitted session from its start to its end: started under the
// registry's lock once the carrier is claimed and the claim's channel is its
// control channel (the bytes after the frame still unread), supervised, and
// ended with the principal removed before the session is signalled, the
// connection closed once and one final line.
TEST(RelayedQuarantine, AnAdmittedSessionEndsForEachReasonWithItsCustody) {
  struct Case {
    std::string name;
    SessionScript script;
    std::function<void(Rig&)> arrange;
    std::optional<rt::Duration> host_stops_at;
    SessionEnd end;
    rt::Duration ended_at;
    std::string final_line;
  };
  const std::vector<Case> cases = {
      {"the session ends by itself after five minutes",
       {.ends_after = 300s},
       [](Rig&) {},
       std::nullopt,
       SessionEnd::Ended,
       300s,
       "webrtc quarantine: session ended reason=\"session ended\" custody=\"Consumed\""},
      {"the session fails",
       {.ends_after = 12s, .panics = true},
       [](Rig&) {},
       std::nullopt,
       SessionEnd::Ended,
       12s,
       "webrtc quarantine: session ended reason=\"session ended\" custody=\"Faulted(session body failed)\""},
      {"the host stops",
       {},
       [](Rig&) {},
       15s,
       SessionEnd::HostStopped,
       16s,
       "webrtc quarantine: session ended reason=\"host stopped\" custody=\"Joined\""},
      // Revoked at 25 s: the renewal at 30 s finds no grant.
      {"the grant is revoked while connected",
       {},
       [](Rig& r) {
         r.authz->store.answer = [origin =
                                      r.origin]() -> std::expected<std::optional<authz::GrantRecord>, std::string> {
           if (rt::now() - origin >= 25s) return std::optional<authz::GrantRecord>();
           return std::optional<authz::GrantRecord>(authz::testing::stored_grant(1));
         };
       },
       std::nullopt,
       SessionEnd::LeaseInvalid,
       31s,
       "webrtc quarantine: session ended reason=\"lease no longer valid\" custody=\"Joined\""},
      // The owner revokes at 25 s: the session ends then, not at the renewal at 30 s.
      {"the owner revokes the grant while connected",
       {},
       [](Rig& r) {
         rt::spawn([](std::shared_ptr<Authz> authz) -> rt::Task<void> {
           co_await rt::sleep(25s);
           (void)authz->registry().revoke_where([](const authz::SessionPrincipal&) { return true; });
         }(r.authz))
             .detach();
       },
       std::nullopt,
       SessionEnd::LeaseInvalid,
       26s,
       "webrtc quarantine: session ended reason=\"lease no longer valid\" custody=\"Joined\""},
      {"the grant expires during the session",
       {},
       [](Rig& r) { r.authz->grant_left = 45s; },
       std::nullopt,
       SessionEnd::LifetimeElapsed,
       46s,
       "webrtc quarantine: session ended reason=\"session lifetime elapsed (lease lapse or grant expiry)\" "
       "custody=\"Joined\""},
      // Every renewal fails quietly; the 30 s lease from the admission lapses.
      {"the grant store cannot be read for longer than the lease",
       {},
       [](Rig& r) {
         r.authz->store.answer = []() -> std::expected<std::optional<authz::GrantRecord>, std::string> {
           return std::unexpected(std::string("store offline"));
         };
       },
       std::nullopt,
       SessionEnd::LifetimeElapsed,
       31s,
       "webrtc quarantine: session ended reason=\"session lifetime elapsed (lease lapse or grant expiry)\" "
       "custody=\"Joined\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = record_logs();
    on_a_fresh_rig([&](Rig& rig) -> rt::Task<void> {
      rig.script = c.script;
      c.arrange(rig);
      if (c.host_stops_at) rig.stop_host_after(*c.host_stops_at);
      const rt::Duration ended_at = co_await rig.drive();
      EXPECT_EQ(ended_at, c.ended_at);
      EXPECT_EQ(rig.seen->started, 1);
      EXPECT_EQ(rig.seen->route, kQuarantinedRoute);
      EXPECT_TRUE(rig.seen->claimed_at_start);
      EXPECT_EQ(rig.carrier->installed_after_claim, std::optional<bool>(true));
      EXPECT_EQ(rig.carrier->installed_rest, 6U) << "the control channel's own bytes are left for its loop";
      EXPECT_EQ(log->count("webrtc quarantine: admitted — session started conn=41 generation=1"), 1U) << lines_of(*log);
      EXPECT_EQ(log->count(c.final_line), 1U) << lines_of(*log);
      if (c.end != SessionEnd::Ended) {
        EXPECT_EQ(rig.seen->live_when_signalled, std::optional<bool>(false))
            << "the principal is removed before the session is signalled";
      }
      EXPECT_FALSE(rig.authz->registry().get(kConnection).has_value());
      EXPECT_EQ(rig.peer->closes, 1);
      EXPECT_EQ(rig.slots->released, 0);
      EXPECT_TRUE(rig.streams->released_for.empty()) << "nothing is released for a session that ended in time";
      EXPECT_EQ(rig.stranded.held(), 0U);
    });
  }
}

// Renewals: the first 10 s after the start, one at a time. A renewal that
// takes 15 s holds the next back; the ticks missed meanwhile fire at once
// when it completes, so the lease keeps being extended and the session runs
// until it ends by itself.
TEST(RelayedQuarantine, RenewalsRunOneAtATimeAndMissedTicksFollowAtOnce) {
  struct Case {
    std::string name;
    rt::Duration store_takes;
    std::vector<rt::Duration> started;
  };
  const std::vector<Case> cases = {
      {"a quick store", 0s, {10s, 20s, 30s, 40s, 50s}},
      {"a store slower than the interval", 15s, {10s, 25s, 40s, 55s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = record_logs();
    on_a_fresh_rig([&](Rig& rig) -> rt::Task<void> {
      rig.script = {.ends_after = 60s};
      rig.authz->store.takes = c.store_takes;
      rig.authz->origin = rig.origin;
      const rt::Duration ended_at = co_await rig.drive();
      EXPECT_EQ(ended_at, 60s);
      EXPECT_EQ(rig.authz->renewals_started, c.started);
      EXPECT_EQ(rig.authz->max_in_flight, 1);
      EXPECT_EQ(rig.authz->in_flight, 0) << "a renewal still in flight is dropped when supervision ends";
      EXPECT_EQ(log->count("webrtc quarantine: session ended reason=\"session ended\" custody=\"Consumed\""), 1U)
          << lines_of(*log);
    });
  }
}

// A session that ignores its signal: 20 s later its owned streams are
// released here, its task is kept in custody (still running, not aborted)
// and both ERROR lines say so; it unwinds in custody later.
TEST(RelayedQuarantine, ASessionThatIgnoresItsSignalIsStrandedInCustody) {
  auto log = record_logs();
  on_a_fresh_rig([&](Rig& rig) -> rt::Task<void> {
    rig.script = {.unwinds_after = std::nullopt};
    rig.stop_host_after(10s);
    auto driving = drive_quarantine(rig.inputs());
    co_await std::move(driving);
    EXPECT_EQ(rt::now() - rig.origin, 30s);
    EXPECT_EQ(rig.streams->released_for, std::vector<std::uint64_t>{9});
    EXPECT_EQ(log->count("an admitted session did not end within its teardown bound — released its owned streams "
                         "here and retained the task in custody swept=\"[3, 4]\" owner=9 bound=\"20s\""),
              1U)
        << lines_of(*log);
    EXPECT_EQ(log->count("webrtc quarantine: session did NOT end within its bound — authorization removed and "
                         "streams released, task retained in custody reason=\"host stopped\""),
              1U)
        << lines_of(*log);
    EXPECT_EQ(rig.stranded.held(), 1U);
    EXPECT_FALSE(rig.authz->registry().get(kConnection).has_value());
    EXPECT_EQ(rig.peer->closes, 1);
    co_await rt::sleep(100s);
    co_await settle();
    EXPECT_EQ(rig.stranded.held(), 0U);
    EXPECT_EQ(log->count("a stranded session unwound after its teardown bound"), 1U) << lines_of(*log);
  });
}

// The driver dropped after admission (the runtime shutting down): its guard
// still removes the principal and closes the connection on a detached task.
// A close that fails is logged and followed by a second, detached one.
TEST(RelayedQuarantine, TheGuardClosesWhateverWayTheDriverEnds) {
  auto log = record_logs();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    {
      Rig rig;
      auto driver = rt::spawn(drive_quarantine(rig.inputs()));
      co_await rt::sleep(15s);
      EXPECT_TRUE(rig.authz->registry().get(kConnection).has_value());
      driver.abort();
      (void)co_await driver;
      co_await settle();
      EXPECT_FALSE(rig.authz->registry().get(kConnection).has_value()) << "the principal is removed";
      EXPECT_EQ(rig.peer->closes, 1) << "the emergency close ran";
    }
    {
      Rig rig;
      rig.script = {.ends_after = 5s};
      rig.peer->fail_first = true;
      (void)co_await rig.drive();
      EXPECT_EQ(log->count("the awaited close failed — leaving the emergency close armed error=\"association abort "
                           "refused\""),
                1U)
          << lines_of(*log);
      EXPECT_EQ(rig.peer->closes, 2) << "the guard's drop closes again";
    }
  }());
}

TEST(SessionEndTexts, DisplayAndDebugFormsAreTheLogFormat) {
  EXPECT_EQ(display(SessionEnd::HostStopped), "host stopped");
  EXPECT_EQ(display(SessionEnd::Ended), "session ended");
  EXPECT_EQ(display(SessionEnd::LeaseInvalid), "lease no longer valid");
  EXPECT_EQ(display(SessionEnd::LifetimeElapsed), "session lifetime elapsed (lease lapse or grant expiry)");
  EXPECT_EQ((SessionCustody{.kind = Custody::Faulted, .failure = "task was cancelled"}).debug(),
            "Faulted(task was cancelled)");
  EXPECT_EQ((SessionCustody{.kind = Custody::Stranded}).debug(), "Stranded");
}

}  // namespace relayed_quarantine_fakes
}  // namespace tavric_host::signaling
