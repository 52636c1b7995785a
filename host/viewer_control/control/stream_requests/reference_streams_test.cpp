/*
 * Runs ReferenceStreams on a virtual-time runtime against a stream manager with fake chains, and
 * checks the answers, the published subscriptions and the log. Session holds the far ends of the
 * three channels and builds the object on first use, so a test shapes the parts, then sends
 * requests, then reads the outbox. The subscribe helper plays the media side by setting the
 * applied generation, leaving it alone or dropping its sender. The stream registry and the log
 * receiver are shared by the process, so the fixture resets them around each test.
 */
#include "host/viewer_control/control/stream_requests/reference_streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/multistream_sessions/multistream_sessions.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {
namespace {

namespace rt = platform::runtime;
namespace sm = stream_mgr;
using namespace std::chrono_literals;

// The sources on offer. Display 1 backs the primary, the tests open windows 7 and 8 and display 2,
// and window 99 is not in the list, so an add that asks for it fails.
class Catalog final : public sm::CatalogProvider {
 public:
  std::vector<sm::CatalogEntry> catalog() const override {
    return {{.sel = sm::SourceSel::display(1), .label = "Built-in Display"},
            {.sel = sm::SourceSel::display(2), .label = "Studio Display"},
            {.sel = sm::SourceSel::window(7), .label = "Notes"},
            {.sel = sm::SourceSel::window(8), .label = "Terminal"}};
  }
  std::optional<sm::CatalogSnapshot> snapshot() const override { return std::nullopt; }
};

// One session's streams over a stream manager with scripted chains; the
// outbox is read back as the JSON of each "stream_ack".
struct Session {
  // The primary's row goes into the shared registry, so rows left by an earlier Session must be
  // cleared before a new one is built.
  Session() {
    catalog->install(std::make_shared<Catalog>());
    sm::register_primary(sm::SourceSel::display(1), "Built-in Display");
  }

  // Built on the runtime: the stream budget starts full there.
  ReferenceStreams& streams() {
    // The parts are moved away on the first call, so a test has to change parts or custody before
    // it calls this.
    if (!built) {
      auto [tx, rx] = rt::mpsc::channel<SessionFrame>(kOutboxCapacity);
      outbox.emplace(std::move(rx));
      auto [subs_tx, subs_rx] = rt::watch::channel(stream_supervisor::DesiredSubs{});
      desired.emplace(std::move(subs_rx));
      // Generation 0 is below the first one published, so a subscription waits until a test sends
      // a higher number.
      auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
      applied.emplace(std::move(applied_tx));
      parts.ports =
          StreamRequestPorts{.manager = manager, .catalog = catalog, .custody = custody, .workspace = workspace};
      built.emplace(std::move(parts), ReferenceStreamChannels{.outbox = std::move(tx),
                                                              .desired_subs = std::move(subs_tx),
                                                              .applied_gen = std::move(applied_rx)});
    }
    return *built;
  }
  // Empties the outbox, so each call gives just the answers since the last one. The outbox exists
  // only after streams() has run.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    while (auto item = outbox->try_recv()) {
      const FrameBuf& frame = *std::get<SessionFrame::Frame>(item->item).frame;
      // Four bytes stand ahead of the JSON text in a frame and are cut off here.
      out.emplace_back(frame.begin() + 4, frame.end());
    }
    return out;
  }

  std::shared_ptr<sm::testing::FakeChains> chains = std::make_shared<sm::testing::FakeChains>();
  std::shared_ptr<sm::StreamManager> manager = std::make_shared<sm::StreamManager>(
      chains, std::make_shared<sm::testing::FakeRoutes>(), std::make_shared<sm::testing::FakeBackend>(chains));
  std::shared_ptr<sm::SourceCatalog> catalog = std::make_shared<sm::SourceCatalog>();
  // None: the host keeps no multistream custody.
  std::shared_ptr<multistream_sessions::Custody> custody;
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace =
      std::make_shared<workspace_gen::WorkspaceGeneration>();
  // The media side's applied generation; dropped: the media side is gone.
  std::optional<rt::watch::Sender<std::uint64_t>> applied;
  bool closed = false;
  // Starts with the permissions granted and the session registered, so a test turns off just what
  // it is about. close_carrier captures this, so a Session must stay where it was built.
  ReferenceStreamParts parts{.may_act = [] { return true; },
                             .supervisor_enabled = [] { return true; },
                             .multistream_latched = [] { return true; },
                             .close_carrier = [this] { closed = true; },
                             .registry_session = 41,
                             .supervised = true};
  std::optional<ReferenceStreams> built;
  std::optional<rt::mpsc::Receiver<SessionFrame>> outbox;
  std::optional<rt::watch::Receiver<stream_supervisor::DesiredSubs>> desired;
};

