#include "host/web/web_app/wt_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/web/auth/testing/fake_clock_random.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace tavric_host::web_app {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;
using platform::http::Request;
using platform::http::Response;

TEST(WtQuery, TicketIsTheRestOfTheFirstTicketPiece) {
  struct Case {
    std::string query;
    std::optional<std::string> ticket;
  };
  const std::vector<Case> cases = {
      {"ticket=A&ticket=B", "A"},  {"foo=1&ticket=A", "A"},     {"ticket=", ""},
      {"tickets=x", std::nullopt}, {"&&ticket=a%20b", "a%20b"},  // never decoded
      {"xticket=1", std::nullopt}, {"", std::nullopt},          {"ticket", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ticket_from_query(c.query);
    EXPECT_EQ(got.has_value(), c.ticket.has_value()) << c.query;
    if (got && c.ticket) EXPECT_EQ(*got, *c.ticket) << c.query;
  }
}

TEST(WtQuery, SingleValueMustOccurOnceNonEmptyAndUnencoded) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"cap=x", "x"},
      {"cap=x&cap=x", std::nullopt},
      {"cap=", std::nullopt},
      {"cap", std::nullopt},
      {"cap=a%20b", std::nullopt},
      {"cap=a=b", "a=b"},
      {"capx=1&cap=y", "y"},
      {"cap=y&cap", std::nullopt},
      {std::nullopt, std::nullopt},
      {"other=1", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(single_query_value(q, "cap"), c.value) << c.query.value_or("<none>");
  }
}

