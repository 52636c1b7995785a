#include "host/sessions/session_root_adapter/roots_book.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;

constexpr ids::SessionId kSession{7};
constexpr ids::SessionTaskLease kLease{3};

// The carrier of a test transport: how often it was closed.
struct Closes : AttachedTransport {
  int count = 0;
};
RootAttachment attachment_of(const std::shared_ptr<Closes>& transport) {
  return {.close = [transport]() -> rt::Task<void> {
            ++transport->count;
            co_return;
          },
          .transport = transport};
}

// What a test root saw: whether its transport came, and when it ended.
struct RootLog {
  bool attached = false;
  bool no_transport = false;
  bool ended = false;
};
// A root that waits for its transport, then supervises until the roots-wide
// stop fires.
SessionRootBody supervising_root(std::shared_ptr<RootLog> log) {
  return [log = std::move(log)](rt::oneshot::Receiver<RootAttachment> transport,
                                std::shared_ptr<ss::StopSignal> stop) -> rt::Task<void> {
    auto came = co_await std::move(transport);
    log->attached = came.has_value();
    log->no_transport = !came.has_value();
    if (came) co_await stop->wait();
    log->ended = true;
  };
}

// Lets every runnable task of the current-thread runtime run.
rt::Task<void> settle() {
  for (int i = 0; i < 16; ++i) co_await rt::yield_now();
}

struct Rig {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  RootsHandle owner = RootsHandle::create();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  Rig() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ~Rig() { platform::log::testing::reset_global(); }
};

TEST(RootsBook, ShutdownWaitsForCustodiesThenJoinsTheRootsAndLeavesNothingRunning) {
  Rig rig;
  rig.runtime.block_on([](Rig& r) -> rt::Task<void> {
    auto root = std::make_shared<RootLog>();
    RootDriver driver = r.owner.book_root(kLease, kSession, supervising_root(root));
    EXPECT_EQ(r.owner.registered_count(), 1u);

    // Ingress: an accepted handle hands the transport to the root.
    std::optional<RootsHandle> accepted = r.owner.accept().value();
    auto transport = std::make_shared<Closes>();
    auto attached = co_await accepted->attach(kSession, attachment_of(transport));
    EXPECT_TRUE(attached.has_value());
    co_await settle();
    EXPECT_TRUE(root->attached);
    EXPECT_EQ(r.owner.registered_count(), 0u);

    // Shutdown seals and stops at once, but waits for the live custody.
    auto shutdown = rt::spawn(r.owner.shutdown());
    co_await settle();
    EXPECT_FALSE(shutdown.is_finished());
    EXPECT_EQ(r.owner.accept().error(), "Actor listener acceptance is sealed");
    EXPECT_TRUE(r.owner.stop_signal()->is_set());
    EXPECT_TRUE(accepted->accept().has_value());  // the custody's own clone still works

    accepted.reset();  // the last custody ends
    auto result = co_await std::move(shutdown);
    EXPECT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(root->ended);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(r.owner.driver_count(), 0u);
    EXPECT_EQ(r.owner.registered_count(), 0u);
    EXPECT_EQ(r.owner.accepted_count(), 0u);
    EXPECT_EQ(r.owner.task_count(), 0u);
    EXPECT_EQ(transport->count, 0);  // the root owned it; the book never closed it
  }(rig));
}