// Answers are compared as exact text, so the order of the keys matters. The ids are given as they
// stand between the brackets, and nothing is escaped.
std::string ack(std::string_view op, bool ok, std::string_view sids, std::string_view reason) {
  return std::string(R"({"t":"stream_ack","op":")") + std::string(op) + R"(","ok":)" + (ok ? "true" : "false") +
         R"(,"sids":[)" + std::string(sids) + R"(],"reason":")" + std::string(reason) + R"("})";
}

class ReferenceStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    // At "info" the debug line for a refused subscription is not recorded; tests that count it
    // install a "debug" filter.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    sm::testing::reset();
  }
  // With virtual time, sleeps and timeouts pass without real waiting, and a measured wait can be
  // compared exactly, as with the 9 s below.
  rt::Runtime runtime = rt::Runtime::virtual_time();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(ReferenceStreamsTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(ReferenceStreamParts&)> shape;
    std::function<rt::Task<void>(ReferenceStreams&)> request;
    std::string reason;
  };
  // Some cases break two rules at once to fix which one is told: removing stream 0 with workspaces
  // off gives "primary_not_removable", and with may_act denied it gives "not_authorized". The
  // cases for stream 9 and window 99 pass the common check and fail in the stream work itself.
  const std::vector<Case> cases{
      {"add without may_act", [](auto& p) { p.may_act = [] { return false; }; },
       [](auto& s) { return s.add("op", "window", 7); }, "not_authorized"},
      {"add without workspaces", [](auto& p) { p.supervisor_enabled = [] { return false; }; },
       [](auto& s) { return s.add("op", "window", 7); }, "unsupported"},
      {"add unregistered", [](auto& p) { p.registry_session.reset(); },
       [](auto& s) { return s.add("op", "window", 7); }, "unsupported"},
      {"remove of the primary before the switch", [](auto& p) { p.supervisor_enabled = [] { return false; }; },
       [](auto& s) { return s.remove("op", 0); }, "primary_not_removable"},
      {"remove without may_act first", [](auto& p) { p.may_act = [] { return false; }; },
       [](auto& s) { return s.remove("op", 0); }, "not_authorized"},
      {"swap of the primary", [](auto& p) { p.supervisor_enabled = [] { return false; }; },
       [](auto& s) { return s.swap("op", 0, "window", 7); }, "primary_not_swappable"},
      {"swap unregistered", [](auto& p) { p.registry_session.reset(); },
       [](auto& s) { return s.swap("op", 3, "window", 7); }, "unsupported"},
      {"remove of no stream", [](auto&) {}, [](auto& s) { return s.remove("op", 9); }, "no_such_stream"},
      {"swap of no stream", [](auto&) {}, [](auto& s) { return s.swap("op", 9, "window", 7); }, "no_such_stream"},
      {"add of a source not offered", [](auto&) {}, [](auto& s) { return s.add("op", "window", 99); },
       "capture_failed"},
      {"primary capture", [](auto&) {}, [](auto& s) { return s.primary_capture("op"); }, "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for the whole table, so each case clears the registry itself before its
    // Session registers a primary.
    sm::testing::reset();
    Session session;
    c.shape(session.parts);
    runtime.block_on([](const Case& c, Session& s) -> rt::Task<void> {
      auto request = c.request(s.streams());
      co_await std::move(request);
    }(c, session));
    EXPECT_EQ(session.answers(), std::vector<std::string>{ack("op", false, "", c.reason)});
  }
}