TEST(WtQuery, ResumeTokenShape) {
  struct Case {
    std::string token;
    bool usable;
  };
  const std::vector<Case> cases = {
      {std::string(8, 'a'), true},    {std::string(128, 'Z'), true}, {std::string(7, 'a'), false},
      {std::string(129, 'a'), false}, {"resume-ab_9", true},         {"resume.abc", false},
      {"resume=abc", false},          {"resume abc", false},         {"r\xc3\xa9sum\xc3\xa9-xx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_token_usable(c.token), c.usable) << c.token;
}

// ---- fakes of the session machinery ----

struct RootScript {
  std::optional<std::string> start_error;  // start_direct fails with this
  std::optional<std::string> root_error;   // the root dies with this
  // When set, the root waits for it before ending.
  std::shared_ptr<rt::CancellationToken> release;
};

struct IngressLog {
  std::atomic<int> started{0};
  std::atomic<int> carriers_closed{0};
  std::vector<std::string> owners;
  std::mutex mu;
};

class ScriptedRoot final : public WtRoot {
 public:
  ScriptedRoot(RootScript s, std::shared_ptr<IngressLog> log) : s_(std::move(s)), log_(std::move(log)) {}
  rt::Task<std::expected<void, std::string>> finished() override {
    if (s_.release) co_await s_.release->cancelled();
    if (s_.root_error) co_return std::unexpected(*s_.root_error);
    co_return std::expected<void, std::string>{};
  }
  void close_carrier() override { log_->carriers_closed.fetch_add(1); }

 private:
  RootScript s_;
  std::shared_ptr<IngressLog> log_;
};

class ScriptedAccepted final : public WtAcceptedIngress {
 public:
  ScriptedAccepted(rt::CancellationToken stop, RootScript s, std::shared_ptr<IngressLog> log)
      : stop_(std::move(stop)), s_(std::move(s)), log_(std::move(log)) {}
  rt::CancellationToken stop_signal() override { return stop_; }
  rt::Task<std::expected<std::unique_ptr<WtRoot>, std::string>> start_direct(quic::Session, quic::Connection,
                                                                             auth::LanOwner owner) override {
    {
      std::lock_guard lock(log_->mu);
      log_->owners.push_back(owner.user);
    }
    log_->started.fetch_add(1);
    if (s_.start_error) co_return std::unexpected(*s_.start_error);
    co_return std::make_unique<ScriptedRoot>(s_, log_);
  }

 private:
  rt::CancellationToken stop_;
  RootScript s_;
  std::shared_ptr<IngressLog> log_;
};

class ScriptedIngress final : public WtActorIngress {
 public:
  std::expected<std::unique_ptr<WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    if (sealed) return std::unexpected(std::string("acceptance sealed"));
    return std::make_unique<ScriptedAccepted>(stop, script, log);
  }
  bool sealed = false;
  rt::CancellationToken stop;
  RootScript script;
  std::shared_ptr<IngressLog> log = std::make_shared<IngressLog>();
};

enum class UpgradeScript { succeed, fail, stop_then_hang, cancel_caller_then_hang };

class WtEndpointTest : public ::testing::Test {
 public:  // the coroutine bodies below reach the fixture through a reference
  WtEndpointTest() {
    auth::Options o;
    o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "", "right");
    o.clock = std::make_shared<auth::testing::FakeClock>();
    o.random = std::make_shared<auth::testing::FakeRandom>();
    auth_ = std::make_unique<auth::Auth>(std::move(o));
    session_ = *auth_->try_login(platform::http::SocketAddress::parse("192.168.1.7:9").value(), "right");
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  ~WtEndpointTest() override { platform::log::testing::reset_global(); }

  std::string ticket(std::optional<std::string_view> resume = std::nullopt) {
    auto t = auth_->issue_wt_ticket_with_resume(session_, resume);
    EXPECT_EQ(t.kind, auth::TicketIssue::Kind::issued);
    return t.ticket;
  }

  WtEndpointDeps deps() {
    WtEndpointDeps d;
    d.auth = [this]() -> auth::Auth& { return *auth_; };
    d.resume_table = &table_;
    d.close_session = [this](const quic::Session&, std::uint32_t code, std::string_view reason) {
      session_closes_.push_back(std::to_string(code) + " " + std::string(reason));
    };
    d.upgrade = [this](Request&) -> rt::Task<std::expected<quic::Session, quic::Error>> {
      upgrades_.fetch_add(1);
      switch (upgrade_) {
        case UpgradeScript::succeed: co_return quic::Session{};
        case UpgradeScript::fail: co_return std::unexpected(quic::Error{"not an extended CONNECT"});
        case UpgradeScript::stop_then_hang:
          ingress_->stop.cancel();
          co_await rt::CancellationToken().cancelled();
          break;
        case UpgradeScript::cancel_caller_then_hang:
          drop_caller_.cancel();
          co_await rt::CancellationToken().cancelled();
          break;
      }
      co_return std::unexpected(quic::Error{"unreachable"});
    };
    return d;
  }

  static Request wt_request(std::string_view target) {
    Request req;
    req.set_method("CONNECT");
    req.set_target(target);
    req.set_version(platform::http::Version::http3);
    req.set_peer_addr(platform::http::SocketAddress::parse("192.168.1.7:9"));
    return req;
  }

  unsigned actor(std::string_view target, std::shared_ptr<ActorWtTrace> trace = nullptr) {
    ActorWtHandler h(deps(), ingress_);
    Request req = wt_request(target);
    Response res;
    rt::Runtime r = rt::Runtime::multi_thread(1);
    r.block_on(h.handle_with_trace(req, res, std::move(trace)));
    return res.status();
  }

  unsigned reference(std::string_view target) {
    TavricWtHandler h(
        deps(),
        [this](quic::Session, quic::Connection,
               std::optional<tavric_tray_ipc::Route> route) -> rt::Task<std::expected<void, std::string>> {
          routes_.push_back(route);
          if (session_error_) co_return std::unexpected(*session_error_);
          co_return std::expected<void, std::string>{};
        });
    Request req = wt_request(target);
    Response res;
    rt::Runtime r = rt::Runtime::multi_thread(1);
    r.block_on(h.handle(req, res));
    return res.status();
  }

  static std::string last_stage(const ActorWtTrace& trace) { return trace.requests().back().stage; }

  std::unique_ptr<auth::Auth> auth_;
  std::string session_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  wt_resume::Table table_;
  // Each refused session's close, as "code reason".
  std::vector<std::string> session_closes_;
  std::shared_ptr<ScriptedIngress> ingress_ = std::make_shared<ScriptedIngress>();
  UpgradeScript upgrade_ = UpgradeScript::succeed;
  std::atomic<int> upgrades_{0};
  rt::CancellationToken drop_caller_;
  std::vector<std::optional<tavric_tray_ipc::Route>> routes_;
  std::optional<std::string> session_error_;
};

TEST_F(WtEndpointTest, BadTicketsAre403InBothModesWithOneReferenceWarningEach) {
  const std::string good = ticket();
  // The minted ticket with its first character percent-encoded: decoding would make it valid.
  char escape[4];
  std::snprintf(escape, sizeof escape, "%%%02x", static_cast<unsigned>(good[0]));
  const std::string encoded = escape + good.substr(1);
  const std::vector<std::string> targets = {"/wt", "/wt?ticket=", "/wt?tickets=x", "/wt?ticket=" + encoded,
                                            "/wt?ticket=" + std::string(64, 'e')};
  for (const auto& t : targets) {
    EXPECT_EQ(reference(t), 403U) << t;
    EXPECT_EQ(actor(t), 403U) << t;
  }
  EXPECT_EQ(log_->count("web WT session rejected — missing/invalid connect ticket"), targets.size());
  EXPECT_EQ(upgrades_.load(), 0);
  EXPECT_EQ(ingress_->log->started.load(), 0);
}

TEST_F(WtEndpointTest, ATicketServesThreeSessionsAndTheFourthUseIs403) {
  const std::string t = ticket();
  const std::string target = "/wt?foo=1&ticket=" + t + "&ticket=other";
  EXPECT_EQ(reference(target), 200U);
  EXPECT_EQ(actor(target), 200U);
  EXPECT_EQ(reference(target), 200U);
  EXPECT_EQ(actor(target), 403U);
  EXPECT_EQ(reference(target), 403U);
  EXPECT_EQ(log_->count("web WebTransport session accepted — pumping video"), 2U);
  ASSERT_EQ(routes_.size(), 2U);
  EXPECT_EQ(routes_[0], tavric_tray_ipc::Route::lan);
  EXPECT_EQ(ingress_->log->owners, std::vector<std::string>{"ana"});
  // Without a QUIC connection each mode says so at its own level.
  EXPECT_EQ(log_->count("no quic connection extension — path_stats telemetry off"), 2U);
  EXPECT_EQ(log_->count("Actor /wt has no quic connection extension — path_stats telemetry off"), 1U);
}

TEST_F(WtEndpointTest, SealedActorRefuses503BeforeTheTicketIsLookedAt) {
  const std::string t = ticket();
  auto trace = ActorWtTrace::create(std::nullopt);
  ingress_->sealed = true;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(actor("/wt?ticket=" + t, trace), 503U);
  EXPECT_EQ(last_stage(*trace), "ingress_refused_503");
  EXPECT_FALSE(trace->requests().back().ticket.has_value());
  ingress_->sealed = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(actor("/wt?ticket=" + t), 200U);  // no use was spent
}

TEST_F(WtEndpointTest, ActorOutcomesSetStatusLogAndTraceTheirStage) {
  struct Case {
    std::string name;
    UpgradeScript upgrade;
    bool stop_first;
    RootScript root;
    unsigned status;
    std::string stage;
    std::string warning;  // "" for none
    int started;
    int carriers_closed;
    // The session's close the page reads its refusal from: "code reason", "" for none.
    std::string session_close;
  };
  const std::string busy =
      "a Native session is already active; native RTP and datachannel video cannot run at the same time";
  const std::vector<Case> cases = {
      {"normal", UpgradeScript::succeed, false, {}, 200, "root_finished", "", 1, 0, ""},
      {"upgrade fails", UpgradeScript::fail, false, {}, 400, "upgrade_error_400", "Actor WT upgrade failed", 0, 0, ""},
      {"stop during upgrade", UpgradeScript::stop_then_hang, false, {}, 503, "upgrade_host_stop_503", "", 0, 0, ""},
      // A stop already set wins even though the upgrade is ready at once.
      {"stop before upgrade", UpgradeScript::succeed, true, {}, 503, "upgrade_host_stop_503", "", 0, 0, ""},
      {"start refused",
       UpgradeScript::succeed,
       false,
       {.start_error = "sealed"},
       200,
       "start_direct_error",
       "Actor WT admission failed",
       1,
       0,
       "1 sealed"},
      // The other media path's refusal reaches the page in the host's words.
      {"refused beside the other path",
       UpgradeScript::succeed,
       false,
       {.start_error = busy},
       200,
       "start_direct_error",
       "Actor WT admission failed",
       1,
       0,
       "1 " + busy},
      {"root dies",
       UpgradeScript::succeed,
       false,
       {.root_error = "panicked: boom"},
       200,
       "root_error",
       "Actor WT root died",
       1,
       1,
       ""},
  };
  for (const auto& c : cases) {
    ingress_ = std::make_shared<ScriptedIngress>();
    ingress_->script = c.root;
    if (c.stop_first) ingress_->stop.cancel();
    upgrade_ = c.upgrade;
    auto trace = ActorWtTrace::create(std::nullopt);
    const std::size_t warnings_before = c.warning.empty() ? 0 : log_->count(c.warning);
    EXPECT_EQ(actor("/wt?ticket=" + ticket("resume-" + c.name.substr(0, 4) + "xxxx"), trace), c.status) << c.name;
    const auto rec = trace->requests().back();
    EXPECT_EQ(rec.stage, c.stage) << c.name;
    EXPECT_FALSE(rec.active) << c.name;
    ASSERT_TRUE(rec.ticket.has_value()) << c.name;
    EXPECT_EQ(rec.ticket->outcome, auth::TicketClass::accepted) << c.name;
    EXPECT_TRUE(rec.ticket->hex_64) << c.name;
    if (!c.warning.empty()) EXPECT_EQ(log_->count(c.warning), warnings_before + 1) << c.name;
    EXPECT_EQ(ingress_->log->started.load(), c.started) << c.name;
    EXPECT_EQ(ingress_->log->carriers_closed.load(), c.carriers_closed) << c.name;
    EXPECT_EQ(session_closes_,
              c.session_close.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.session_close})
        << c.name;
    session_closes_.clear();
  }
}

