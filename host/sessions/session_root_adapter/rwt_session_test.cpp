// A relayed WebTransport session's work: each way its claim fails, a refused
// admission, a root that is gone, a root that lives (tracked by the edge
// route) and one that panics — what is logged and what is closed.
#include "host/sessions/session_root_adapter/rwt_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/web/local_control/routes.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/testing/panic_capture.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::session_root_adapter {
namespace rwt_session_test {
namespace {

namespace ss = stream_supervisor;
using namespace std::chrono_literals;

constexpr ids::SessionId kSession{11};
constexpr ids::SessionTaskLease kLease{4};

// A session whose claim and admission the test scripts.
struct ScriptedSession final : RwtSession {
  std::optional<rt::oneshot::Receiver<std::expected<void, std::string>>> claim_rx;
  std::expected<void, std::string> admission = {};  // an error: refused with that text
  std::shared_ptr<ss::StopSignal> transport_closed = ss::StopSignal::create();
  std::vector<std::string> events;

  rt::Task<std::expected<void, std::string>> claim() override {
    events.push_back("claim");
    auto got = co_await std::move(*claim_rx);
    if (!got) co_await rt::sleep_forever();  // the viewer never sends its frame
    co_return std::move(*got);
  }
  rt::Task<std::expected<Admitted, std::string>> admit() override {
    events.push_back("admit");
    if (!admission) co_return std::unexpected(admission.error());
    auto [reply_tx, reply_rx] = rt::oneshot::channel<tavric_host_control::outcome::Reply>();
    auto [act_tx, act_rx] = rt::oneshot::channel<handles::ActivatedSession>();
    co_return Admitted{kSession, nullptr, handles::WireReplyRoute(ids::ReplyTarget{1}, std::move(reply_rx)),
                       handles::ActivationRoute(std::move(act_rx))};
  }
  RootAttachment attachment(Admitted) override {
    events.push_back("attachment");
    RootAttachment a;
    a.close = [this]() -> rt::Task<void> {
      events.push_back("root closes");
      co_return;
    };
    a.closed = transport_closed->wait();
    return a;
  }
  void close() override { events.push_back("close"); }
  void refuse(std::string_view reason) override { events.push_back("refuse " + std::string(reason)); }
  void close_connection(std::uint64_t code, std::string_view reason) override {
    events.push_back("close_connection " + std::to_string(code) + " " + std::string(reason));
  }
};

// A root that waits for its transport, then for the transport's close (or
// panics once it has it, when told to); the roots-wide stop ends it.
SessionRootBody root_body(bool panics, std::shared_ptr<bool> attached) {
  return [panics, attached = std::move(attached)](rt::oneshot::Receiver<RootAttachment> rx,
                                                  std::shared_ptr<ss::StopSignal> stop) -> rt::Task<void> {
    auto won = co_await rt::select_biased(stop->wait(), rx);  // a root never attached ends at shutdown
    if (won.index() == 0) co_return;
    auto& got = std::get<1>(won);
    if (!got) co_return;
    *attached = true;
    if (panics) rt::panic("root broke an invariant");
    (void)co_await rt::select_biased(stop->wait(), std::move(got->closed));
    co_await got->close();
  };
}

// Whether some logged line holds `text`, and every line's target is the
// WebTransport carrier's.
bool logged(const platform::log::testing::RecordingReceiver& log, std::string_view text) {
  for (const auto& e : log.events()) {
    if (e.payload.find(text) != std::string::npos) return e.target == "tavric_host::carrier_web_wt";
  }
  return false;
}

rt::Task<void> settle() {
  for (int i = 0; i < 32; ++i) co_await rt::yield_now();
}

struct Rig {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  RootsHandle owner = RootsHandle::create();
  rt::CancellationToken run;
  test_support::ScratchDir dir{"tavric-rwt"};
  local_control::LocalControl controls{{.path = dir.path() / "access-routes.json", .velid_requested = true}};
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::optional<rt::oneshot::Sender<std::expected<void, std::string>>> claim_tx;
  Rig() {
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
    controls.initialize_routes();
    auto [tx, rx] = rt::oneshot::channel<std::expected<void, std::string>>();
    claim_tx.emplace(std::move(tx));
    session->claim_rx.emplace(std::move(rx));
  }
  ~Rig() { platform::log::testing::reset_global(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

TEST(RwtSession, AClaimThatDoesNotCompleteTearsTheSessionDown) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> then;  // once the claim is pending
    std::string error;
    rt::Duration elapsed;  // virtual time until the work ended
  };
  const std::vector<Case> cases = {
      {"silence past the deadline", [](Rig&) {}, "overall quarantine deadline elapsed before claim", 30s},
      {"the claim fails",
       [](Rig& r) { (void)r.claim_tx->send(std::unexpected(std::string("PoP claim deadline elapsed"))); },
       "PoP claim deadline elapsed", 0s},
      {"the host stops", [](Rig& r) { r.run.cancel(); }, "host stopped before claim", 0s},
      // Both at once: the listener's stop is looked at first.
      {"the listener stops as the host stops",
       [](Rig& r) {
         r.run.cancel();
         r.owner.stop_signal()->trigger();
       },
       "Actor listener stopped before claim", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.runtime.block_on([](Rig& r, const Case& c) -> rt::Task<void> {
      const rt::Instant start = rt::now();
      auto accepted = r.owner.accept().value();
      auto work = rt::spawn(
          accepted.own_ingress(rwt_session_work(accepted, r.run, start + kRwtQuarantine, r.session, r.controls)));
      co_await settle();
      c.then(r);
      auto done = co_await std::move(work);
      EXPECT_TRUE(done.has_value() && done->has_value()) << "the work always succeeds";
      // The connection closes once the refusal has had its time to reach the viewer.
      EXPECT_EQ(rt::now() - start, c.elapsed + kRefusalGrace);
    }(rig, c));
    EXPECT_EQ(rig.log->count("/rwt quarantine: claim failed — tearing down"), 1U);
    EXPECT_TRUE(logged(*rig.log, c.error)) << c.error;
    // The viewer is told why on the session's close, before the connection goes.
    EXPECT_EQ(rig.session->events,
              (std::vector<std::string>{"claim", "refuse " + c.error, "close_connection 0 tavric session ended"}));
  }
}

TEST(RwtSession, AnAdmittedSessionLivesInItsRootTrackedByTheEdgeRoute) {
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
    bool root_registered;
    bool root_panics;
    std::vector<std::string> events;
    std::string logged;  // "": nothing
  };
  const std::vector<Case> cases = {
      {"admitted: the root runs until its transport closes",
       std::nullopt,
       true,
       false,
       {"claim", "admit", "attachment", "root closes"},
       ""},
      {"refused",
       std::string("NotAuthorized"),
       true,
       false,
       {"claim", "admit", "refuse Actor admission: NotAuthorized", "close"},
       "Actor /rwt admission refused"},
      {"no root for the session",
       std::nullopt,
       false,
       false,
       {"claim", "admit", "attachment", "root closes"},
       "Actor /rwt admission refused"},
      {"the root panics",
       std::nullopt,
       true,
       true,
       {"claim", "admit", "attachment", "close_connection 0 tavric session ended"},
       "Actor /rwt registered root panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    platform::runtime::testing::PanicCapture capture;
    if (c.refusal) rig.session->admission = std::unexpected(*c.refusal);
    auto attached = std::make_shared<bool>(false);
    rig.runtime.block_on([](Rig& r, const Case& c, std::shared_ptr<bool> attached) -> rt::Task<void> {
      if (c.root_registered) (void)r.owner.book_root(kLease, kSession, root_body(c.root_panics, attached));
      auto accepted = r.owner.accept().value();
      auto work = rt::spawn(
          accepted.own_ingress(rwt_session_work(accepted, r.run, rt::now() + kRwtQuarantine, r.session, r.controls)));
      (void)r.claim_tx->send(std::expected<void, std::string>{});
      co_await settle();
      if (*attached && !c.root_panics) {
        EXPECT_FALSE(work.is_finished()) << "the work lives as long as the root";
        EXPECT_EQ(r.controls.sessions_on(local_control::Route::edge), 1U);
        r.session->transport_closed->trigger();
      }
      auto done = co_await std::move(work);
      EXPECT_TRUE(done.has_value() && done->has_value());
      EXPECT_EQ(r.controls.sessions_on(local_control::Route::edge), 0U);
    }(rig, c, attached));
    EXPECT_EQ(rig.session->events, c.events);
    if (c.logged.empty()) {
      EXPECT_EQ(rig.log->count("Actor /rwt"), 0U);
    } else {
      EXPECT_EQ(rig.log->count(c.logged), 1U);
    }
    if (c.refusal) EXPECT_TRUE(logged(*rig.log, "Actor admission: " + *c.refusal));
    if (!c.root_registered) EXPECT_TRUE(logged(*rig.log, "session root retired before transport attachment"));
    (void)rig.runtime.block_on(rig.owner.shutdown());
  }
}

}  // namespace
}  // namespace rwt_session_test
}  // namespace tavric_host::session_root_adapter