TEST_F(ReferenceStreamsTest, FourQuickOperationsPassTheFifthIsLimitedAndHalfASecondGivesOneMore) {
  const platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "8");
  Session session;
  runtime.block_on([](Session& s) -> rt::Task<void> {
    // a1, a2, w1 and r1 take the four tokens; a2 counts although it is refused, since the budget
    // is charged before the source is looked at. a3 finds none left. After 500 ms at two a second
    // there is one token, which a4 takes.
    ReferenceStreams& streams = s.streams();
    auto a = streams.add("a1", "window", 7);
    co_await std::move(a);
    auto b = streams.add("a2", "window", 7);  // claimed: answered with its stream
    co_await std::move(b);
    auto c = streams.swap("w1", 1, "window", 8);
    co_await std::move(c);
    auto d = streams.remove("r1", 1);
    co_await std::move(d);
    auto e = streams.add("a3", "display", 2);
    co_await std::move(e);
    auto pause = rt::sleep(500ms);
    co_await pause;
    auto f = streams.add("a4", "display", 2);
    co_await std::move(f);
  }(session));
  // a4 gets stream 2: id 1, freed by the removal, is not given out again, and the limited a3 used
  // up no id.
  EXPECT_EQ(session.answers(), (std::vector<std::string>{
                                   ack("a1", true, "1", ""),
                                   ack("a2", false, "1", "already_open"),
                                   ack("w1", true, "1", ""),
                                   ack("r1", true, "1", ""),
                                   ack("a3", false, "", "rate_limited"),
                                   ack("a4", true, "2", ""),
                               }));
}

TEST_F(ReferenceStreamsTest, ASwapOntoAClaimedSourceNamesTheStreamHoldingIt) {
  const platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "8");
  Session session;
  runtime.block_on([](Session& s) -> rt::Task<void> {
    auto a = s.streams().add("a1", "window", 7);
    co_await std::move(a);
    auto b = s.streams().add("a2", "window", 8);
    co_await std::move(b);
    // Stream 2 shows window 8 and asks for window 7, which stream 1 holds, so the answer names 1.
    auto c = s.streams().swap("w1", 2, "window", 7);
    co_await std::move(c);
  }(session));
  EXPECT_EQ(session.answers().back(), ack("w1", false, "1", "already_open"));
}

// A subscription of `sids` while the media side shows `applied` (none: never
// applies; `gone`: the media side is gone).
struct SubRun {
  std::vector<std::string> answers;
  std::expected<void, std::string> result;
  rt::Duration waited{};
};

SubRun subscribe(rt::Runtime& runtime, Session& session, std::vector<std::uint32_t> sids,
                 std::optional<std::uint64_t> applied, bool gone = false) {
  SubRun run;
  runtime.block_on([](Session& s, std::vector<std::uint32_t> sids, std::optional<std::uint64_t> applied, bool gone,
                      SubRun& out) -> rt::Task<void> {
    const rt::Instant start = rt::now();
    auto& streams = s.streams();
    // streams() above must have run, since it creates the sender. Sent before the request, the
    // value is already there when the wait first looks, so no time passes.
    if (applied) (void)s.applied->send_replace(*applied);
    // Dropping the sender is how the media side is shown as gone: waiting for a change then fails
    // instead of running to the deadline.
    if (gone) s.applied.reset();
    auto sub = streams.subscribe("s1", std::move(sids));
    out.result = co_await std::move(sub);
    out.waited = rt::now() - start;
  }(session, std::move(sids), applied, gone, run));
  run.answers = session.answers();
  return run;
}

