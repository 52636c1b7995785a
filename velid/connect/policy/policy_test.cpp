/*
 * Checks the call policy from its pure parts up: error classification and back-off arithmetic
 * first, then whole calls through run. ScriptedSource plays the chooser and the dialler, and
 * Script plays the remote end: run asks the source for a node and a connection, then calls the
 * script's step, which notes the attempt and plays back the next failure or a reply. Whole calls
 * run on virtual time, so the gaps between attempts are the back-off delays themselves. Results
 * are read from the reply, Script::seen, the CallReport, the peers' state and the log. Source,
 * policy and step go in by reference and must outlive the call.
 */
#include "velid/connect/policy/policy.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid::connect::policy {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using peers::Peer;
using Kinds = std::vector<std::uint8_t>;

// The message is fixed because these tests tell statuses apart by code and details alone.
Error status(std::int32_t code, std::vector<error::Detail> details = {}) {
  return Error::rpc(code, "m", std::move(details));
}
error::Detail not_dispatched() { return {"velid.not_dispatched", "true"}; }

// Each error is classified twice, with the request not sent and sent. Only bare 14, 8, 10 and the
// connection and transport errors change with the flag; in the other rows the details or the code
// settle the outcome. A draining 14 shows how details decide: with the not-dispatched mark it is a
// refusal, without it a drain cut, even if the flag says nothing was sent.
TEST(CallClassify, TenRowsWithTheSentFlagBothWays) {
  struct Case {
    Error error;
    Outcome not_sent;
    Outcome sent;
  };
  const Case cases[] = {
      {status(9, {{"velid.lease.not_holder", "true"}}), Outcome::not_holder(true), Outcome::not_holder(true)},
      {status(9, {{"velid.lease.not_holder", "true"}, not_dispatched()}), Outcome::not_holder(false),
       Outcome::not_holder(false)},
      {status(14, {{"velid.draining", "x"}, not_dispatched()}), Outcome::refused(false, true),
       Outcome::refused(false, true)},
      {status(14, {{"velid.draining", "true"}}), Outcome::drain_cut(), Outcome::drain_cut()},
      {status(5, {not_dispatched()}), Outcome::refused(false, false), Outcome::refused(false, false)},
      {status(14), Outcome::refused(true, false), Outcome::retryable(true)},
      {status(8), Outcome::final_(), Outcome::retryable(true)},
      {status(10), Outcome::final_(), Outcome::retryable(false)},
      {Error::connection("lost"), Outcome::refused(true, false), Outcome::ambiguous(true)},
      {Error::transport("reset"), Outcome::refused(true, false), Outcome::ambiguous(true)},
      {status(1, {{"velid.server_closed", "true"}}), Outcome::ambiguous(true), Outcome::ambiguous(true)},
      {status(4), Outcome::ambiguous(false), Outcome::ambiguous(false)},
      {status(9), Outcome::final_(), Outcome::final_()},
      {Error(error::InvalidArgument{"x"}), Outcome::final_(), Outcome::final_()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.error, false), c.not_sent) << c.error.debug();
    EXPECT_EQ(classify(c.error, true), c.sent) << c.error.debug();
  }
  EXPECT_EQ(Outcome::refused(true, false).debug(), "Refused { connection: true, draining: false }");
  EXPECT_EQ(Outcome::not_holder(false).debug(), "NotHolder { dispatched: false }");
}