TEST_F(WtEndpointTest, ActorTicketShapesInTheTrace) {
  auto trace = ActorWtTrace::create(std::nullopt);
  EXPECT_EQ(actor("/wt", trace), 403U);
  auto missing = trace->requests().back();
  ASSERT_TRUE(missing.ticket.has_value());
  EXPECT_FALSE(missing.ticket->query_present);
  EXPECT_FALSE(missing.ticket->ticket_present);
  EXPECT_EQ(missing.ticket->len, 0U);
  EXPECT_FALSE(missing.ticket->hex_64);
  EXPECT_EQ(missing.ticket->outcome, auth::TicketClass::empty);
  EXPECT_EQ(missing.stage, "ticket_refused_403");

  EXPECT_EQ(actor("/wt?ticket=" + std::string(64, 'A'), trace), 403U);
  auto unknown = trace->requests().back();
  EXPECT_TRUE(unknown.ticket->hex_64);
  EXPECT_TRUE(unknown.ticket->query_present);
  EXPECT_EQ(unknown.ticket->outcome, auth::TicketClass::unknown);
  EXPECT_EQ(unknown.path, "/wt");
  EXPECT_EQ(unknown.http_version, "HTTP/3.0");
  EXPECT_FALSE(unknown.quic_present);
}

TEST_F(WtEndpointTest, RequestDroppedDuringTheUpgradeRecordsUpgradeCancelled) {
  auto trace = ActorWtTrace::create(std::nullopt);
  upgrade_ = UpgradeScript::cancel_caller_then_hang;
  ActorWtHandler h(deps(), ingress_);
  Request req = wt_request("/wt?ticket=" + ticket());
  Response res;
  rt::Runtime r = rt::Runtime::multi_thread(1);
  r.block_on([](ActorWtHandler& handler, Request& q, Response& s, std::shared_ptr<ActorWtTrace> tr,
                rt::CancellationToken drop) -> rt::Task<void> {
    // The handler loses the select while suspended in its upgrade: its frame is destroyed, as when a client goes away.
    auto raced = co_await rt::select_biased(drop.cancelled(), handler.handle_with_trace(q, s, std::move(tr)));
    EXPECT_EQ(raced.index(), 0U);
  }(h, req, res, trace, drop_caller_));
  EXPECT_EQ(last_stage(*trace), "upgrade_cancelled");
  EXPECT_FALSE(trace->requests().back().active);
}