TEST_F(ReferenceStreamsTest, ASubscriptionAnswersOnceTheMediaSideAppliedItsGeneration) {
  Session session;
  // The media side applies generation 1 when it sees it.
  const SubRun applied = subscribe(runtime, session, {0}, 1);
  EXPECT_TRUE(applied.result.has_value());
  EXPECT_EQ(applied.answers, std::vector<std::string>{ack("s1", true, "0", "")});
  const stream_supervisor::DesiredSubs published = *session.desired->borrow();
  // Asking for the primary alone changes nothing in the set, yet it is still published, as
  // revision 1.
  EXPECT_EQ(published, (stream_supervisor::DesiredSubs{.sids = {0}, .revision = 1}));

  // A later one already applied: this one was overtaken.
  const SubRun overtaken = subscribe(runtime, session, {0}, 5);
  // The second request gets generation 2, and 5 is beyond it.
  EXPECT_EQ(overtaken.answers, std::vector<std::string>{ack("s1", false, "", "superseded")});
}

// The primary is the session's own picture: a subscription to it keeps it
// before its capture registered its row (a viewer's first subscription may
// come that early), and so does a cap change then.
TEST_F(ReferenceStreamsTest, ThePrimaryIsKeptBeforeItsRowIsRegistered) {
  Session session;
  sm::testing::reset();  // the primary's capture has not resolved its source yet
  ASSERT_FALSE(sm::get(sm::StreamId::PRIMARY));
  const SubRun run = subscribe(runtime, session, {0}, 1);
  EXPECT_TRUE(run.result.has_value());
  EXPECT_EQ(run.answers, std::vector<std::string>{ack("s1", true, "0", "")});
  EXPECT_EQ(*session.desired->borrow(), (stream_supervisor::DesiredSubs{.sids = {0}, .revision = 1}));
  runtime.block_on([](Session& s) -> rt::Task<void> {
    s.streams().capability_latched(true, 2);
    co_return;
  }(session));
  // The primary is still the only live stream, so a new cap must leave the set as it was.
  EXPECT_EQ(session.desired->borrow()->sids, std::vector<std::uint32_t>{0});
}

TEST_F(ReferenceStreamsTest, ASubscriptionIsRefusedBeforeAnythingIsPublished) {
  struct Case {
    std::string name;
    std::function<void(ReferenceStreamParts&)> shape;
    std::vector<std::uint32_t> sids;
    std::string reason;
  };
  // Thirty-three copies of one id: the limit is on the raw length of the request, not on how many
  // different streams it names.
  std::vector<std::uint32_t> many(33, 0);
  const std::vector<Case> cases{
      {"not supervised", [](auto& p) { p.supervised = false; }, {0}, "unsupported"},
      {"no multistream wire",
       [](auto& p) { p.multistream_latched = [] { return false; }; },
       {0},
       "no_multistream_wire"},
      {"33 ids", [](auto&) {}, many, "too_many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal is logged with its request and reason, whether or not the
    // viewer hears the answer.
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The new receiver starts empty, so the count of 1 below belongs to this case alone.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    Session session;
    c.shape(session.parts);
    const SubRun run = subscribe(runtime, session, c.sids, std::nullopt);
    EXPECT_TRUE(run.result.has_value());
    EXPECT_EQ(run.answers, std::vector<std::string>{ack("s1", false, "", c.reason)});
    // Revision 0 is the channel's starting value, so nothing was published.
    EXPECT_EQ(session.desired->borrow()->revision, 0u);
    EXPECT_EQ(log_->count(R"(stream_sub refused op="s1" reason=")" + c.reason + R"(")"), 1u);
  }
}

TEST_F(ReferenceStreamsTest, ASubscriptionRefusedForTheBudgetIsLogged) {
  platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  Session session;
  runtime.block_on([](Session& s) -> rt::Task<void> {
    auto& streams = s.streams();
    // Four stream removals spend the budget; a subscription that changes the
    // set (none, where the default shows the primary) finds it empty.
    for (int i = 0; i < 4; ++i) {
      // Stream 9 does not exist, but the token is taken before the manager finds that out.
      auto spent = streams.remove("r", 9);
      co_await std::move(spent);
    }
    auto sub = streams.subscribe("s1", {});
    (void)co_await std::move(sub);
  }(session));
  EXPECT_EQ(session.answers().back(), ack("s1", false, "", "rate_limited"));
  EXPECT_EQ(log_->count(R"(stream_sub refused op="s1" reason="rate_limited")"), 1u);
}

TEST_F(ReferenceStreamsTest, AStalledMediaSideClosesTheSessionWithinTheBound) {
  Session session;
  const SubRun run = subscribe(runtime, session, {0}, std::nullopt);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "media side failed to apply subscription gen 1 within bounds");
  EXPECT_EQ(run.answers, std::vector<std::string>{ack("s1", false, "", "reconcile_timeout")});
  EXPECT_TRUE(session.closed);
  // Cap 1: 2 s a stream plus 7 s.
  EXPECT_EQ(run.waited, 9s);
  EXPECT_EQ(log_->count("stream_sub applied-wait wedged past its bound — closing the session"), 1u);
}