// Worked for r = 0: 100 ms doubled five times is 3.2 s, times 0.8 gives 2.56 s; the sixth
// doubling, 6.4 s, is capped to 5 s and gives 4 s. With r = 1 the factor is 1.2, which is 3/2 of
// the low value.
TEST(CallBackoff, DoublesToTheCapThenJitters) {
  CallPolicy p;  // 100 ms to 5 s
  const std::vector<Duration> low = {80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 4s, 4s};
  for (std::uint32_t n = 0; n < low.size(); ++n) {
    EXPECT_EQ(backoff(p, n, 0.0), low[n]) << n;
    EXPECT_EQ(backoff(p, n, 1.0), low[n] * 3 / 2) << n;  // 6 s after the cap: jitter comes last
  }
  // With r = 0.5 the factor is exactly 1, so the capped delay comes back unchanged, and a count of
  // 400 must not overflow the doubling.
  EXPECT_EQ(backoff(p, 400, 0.5), Duration(5s));
  p.max_backoff = Duration::max();
  p.backoff = Duration(1h);
  // One hour doubled 31 times is about 245,000 years, more than a 64-bit nanosecond count can
  // hold. The delay must saturate; a wrapped product could come out short or negative.
  EXPECT_GT(backoff(p, 31, 0.0), Duration(1h));
  // Pins the generator's sequence. The value agrees with shifts of 13 left, 7 right and 17 left: 1
  // becomes 8193, then 8257, then 1082269761.
  EXPECT_EQ(xorshift(1), 1082269761ULL);
  // The largest input keeps its top 53 bits, 2^53 - 1, and divided by 2^53 that is still exactly
  // representable below 1. Keeping 64 bits would round up to 1.
  EXPECT_LT(unit(~0ULL), 1.0);
}

// Targets from a fixed list of nodes: the first untried one (or always the
// first, as a pinned source does), connections that fail on demand.
class ScriptedSource : public Source {
 public:
  std::vector<std::shared_ptr<Peer>> nodes;
  // When set, choose ignores the tried set and keeps offering the first node, so failover to
  // another node cannot happen.
  bool pinned = false;
  std::optional<LeaseTag> lease;
  // Keys of peers whose connect fails; the step is not reached for them, so they leave no entry in
  // Script::seen.
  std::set<std::string> dial_fails;
  int not_holder_calls = 0;
  // Must not be zero, since xorshift maps zero to itself and the jitter would stay at its lowest
  // value. The fixed seed makes each source draw the same sequence.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;

  Task<std::expected<Choice, Error>> choose(Timeout, const std::set<std::string>& tried) override {
    for (const auto& n : nodes) {
      if (pinned || !tried.contains(n.get()->key())) co_return Choice{Pick{n, lease}, std::nullopt, false};
    }
    // Reached once every node is in the tried set, or with no nodes at all. The true flag lets the
    // call end with the last attempt's error, and this selection error shows only when no attempt
    // failed.
    co_return Choice{std::nullopt, selection_error("no_candidate", "no candidate"), true};
  }
  void not_holder(const LeaseTag&) override { ++not_holder_calls; }
  Task<std::expected<std::shared_ptr<const RpcConnection>, Error>> connect(const Pick& pick, Timeout) override {
    if (dial_fails.contains(pick.node->key())) co_return std::unexpected(Error::connection("dial refused"));
    co_return conn;
  }
  // One connection serves every pick. The scripted step ignores its connection argument, so a
  // default platform connection is enough.
  std::shared_ptr<const RpcConnection> conn =
      std::make_shared<const RpcConnection>(velid_transport_core::CoreConnection(platform::p2p::Connection{}));
  double random() override {
    state = xorshift(state);
    return unit(state);
  }
};

struct Seen {
  std::uint32_t attempt;
  rt::Instant at;
  Timeout limit;
};

// Answers attempts from a script, in order; past its end every attempt succeeds.
struct Script {
  // Consumed from the front, one per attempt, and left over between calls that share a script. A
  // test that wants a failure pushes it just before the call.
  std::deque<AttemptFailure> failures;
  std::vector<Seen> seen;
  bool hang = false;

  // The returned closure points at this Script, so the Script must stay in place while the step is
  // in use. The step coroutine also reaches its capture through the closure, so callers keep the
  // AttemptStep in a named local until the call has ended.
  AttemptStep step() {
    return [this](const RpcConnection&, Timeout limit, Timeout, const std::optional<LeaseTag>&,
                  std::uint32_t n) -> Task<AttemptResult> {
      // Recorded before the hang, so an attempt that never finishes is still counted.
      seen.push_back(Seen{n, rt::now(), limit});
      if (hang) co_await rt::sleep_forever();
      if (failures.empty()) co_return Bytes{1, 2, 3};
      AttemptFailure f = std::move(failures.front());
      failures.pop_front();
      co_return std::unexpected(std::move(f));
    };
  }
  // Scripted attempts take no virtual time unless they hang, so each difference is exactly the
  // delay the loop chose. N attempts give N - 1 gaps.
  std::vector<Duration> gaps() const {
    std::vector<Duration> out;
    for (std::size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].at - seen[i - 1].at);
    return out;
  }
};