// A session held open while the test runs a second request beside it.
TEST_F(WtEndpointTest, FailedSecondRequestLeavesTheFirstRegisteredASucceedingOneTakesOver) {
  for (bool actor_mode : {true, false}) {
    const std::string token = actor_mode ? "resume-actor-1" : "resume-ref-1";
    auto release = std::make_shared<rt::CancellationToken>();
    ingress_ = std::make_shared<ScriptedIngress>();
    ingress_->script.release = release;
    auto [started_tx, started_rx] = rt::oneshot::channel<bool>();
    auto started = std::make_shared<rt::oneshot::Sender<bool>>(std::move(started_tx));

    auto first_deps = deps();
    auto hold_first = [started, release](
                          quic::Session, quic::Connection,
                          std::optional<tavric_tray_ipc::Route>) -> rt::Task<std::expected<void, std::string>> {
      (void)started->send(true);
      co_await release->cancelled();
      co_return std::expected<void, std::string>{};
    };
    std::shared_ptr<platform::http::Handler> first;
    if (actor_mode) {
      first = std::make_shared<ActorWtHandler>(first_deps, ingress_);
    } else {
      first = std::make_shared<TavricWtHandler>(first_deps, hold_first);
    }
    const std::string t = ticket(token);
    rt::Runtime r = rt::Runtime::multi_thread(1);
    r.block_on([](WtEndpointTest& self, std::shared_ptr<platform::http::Handler> h, std::string target,
                  rt::oneshot::Receiver<bool> started_rx, std::shared_ptr<rt::CancellationToken> release,
                  std::string token, bool actor_mode) -> rt::Task<void> {
      Request req = wt_request(target);
      Response res;
      auto running = rt::spawn(h->handle(req, res));
      if (actor_mode) {
        // The scripted root is waiting on `release`: the first session is live once start_direct ran.
        while (self.ingress_->log->started.load() == 0) co_await rt::yield_now();
      } else {
        (void)co_await std::move(started_rx);
      }
      const auto first_gen = self.table_.holder(token);
      EXPECT_TRUE(first_gen.has_value());

      // A second request with the same token whose upgrade fails: 400, and the first keeps its slot.
      self.upgrade_ = UpgradeScript::fail;
      Request second = wt_request(target);
      Response second_res;
      if (actor_mode) {
        ActorWtHandler h2(self.deps(), self.ingress_);
        co_await h2.handle(second, second_res);
      } else {
        TavricWtHandler h2(self.deps(), nullptr);
        co_await h2.handle(second, second_res);
      }
      EXPECT_EQ(second_res.status(), 400U);
      EXPECT_EQ(self.table_.holder(token), first_gen);
      EXPECT_EQ(self.log_->count("WT session resumed by a newer connection"), 0U);

      release->cancel();
      (void)co_await running;
      EXPECT_EQ(res.status(), 200U);
      EXPECT_FALSE(self.table_.holder(token).has_value());
      self.upgrade_ = UpgradeScript::succeed;
    }(*this, first, "/wt?ticket=" + t, std::move(started_rx), release, token, actor_mode));
  }
}