TEST_F(ReferenceStreamsTest, TheViewersStreamCountCapsItsSubscriptionWithinTheHostsLimit) {
  const platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "3");
  Session session;
  runtime.block_on([](Session& s) -> rt::Task<void> {
    auto& streams = s.streams();
    // Spends the first token and opens stream 1, so there are two live streams for the caps to act
    // on.
    auto a = streams.add("a1", "window", 7);
    co_await std::move(a);
    (void)s.answers();
    // The cap starts at 1, so this ends before the budget is touched.
    streams.capability_latched(true, 0);  // raised to 1: no change
    EXPECT_EQ(streams.cap(), 1u);
    EXPECT_EQ(s.desired->borrow()->revision, 0u);
    streams.capability_latched(true, 32);  // lowered to the host's 3
    EXPECT_EQ(streams.cap(), 3u);
    const stream_supervisor::DesiredSubs published = *s.desired->borrow();
    // Under a cap of 1 only the primary was in the set; at 3, stream 1 joins it.
    EXPECT_EQ(published, (stream_supervisor::DesiredSubs{.sids = {0, 1}, .revision = 1}));
    // A cap of 2 keeps the same two streams: nothing published.
    streams.capability_latched(true, 2);
    // The cap is stored and its token spent although the set did not change.
    EXPECT_EQ(streams.cap(), 2u);
    EXPECT_EQ(s.desired->borrow()->revision, 1u);
    // Without the multi-stream wire the cap changes but nothing is published.
    streams.capability_latched(false, 1);
    EXPECT_EQ(streams.cap(), 1u);
    EXPECT_EQ(s.desired->borrow()->revision, 1u);
    // The stream request and three cap changes spent the budget of four.
    streams.capability_latched(true, 3);
    EXPECT_EQ(streams.cap(), 1u);
  }(session));
  EXPECT_EQ(log_->count("caps: cap change throttled"), 1u);
  // Only changes of the set are logged: to 3 and later to 1. The step to 2 kept both streams and
  // wrote no line.
  EXPECT_EQ(log_->count("caps: effective stream cap changed"), 2u);
}