// Changes only the failover mode. Offering a single node is up to the source, through its pinned
// flag or a one-entry list.
CallPolicy pinned_defaults() {
  CallPolicy p;
  p.failover = Failover::SameNode;
  return p;
}

template <typename F>
void on_virtual_time(F body) {
  // The body is held by value until block_on returns, which keeps a coroutine lambda's captures
  // alive across its suspensions.
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(body());
}

// Each row scripts the failures and expects the report kind of each attempt in order. In "14 sent,
// idempotent" the first attempt takes the failure, and the second finds the script empty and
// replies, giving 1 then 0. In "three failures" a fourth attempt would have succeeded, so ending
// with 14 shows that the default policy stops at three.
TEST(CallLoop, AttemptsBackoffsAndReportKinds) {
  struct Case {
    std::string name;
    std::vector<AttemptFailure> failures;
    bool idempotent;
    Failover failover;
    std::size_t nodes;
    Kinds kinds;
    std::optional<int> code;  // none: answered
  };
  const Case cases[] = {
      {"14 sent, not idempotent", {{status(14), true}}, false, Failover::SameNode, 1, {1}, 14},
      {"14 sent, idempotent", {{status(14), true}}, true, Failover::SameNode, 1, {1, 0}, std::nullopt},
      {"14 not sent", {{status(14), false}}, false, Failover::SameNode, 1, {3, 0}, std::nullopt},
      {"8 not sent", {{status(8), false}}, true, Failover::SameNode, 1, {1}, 8},
      {"10 not sent", {{status(10), false}}, true, Failover::SameNode, 1, {1}, 10},
      {"10 sent", {{status(10), true}}, true, Failover::Any, 2, {1, 0}, std::nullopt},
      {"draining, same node",
       {{status(14, {{"velid.draining", "true"}, not_dispatched()}), true}},
       true,
       Failover::SameNode,
       1,
       {4},
       14},
      {"draining, any",
       {{status(14, {{"velid.draining", "true"}, not_dispatched()}), true}},
       false,
       Failover::Any,
       2,
       {4, 0},
       std::nullopt},
      {"drain cut", {{status(14, {{"velid.draining", "true"}}), true}}, true, Failover::Any, 2, {4, 0}, std::nullopt},
      {"lost after sending", {{Error::connection("lost"), true}}, false, Failover::Any, 2, {5}, std::nullopt},
      {"deadline exceeded", {{status(4), true}}, true, Failover::Any, 2, {5, 0}, std::nullopt},
      {"not holder without a lease",
       {{status(9, {{"velid.lease.not_holder", "true"}}), true}},
       true,
       Failover::Any,
       2,
       {1},
       9},
      {"three failures",
       {{status(14), true}, {status(14), true}, {status(14), true}},
       true,
       Failover::SameNode,
       1,
       {1, 1, 1},
       14},
      {"failover none", {{status(14), false}}, true, Failover::None, 2, {3}, 14},
  };
  for (const Case& c : cases) {
    on_virtual_time([&]() -> Task<void> {
      ScriptedSource src;
      for (std::size_t i = 0; i < c.nodes; ++i) src.nodes.push_back(Peer::create("node" + std::to_string(i)));
      Script script;
      script.failures.assign(c.failures.begin(), c.failures.end());
      CallPolicy p = pinned_defaults();
      p.failover = c.failover;
      auto report = std::make_shared<report::CallReport>();
      const AttemptStep step = script.step();
      CallInputs r_in{"svc", std::nullopt, false, c.idempotent, report};
      auto r = co_await run(src, p, std::move(r_in), step);
      Kinds kinds;
      for (const auto& a : report->attempts()) kinds.push_back(a.kind);
      EXPECT_EQ(kinds, c.kinds) << c.name;
      // This row has no status code and yet must fail, since a call that is not idempotent is not
      // repeated once sent. It leaves before the code check below, which would read the missing
      // code as a reply.
      if (c.name == "lost after sending") {
        EXPECT_FALSE(r.has_value()) << c.name;
        co_return;
      }
      if (c.code) {
        // A plain gtest ASSERT uses return, which a coroutine may not contain. The check must also
        // stop the body here, because the next line reads the error.
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().get<error::Rpc>()->code, *c.code) << c.name;
      } else {
        EXPECT_TRUE(r.has_value()) << c.name;
      }
      // The refusal marks the first node as draining whether the call then ended or moved to the
      // second node.
      if (c.name.starts_with("draining")) EXPECT_TRUE(src.nodes[0]->lock().state.draining.has_value()) << c.name;
    });
  }
}