TEST(RootsBook, ATransportWithoutARootIsClosedAndRefused) {
  struct Case {
    std::string name;
    bool registered;
    int attaches;
    bool root_gone;  // the root ended before its transport came
    std::vector<std::string> results;
    int closes;
  };
  const Case cases[] = {
      {"never registered", false, 1, false, {"session root retired before transport attachment"}, 1},
      {"attached twice", true, 2, false, {"", "session root retired before transport attachment"}, 1},
      {"root ended first", true, 1, true, {"session root retired before transport attachment"}, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.runtime.block_on([](Rig& r, const Case& k) -> rt::Task<void> {
      auto root = std::make_shared<RootLog>();
      if (k.registered) {
        SessionRootBody body = supervising_root(root);
        if (k.root_gone) {
          body = [](rt::oneshot::Receiver<RootAttachment>, std::shared_ptr<ss::StopSignal>) -> rt::Task<void> {
            co_return;
          };
        }
        (void)r.owner.book_root(kLease, kSession, body);
        co_await settle();
      }
      auto transport = std::make_shared<Closes>();
      std::vector<std::string> results;
      for (int i = 0; i < k.attaches; ++i) {
        auto got = co_await r.owner.attach(kSession, attachment_of(transport));
        results.push_back(got ? std::string() : got.error());
      }
      EXPECT_EQ(results, k.results) << k.name;
      EXPECT_EQ(transport->count, k.closes) << k.name;
      auto done = co_await r.owner.shutdown();
      EXPECT_TRUE(done.has_value()) << k.name;
    }(rig, c));
  }
}

TEST(RootsBook, AFinishedRootLeavesAtTheNextReapAndAFailedOneIsReportedOnce) {
  Rig rig;
  platform::runtime::testing::PanicCapture capture;
  rig.runtime.block_on([](Rig& r) -> rt::Task<void> {
    (void)r.owner.book_root(
        ids::SessionTaskLease{1}, ids::SessionId{1},
        [](rt::oneshot::Receiver<RootAttachment>, std::shared_ptr<ss::StopSignal>) -> rt::Task<void> { co_return; });
    (void)r.owner.book_root(
        ids::SessionTaskLease{2}, ids::SessionId{2},
        [](rt::oneshot::Receiver<RootAttachment>, std::shared_ptr<ss::StopSignal>) -> rt::Task<void> {
          co_await rt::yield_now();
          rt::panic("root invariant broken");
        });
    co_await settle();
    EXPECT_EQ(r.owner.driver_count(), 2u);  // finished, not yet reaped
    r.owner.reap_finished();
    r.owner.reap_finished();
    EXPECT_EQ(r.owner.driver_count(), 0u);
    EXPECT_EQ(r.owner.registered_count(), 0u);
    EXPECT_EQ(r.log->count("Actor root driver failed before its listener joined"), 1u);
    auto done = co_await r.owner.shutdown();
    EXPECT_TRUE(done.has_value());
  }(rig));
}

TEST(RootsBook, OwnedWorkAndWhoMayShutDown) {
  Rig rig;
  platform::runtime::testing::PanicCapture capture;
  rig.runtime.block_on([](Rig& r) -> rt::Task<void> {
    auto work = []() -> rt::Task<std::expected<int, std::string>> { co_return 42; };
    auto got = co_await r.owner.own_ingress(work());
    EXPECT_EQ(got, 42);

    std::optional<RootsHandle> accepted = r.owner.accept().value();
    auto refused = co_await accepted->shutdown();
    EXPECT_EQ(refused.error(), "shutdown requires the listener owner");
    EXPECT_FALSE(r.owner.stop_signal()->is_set());
    EXPECT_THROW(r.owner.own_cleanup([]() -> rt::Task<void> { co_return; }()), rt::Panic);

    // A cleanup started from the custody is awaited by shutdown, even though
    // the custody's handle is gone by then.
    auto cleaned = std::make_shared<bool>(false);
    accepted->own_cleanup([](std::shared_ptr<bool> flag, std::shared_ptr<ss::StopSignal> stop) -> rt::Task<void> {
      co_await stop->wait();
      *flag = true;
    }(cleaned, r.owner.stop_signal()));
    accepted.reset();
    auto done = co_await r.owner.shutdown();
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(*cleaned);
    auto late = co_await r.owner.own_ingress(work());
    EXPECT_EQ(late.error(), "Actor listener acceptance is sealed");
  }(rig));
}

TEST(RootsBook, AttachmentDiagnosticsNeedExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    std::size_t events;
  };
  const Case cases[] = {{"1", 1}, {"true", 0}, {"01", 0}, {"1 ", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    Rig rig;
    platform::env::ScopedVar diag("TAVRIC_ACTOR_ROOT_DIAG", c.value);
    rig.runtime.block_on([](Rig& r) -> rt::Task<void> {
      (void)co_await r.owner.attach(kSession, attachment_of(std::make_shared<Closes>()));
    }(rig));
    EXPECT_EQ(rig.log->count("Actor root attachment refused: registration retired"), c.events)
        << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