// Only a registered session whose wire is multistream keeps the host's extra
// streams in custody's care: noted capable when its capabilities latch.
TEST_F(ReferenceStreamsTest, ARegisteredSessionOnTheMultistreamWireIsNotedCapable) {
  struct Case {
    const char* name;
    bool wire_on;
    bool registered;
    bool noted;
  };
  const std::vector<Case> cases = {{"multistream, registered", true, true, true},
                                   {"single-stream wire", false, true, false},
                                   {"unregistered", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    // Set before streams() runs, because the ports are put together there.
    session.custody = std::make_shared<multistream_sessions::Custody>(
        std::make_shared<multistream_sessions::ManagerStreams>(session.manager));
    if (!c.registered) session.parts.registry_session.reset();
    runtime.block_on([](Session& s, bool wire_on) -> rt::Task<void> {
      s.streams().capability_latched(wire_on, 2);
      co_return;
    }(session, c.wire_on));
    // Noting again answers whether the first caps had noted it already.
    EXPECT_EQ(!session.custody->note_capable(41), c.noted);
  }
}

TEST_F(ReferenceStreamsTest, FocusGoesToALiveLaneOfTheCurrentController) {
  Session session;
  std::uint64_t controller = 4;
  std::optional<std::uint64_t> own = 4;
  std::vector<std::optional<std::uint32_t>> eco;
  session.parts.live_lanes = [] { return std::vector<ladder_alloc::SubSlot>{{0, 1}, {2, 1}}; };
  // The captures here and in own_role_gen are references, so changing controller or own in the
  // middle of the run changes what the next request sees.
  session.parts.controller_gen = ladder_alloc::ControllerGen([&controller] { return controller; });
  session.parts.own_role_gen = [&own] { return own; };
  session.parts.eco_follows_focus = [&eco](std::optional<std::uint32_t> f) { eco.push_back(f); };
  std::vector<std::string> answers;
  runtime.block_on([](Session& s, std::uint64_t& controller, std::optional<std::uint64_t>& own,
                      std::vector<std::string>& answers) -> rt::Task<void> {
    auto& streams = s.streams();
    // The outbox holds 8: each answer is read before the next request.
    const auto ask = [&](std::string op, std::uint32_t sid) -> rt::Task<void> {
      auto request = streams.focus(std::move(op), sid);
      co_await std::move(request);
      for (auto& a : s.answers()) answers.push_back(std::move(a));
    };
    // Role and controller both stand at 4, so the request is taken and spends the first token.
    co_await ask("f1", 2);
    // A stream that is not a live lane costs no token.
    for (int i = 0; i < 25; ++i) co_await ask("f2", 9);
    // Control moved on since this session's role was published.
    controller = 6;
    // The role still says 4 while control is at 6: the request passes the budget, spends a token
    // and is then refused.
    co_await ask("f3", 0);
    // Not registered: the registry's current generation owns the focus.
    own.reset();
    // Twenty tokens: f1, f3 and these eighteen spend them.
    for (int i = 0; i < 18; ++i) co_await ask("f4", 0);
    // 1 + 1 + 18 makes twenty tokens gone. The 25 stale requests would have emptied the budget
    // long before if they cost anything.
    co_await ask("f5", 0);
  }(session, controller, own, answers));
  ASSERT_EQ(answers.size(), 1u + 25u + 1u + 18u + 1u);
  EXPECT_EQ(answers[0], ack("f1", true, "2", ""));
  EXPECT_EQ(answers[1], ack("f2", false, "", "no_such_stream"));
  // Answers sit in request order: index 0 is f1, 1 to 25 are f2, 26 is f3, 27 to 44 are f4 and 45
  // is f5.
  EXPECT_EQ(answers[26], ack("f3", false, "", "not_authorized"));
  EXPECT_EQ(answers[27], ack("f4", true, "0", ""));
  EXPECT_EQ(answers.back(), ack("f5", false, "", "rate_limited"));
  EXPECT_EQ(eco.front(), std::optional<std::uint32_t>(2));
  // f1 and the eighteen f4 requests; a refused request does not reach the eco cap.
  EXPECT_EQ(eco.size(), 19u);
  EXPECT_EQ(log_->count("stream_focus refused — control moved"), 1u);
}

TEST(SubscriptionWaitBound, NeverPastTheCeiling) {
  EXPECT_EQ(subscription_wait_bound(1), 9s);
  // 2 x 11 + 7 = 29 is the highest value under the ceiling; 12 gives 31 and 32 gives 71, both cut
  // to 30.
  EXPECT_EQ(subscription_wait_bound(11), 29s);
  EXPECT_EQ(subscription_wait_bound(12), 30s);
  EXPECT_EQ(subscription_wait_bound(32), 30s);
}

TEST_F(ReferenceStreamsTest, AGoneMediaSideFailsTheReconcileAndTheSessionGoesOn) {
  Session session;
  const SubRun run = subscribe(runtime, session, {0}, std::nullopt, /*gone=*/true);
  // Unlike the stalled case, the request alone fails: the result holds no error and the carrier
  // stays open.
  EXPECT_TRUE(run.result.has_value());
  EXPECT_EQ(run.answers, std::vector<std::string>{ack("s1", false, "", "reconcile_failed")});
  EXPECT_FALSE(session.closed);
}

}  // namespace
}  // namespace tavric_host::control::authority