TEST(CallLoop, PinnedDefaultsBackOffOnTheOneNode) {
  on_virtual_time([]() -> Task<void> {
    ScriptedSource src;
    src.pinned = true;
    src.nodes.push_back(Peer::create("n"));
    Script script;
    for (int i = 0; i < 3; ++i) script.failures.push_back({status(14), false});
    const AttemptStep step = script.step();
    CallInputs r_in{"svc", std::nullopt, false, false, nullptr};
    // The temporary policy lives until the end of this full expression, so it covers the whole
    // awaited call.
    auto r = co_await run(src, pinned_defaults(), std::move(r_in), step);
    EXPECT_FALSE(r.has_value());
    CO_ASSERT(script.seen.size() == 3);
    const auto gaps = script.gaps();
    // The bounds are 100 ms and then 200 ms, scaled by 0.8 up to but not including 1.2; the upper
    // checks are strict because the random value stays below 1.
    EXPECT_GE(gaps[0], Duration(80ms));
    EXPECT_LT(gaps[0], Duration(120ms));
    EXPECT_GE(gaps[1], Duration(160ms));
    EXPECT_LT(gaps[1], Duration(240ms));
    EXPECT_EQ(script.seen[0].limit, std::nullopt);             // no attempt time-out, no deadline
    EXPECT_FALSE(src.nodes[0]->is_ejected("svc", rt::now()));  // breaker off
    EXPECT_EQ(script.seen[2].attempt, 3U);
  });
}

// With a 5 s cap, 8 attempts wait 250 ms, 500 ms, 1 s, 2 s, 4 s, 5 s and 5 s. With the huge cap,
// 20 attempts show the limit on doubling: the last three gaps all stay at 250 ms x 65536, or 16384
// s.
TEST(CallLoop, NotHolderFloorDoublesUpToTheCap) {
  struct Case {
    Duration max_backoff;
    std::uint32_t attempts;
  };
  for (const Case c : {Case{Duration(5s), 8U}, Case{Duration(100000h), 20U}}) {
    const Duration max_backoff = c.max_backoff;
    const std::uint32_t attempts = c.attempts;
    on_virtual_time([&]() -> Task<void> {
      ScriptedSource src;
      src.pinned = true;
      src.nodes.push_back(Peer::create("holder"));
      // The epoch stays at 7 for the whole call, so each refusal counts as a repeat and lengthens
      // the wait.
      src.lease = LeaseTag{std::make_shared<const std::string>("res"), 7};
      Script script;
      for (std::uint32_t i = 0; i < attempts; ++i) {
        script.failures.push_back({status(9, {{"velid.lease.not_holder", "true"}, not_dispatched()}), true});
      }
      CallPolicy p;
      // Small enough that the jittered back-off stays below the not-holder floor at every step.
      // The gaps can therefore be compared exactly.
      p.backoff = Duration(1ms);
      p.max_backoff = max_backoff;
      p.max_attempts = attempts;
      const AttemptStep step = script.step();
      CallInputs r_in{"svc", std::nullopt, false, true, nullptr};
      auto r = co_await run(src, p, std::move(r_in), step);
      EXPECT_FALSE(r.has_value());
      std::vector<Duration> want;
      for (std::uint32_t k = 0; k + 1 < attempts; ++k) {
        want.push_back(std::min<Duration>(Duration(250ms) * (1ULL << std::min<std::uint32_t>(k, 16)), max_backoff));
      }
      EXPECT_EQ(script.gaps(), want);
      // One less than two per attempt: 15 for 8 attempts, 39 for 20.
      EXPECT_EQ(src.not_holder_calls, static_cast<int>(2 * attempts - 1));
    });
  }
}