// Given no table, a handler keeps its own for every session it takes: a
// second session with the token the first holds resumes it there.
TEST_F(WtEndpointTest, AHandlerGivenNoTableSharesItsOwnBetweenItsSessions) {
  auto release = std::make_shared<rt::CancellationToken>();
  ingress_ = std::make_shared<ScriptedIngress>();
  ingress_->script.release = release;
  auto no_table = deps();
  no_table.resume_table = nullptr;
  auto handler = std::make_shared<ActorWtHandler>(no_table, ingress_);
  const std::string first = ticket("resume-own-1");
  const std::string second = ticket("resume-own-1");
  rt::Runtime r = rt::Runtime::multi_thread(1);
  r.block_on([](WtEndpointTest& self, std::shared_ptr<ActorWtHandler> h, std::string first, std::string second,
                std::shared_ptr<rt::CancellationToken> release) -> rt::Task<void> {
    Request req = wt_request("/wt?ticket=" + first);
    Response res;
    auto running = rt::spawn(h->handle(req, res));
    while (self.ingress_->log->started.load() == 0) co_await rt::yield_now();
    EXPECT_EQ(self.log_->count("WT session resumed by a newer connection"), 0U);

    Request again = wt_request("/wt?ticket=" + second);
    Response again_res;
    auto resumed = rt::spawn(h->handle(again, again_res));
    while (self.ingress_->log->started.load() < 2) co_await rt::yield_now();
    EXPECT_EQ(self.log_->count("WT session resumed by a newer connection"), 1U);
    EXPECT_FALSE(self.table_.holder("resume-own-1").has_value());  // the fixture's table stays out of it

    release->cancel();
    (void)co_await running;
    (void)co_await resumed;
    EXPECT_EQ(res.status(), 200U);
    EXPECT_EQ(again_res.status(), 200U);
  }(*this, handler, first, second, release));
}

}  // namespace
}  // namespace tavric_host::web_app
