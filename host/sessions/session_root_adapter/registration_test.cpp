/*
 * Runs ProductionRoots with a real roots book and egress on a virtual-time runtime, using small
 * root bodies written for the tests. The tests register session 7 under lease 3 from inside
 * block_on, yield so that the spawned root gets its turns, and shut the book down before block_on
 * returns. What a root was given or did comes back through shared state, because its inputs are
 * gone once its coroutine ends.
 */
#include "host/sessions/session_root_adapter/registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host-control/handles/gates.h"
#include "host-control/handles/mailbox.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;

// What the registered roots were given and saw.
struct RootsSeen {
  // One entry is added per root that started, so two equal entries mean that the same session and
  // lease ran twice.
  std::vector<std::string> roots;  // "session/lease quality|no-quality"
  int transports = 0;
};

// A root that records its inputs, waits for its transport (or the roots-wide
// stop), then supervises until the stop fires, holding its egress and
// quality slots; with `end_on_transport` it ends as soon as the transport came.
RootRunner recording_root(std::shared_ptr<RootsSeen> seen, bool end_on_transport = false) {
  return [seen = std::move(seen), end_on_transport](RootInputs in) -> rt::Task<void> {
    seen->roots.push_back(std::to_string(in.session.value()) + "/" + std::to_string(in.lease.value()) +
                          (in.quality ? " quality" : " no-quality"));
    // Index 0 is the roots-wide stop and index 1 the attachment. An empty value at index 1 means
    // that no transport will come, so both that and the stop end the root without counting a
    // transport.
    auto came = co_await rt::select_biased(in.roots_stop->wait(), std::move(in.attachment));
    if (came.index() == 0 || !std::get<1>(came)) co_return;
    ++seen->transports;
    if (!end_on_transport) co_await in.roots_stop->wait();
  };
}

// Gives the spawned tasks a fixed number of turns. Waiting on a condition instead would hang the
// tests that check a root is still alive or has nothing more to do.
rt::Task<void> let_run() {
  for (int i = 0; i < 16; ++i) co_await rt::yield_now();
}

// The null transport is enough because the recording root looks only at whether an attachment
// came, not at what is in it.
RootAttachment quiet_attachment() {
  return {.close = []() -> rt::Task<void> { co_return; }, .transport = nullptr};
}

TEST(ProductionRoots, RegisterAttachSuperviseAndJoinWithAndWithoutAQualityOwner) {
  for (const bool with_quality : {true, false}) {
    auto runtime = rt::Runtime::virtual_time();
    auto [owned, handle] = actor_quality::OwnedQuality::make(8'000'000, 1'000'000);
    auto [port, egress] = egress_adapter::ProductionEgress::make();
    RootsHandle owner = RootsHandle::create();
    auto seen = std::make_shared<RootsSeen>();
    std::optional<actor_quality::QualityHandle> quality;
    // Left empty, the handle makes register_root skip the quality reservation, so the root sees no
    // quality input and records "7/3 no-quality".
    if (with_quality) quality = handle;
    ProductionRoots roots(egress, owner, quality, recording_root(seen));
    // The state is passed as parameters, not captured: a coroutine lambda's captures live in the
    // closure object, while its parameters live in the coroutine frame.
    runtime.block_on([](ProductionRoots& r, RootsHandle& book, RootsSeen& s) -> rt::Task<void> {
      (void)r.register_root({ids::SessionId{7}, ids::SessionTaskLease{3}, std::nullopt});
      // Booking is done by the time register_root returns, so the count is checked before anything
      // is awaited.
      EXPECT_EQ(book.registered_count(), 1u);
      const ids::SessionId session{7};
      auto driver = co_await book.attach(session, quiet_attachment());
      EXPECT_TRUE(driver.has_value());
      co_await let_run();
      EXPECT_EQ(s.transports, 1);
      auto done = co_await book.shutdown();
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(book.driver_count(), 0u);
    }(roots, owner, *seen));
    EXPECT_EQ(seen->roots, std::vector<std::string>{with_quality ? "7/3 quality" : "7/3 no-quality"});
    EXPECT_TRUE(owned.drained());  // the root's quality slot went with it
  }
}