TEST(CallLoop, DeadlinesAndBreakerRefusals) {
  on_virtual_time([]() -> Task<void> {
    ScriptedSource src;
    src.nodes.push_back(Peer::create("0123456789abcdef"));
    src.nodes.push_back(Peer::create("second"));
    Script script;
    const AttemptStep step = script.step();
    const CallPolicy any;
    // A zero time left has already run out, so the call must fail with the deadline error before
    // any attempt is made.
    CallInputs past_in{"svc", Duration(0), false, true, nullptr};
    auto past = co_await run(src, any, std::move(past_in), step);
    CO_ASSERT(!past.has_value());
    EXPECT_EQ(past.error().display(), "rpc error [4]: svc: the call deadline passed before a node answered");
    EXPECT_TRUE(script.seen.empty());

    // A back-off that does not fit in the time left: the last error at once, no sleep.
    script.failures.push_back({status(14), true});
    const rt::Instant t0 = rt::now();
    CallPolicy same = pinned_defaults();
    // The shortest possible first back-off is 100 ms x 0.8 = 80 ms, more than the 50 ms left. The
    // call returns the 14 it already has, not a deadline error, and the unchanged clock shows it
    // did not wait.
    CallInputs short_call_in{"svc", Duration(50ms), false, true, nullptr};
    auto short_call = co_await run(src, same, std::move(short_call_in), step);
    CO_ASSERT(!short_call.has_value());
    EXPECT_EQ(short_call.error().get<error::Rpc>()->code, 14);
    EXPECT_EQ(rt::now(), t0);
    EXPECT_EQ(script.seen.size(), 1U);
    // With no attempt time-out in the policy, the limit of an attempt is the time left to the
    // call.
    EXPECT_EQ(script.seen[0].limit, Duration(50ms));

    // An ejected first node: never an attempt; any failover goes on to the next node.
    CO_ASSERT(src.nodes[0]->record_failure("svc", false, 1, Duration(30s), 0.5));
    auto report = std::make_shared<report::CallReport>();
    // Cleared so that the attempt number checked below belongs to this call. It must be 1, as a
    // breaker refusal uses up no number. The first node stays ejected through the later calls of
    // this test, which rely on it.
    script.seen.clear();
    CallInputs moved_in{"svc", std::nullopt, false, true, report};
    auto moved = co_await run(src, any, std::move(moved_in), step);
    EXPECT_TRUE(moved.has_value());
    CO_ASSERT(report->attempts().size() == 1);
    EXPECT_EQ(report->attempts()[0].node, "second");
    EXPECT_EQ(script.seen[0].attempt, 1U);
    CallInputs refused_in{"svc", std::nullopt, false, true, nullptr};
    auto refused = co_await run(src, same, std::move(refused_in), step);
    CO_ASSERT(!refused.has_value());
    // The message shows only the first ten characters of the node's key.
    EXPECT_EQ(refused.error().display(), "rpc error [14]: svc: node 0123456789 is ejected after repeated failures");

    // Under any failover a node refused a second time ends the call: with `ejected` when no attempt failed.
    ScriptedSource only;
    only.pinned = true;
    only.nodes.push_back(src.nodes[0]);
    CallInputs twice_in{"svc", std::nullopt, false, true, nullptr};
    auto twice = co_await run(only, any, std::move(twice_in), step);
    CO_ASSERT(!twice.has_value());
    EXPECT_EQ(twice.error().get<error::Rpc>()->details, (std::vector<error::Detail>{{"velid.selection", "ejected"}}));

    // A session call is never retried after sending, and any failover stays on its node.
    script.failures.push_back({status(14), true});
    script.seen.clear();
    ScriptedSource fresh;
    fresh.nodes.push_back(Peer::create("fresh"));
    fresh.nodes.push_back(Peer::create("other"));
    // Marked idempotent on purpose: a sent 14 would otherwise be retried, and the emptied script
    // would answer the second attempt.
    CallInputs session_in{"svc", std::nullopt, true, true, nullptr};
    auto session = co_await run(fresh, any, std::move(session_in), step);
    EXPECT_FALSE(session.has_value());
    EXPECT_EQ(script.seen.size(), 1U);

    // A failed dial is an attempt and is retried on the next node.
    src.dial_fails = {"second"};
    src.nodes.push_back(Peer::create("third"));
    report->clear();
    // Not idempotent, yet the retry is allowed because a failed dial has sent nothing.
    CallInputs dialled_in{"svc", std::nullopt, false, false, report};
    auto dialled = co_await run(src, any, std::move(dialled_in), step);
    EXPECT_TRUE(dialled.has_value());
    Kinds kinds;
    for (const auto& a : report->attempts()) kinds.push_back(a.kind);
    // Only "second" and "third" appear; the ejected first node was passed over without an entry.
    EXPECT_EQ(kinds, (Kinds{2, 0}));
  });
}

TEST(CallLoop, DroppedCallReleasesItsPassAndRecordsNothing) {
  on_virtual_time([]() -> Task<void> {
    ScriptedSource src;
    auto node = Peer::create("n");
    src.nodes.push_back(node);
    CO_ASSERT(node->record_failure("svc", false, 1, Duration(1s), 0.5));
    co_await rt::sleep(2s);  // half open: the next admission is the trial
    Script script;
    script.hang = true;
    auto report = std::make_shared<report::CallReport>();
    const AttemptStep step = script.step();
    CallPolicy p;
    // The task is built here and awaited on the next line, so src, p and step must be locals that
    // outlive it.
    auto call = run(src, p, CallInputs{"svc", std::nullopt, false, true, report}, step);
    // The scripted attempt never ends, so the time-out fires after 1 s of virtual time and drops
    // the call in mid-attempt.
    auto timed = co_await rt::timeout(Duration(1s), std::move(call));
    EXPECT_FALSE(timed.has_value());
    EXPECT_EQ(script.seen.size(), 1U);
    EXPECT_EQ(node->inflight().load(), 0U);
    EXPECT_TRUE(report->attempts().empty());
    auto trial = node->admit("svc", rt::now());
    CO_ASSERT(trial.has_value());
    // Being handed the trial again shows that the dropped call gave its pass back and recorded
    // neither a success nor a failure.
    EXPECT_TRUE(trial->probe());
  });
}

// The sent 8 counts against n1 and the failed dial against n2. With a threshold of one failure
// each node is ejected, so two ejection events are expected from one failed attempt and one failed
// dial.
TEST(CallLoop, LogsFailedAttemptsAndEjections) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("velid::rpc::client=debug").value());
  on_virtual_time([]() -> Task<void> {
    ScriptedSource src;
    src.nodes.push_back(Peer::create("n1"));
    src.nodes.push_back(Peer::create("n2"));
    src.dial_fails = {"n2"};
    Script script;
    script.failures.push_back({status(8), true});
    CallPolicy p;
    p.breaker_after_failures = 1;
    p.breaker_open_for = Duration(30s);
    const AttemptStep step = script.step();
    CallInputs in{"svc", std::nullopt, false, true, nullptr};
    auto r = co_await run(src, p, std::move(in), step);
    EXPECT_FALSE(r.has_value());
  });
  // Restored before the checks, so the recorder no longer receives events from elsewhere; the
  // events already held remain readable through log.
  platform::log::testing::reset_global();
  EXPECT_EQ(log->count("attempt failed"), 1U);
  EXPECT_EQ(log->count("dial failed"), 1U);
  EXPECT_EQ(log->count("node ejected after repeated failures"), 2U);
  bool outcome_shown = false;
  for (const auto& e : log->events()) {
    EXPECT_EQ(e.target, "velid::rpc::client");
    if (e.payload.find("Retryable { counts: true }") != std::string::npos) outcome_shown = true;
    if (e.payload.starts_with("node ejected")) {
      EXPECT_EQ(e.level, platform::log::Level::info);
      EXPECT_NE(e.payload.find("service=\"svc\""), std::string::npos) << e.payload;
    }
  }
  EXPECT_TRUE(outcome_shown);
}

}  // namespace
}  // namespace velid::connect::policy