TEST(ProductionRoots, AFinishedRootIsReapedAtTheNextRegistrationAndItsLeaseMayComeBack) {
  auto runtime = rt::Runtime::virtual_time();
  auto [port, egress] = egress_adapter::ProductionEgress::make();
  RootsHandle owner = RootsHandle::create();
  auto seen = std::make_shared<RootsSeen>();
  // With the flag set, the attachment alone ends this root, which lets the test have a finished
  // root while the book is still open.
  ProductionRoots roots(egress, owner, std::nullopt, recording_root(seen, true));
  // Has to be in place before the second registration, whose panic the test expects to catch as an
  // rt::Panic.
  platform::runtime::testing::PanicCapture capture;
  runtime.block_on([](ProductionRoots& r, RootsHandle& book) -> rt::Task<void> {
    // Kept const and passed by copy, so the same session and lease can be registered three times.
    const dispatch::SessionRootRegistration again{ids::SessionId{7}, ids::SessionTaskLease{3}, std::nullopt};
    (void)r.register_root(again);
    co_await let_run();
    // While the root lives, the session and lease cannot hold a second media task.
    EXPECT_THROW((void)r.register_root(again), rt::Panic);

    // The failed registration panicked at the egress reservation, before it reached the book, so
    // the first root is still the one that this attach finds.
    const ids::SessionId session{7};
    EXPECT_TRUE((co_await book.attach(session, quiet_attachment())).has_value());
    co_await let_run();
    EXPECT_EQ(book.driver_count(), 1u);  // ended, not yet reaped
    (void)r.register_root(again);        // reaps the ended root, books the new one
    // The count stays at 1 because one root left as another came: the ended one was reaped and the
    // new one was booked in the same call.
    EXPECT_EQ(book.driver_count(), 1u);
    EXPECT_EQ(book.registered_count(), 1u);
    auto done = co_await book.shutdown();
    EXPECT_TRUE(done.has_value());
  }(roots, owner));
  EXPECT_EQ(seen->roots, (std::vector<std::string>{"7/3 no-quality", "7/3 no-quality"}));
  // Two roots ran but the second was never given a transport, so shutdown ended it without adding
  // to the count.
  EXPECT_EQ(seen->transports, 1);
}

TEST(ProductionRoots, TheRootReportsItsEndThroughTheRegistrationsHandlesOnce) {
  namespace hc = tavric_host_control;
  auto runtime = rt::Runtime::virtual_time();
  auto [port, egress] = egress_adapter::ProductionEgress::make();
  RootsHandle owner = RootsHandle::create();
  auto wake = std::make_shared<handles::RuntimeWake>();
  // The fence and the cell below are both built into the lifecycle handle, so one end report can
  // be observed in two places.
  auto fence = std::make_shared<handles::SessionIngressFence>(
      ids::SessionId{7}, ids::SessionTaskLease{3}, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
  auto cell = std::make_shared<handles::TerminalCell>(wake);
  auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{40}, wake);
  mailbox->set_binding(hc::notification::TransportBinding{ids::SessionId{7}});

  // A root that reports twice over: only the first of each reaches the actor.
  ProductionRoots roots(egress, owner, std::nullopt, [](RootInputs in) -> rt::Task<void> {
    // The root reports without waiting for its attachment, so this test never attaches a
    // transport.
    in.reports->transport_ended();
    in.reports->report_end(SessionRootEndReason::MediaEnded);
    in.reports->transport_ended();
    in.reports->report_end(SessionRootEndReason::SupervisorLost);
    co_return;
  });
  dispatch::SessionRootRegistration registration{ids::SessionId{7}, ids::SessionTaskLease{3}, std::nullopt};
  registration.lifecycle = std::make_shared<handles::SessionLifecycleHandle>(fence, cell);
  registration.transport = std::make_shared<handles::TransportNotificationSink>(handles::IngressGates::open(), mailbox);
  runtime.block_on([](ProductionRoots& r, RootsHandle& book, dispatch::SessionRootRegistration reg) -> rt::Task<void> {
    (void)r.register_root(std::move(reg));
    co_await let_run();
    auto done = co_await book.shutdown();
    EXPECT_TRUE(done.has_value());
  }(roots, owner, std::move(registration)));

  EXPECT_EQ(fence->state(), handles::IngressState::Revoked);
  const auto causes = cell->close_and_drain();
  // Of the two end reports, MediaEnded came first and emptied the slot. SupervisorLost then found
  // nothing to report to, which leaves one cause instead of two.
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0], handles::TerminalCause(
                           hc::model::session::SessionEndCause::session_root(SessionRootEndReason::MediaEnded)));
  EXPECT_TRUE(mailbox->has_unreduced_terminal());
  EXPECT_FALSE(mailbox->take_observer_loss().has_value());  // the notice said it all
}

TEST(ProductionRoots, ARegistrationWithoutHandlesReportsNothing) {
  auto runtime = rt::Runtime::virtual_time();
  auto [port, egress] = egress_adapter::ProductionEgress::make();
  RootsHandle owner = RootsHandle::create();
  // Set after both report calls, the flag tells a root that got past them with empty slots from a
  // root that never ran.
  auto reported = std::make_shared<bool>(false);
  ProductionRoots roots(egress, owner, std::nullopt, [reported](RootInputs in) -> rt::Task<void> {
    in.reports->transport_ended();
    in.reports->report_end(SessionRootEndReason::ControlEnded);
    *reported = true;
    co_return;
  });
  runtime.block_on([](ProductionRoots& r, RootsHandle& book) -> rt::Task<void> {
    (void)r.register_root({ids::SessionId{7}, ids::SessionTaskLease{3}, std::nullopt});
    co_await let_run();
    EXPECT_TRUE((co_await book.shutdown()).has_value());
  }(roots, owner));
  EXPECT_TRUE(*reported);
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
