// Submitting session commands: the step order of a submission (which
// refusals carry a stamp, what is held while waiting), the quota, and the
// answers that come back.
#include "host-control/handles/session_handle.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

#include "host-control/handles/lifecycle.h"
#include "host-control/handles/testing/ingress_fixture.h"

namespace tavric_host_control::handles {
namespace {

namespace rt = platform::runtime;
using command::AddStream;
using command::ClaimControl;
using testing::IngressFixture;

using IntentResult = std::expected<void, SessionRefusal>;
using RequestResult = std::expected<WireReplyRoute, RefusedCommand>;

const command::SessionCommand kIntent = ClaimControl{};
// A request (built on use: its operation id is text).
command::SessionCommand add_stream() { return AddStream{ids::ClientOperationId("add-1"), {}}; }

// Lets every spawned task of a current-thread runtime run until it waits.
void settle(rt::Runtime& runtime) {
  runtime.block_on([]() -> rt::Task<void> {
    for (int i = 0; i < 64; ++i) co_await rt::yield_now();
  }());
}

RefusedCommand refused_of(const IntentResult& result) { return std::get<NotAccepted>(result.error()).refused; }

// The settled order: class check, preflight (gates, fence, clock stamp),
// quota, producer ticket, channel slot, answer slot, queue.
TEST(SubmissionOrderTest, RefusalsShowWhichStepsRan) {
  auto runtime = rt::Runtime::virtual_time();

  {  // 1. class check: nothing spent, no clock sample
    IngressFixture f;
    auto s = f.open_session(1);
    auto wrong = runtime.block_on(s.handle->submit_intent(add_stream()));
    EXPECT_EQ(refused_of(wrong), (RefusedCommand{add_stream(), Unstamped{}, SessionRefusalWhy::WrongClass}));
    auto wrong_request = runtime.block_on(s.handle->submit_request(kIntent));
    EXPECT_EQ(wrong_request.error().why, SessionRefusalWhy::WrongClass);
    EXPECT_EQ(f.clock->readings(), 0U);
    EXPECT_EQ(s.quota->available(), 8U);
  }
  {  // 2. preflight before quota: a closed fence is refused even with the quota gate closed
    IngressFixture f;
    auto s = f.open_session(1, /*open=*/false);
    s.quota->close();
    auto pending = runtime.block_on(s.handle->submit_intent(kIntent));
    EXPECT_EQ(refused_of(pending), (RefusedCommand{kIntent, Unstamped{}, SessionRefusalWhy::FenceClosed}));
    EXPECT_EQ(f.clock->readings(), 0U);  // the fence is checked before the clock
  }
  {  // 3. the stamp is taken before the quota wait: a closed quota gate refuses stamped
    IngressFixture f;
    auto s = f.open_session(1);
    s.quota->close();
    auto closed = runtime.block_on(s.handle->submit_intent(kIntent));
    EXPECT_EQ(refused_of(closed),
              (RefusedCommand{kIntent, Stamped{ids::Timestamp{100}}, SessionRefusalWhy::GatesClosed}));
  }
  {  // a poisoned clock refuses as gates closed, unstamped
    IngressFixture f;
    auto s = f.open_session(1);
    f.clock->push(50);
    ASSERT_TRUE(f.shared_clock->sample());
    ASSERT_FALSE(f.shared_clock->sample());  // 50 after 100: poisoned
    auto poisoned = runtime.block_on(s.handle->submit_intent(kIntent));
    EXPECT_EQ(refused_of(poisoned), (RefusedCommand{kIntent, Unstamped{}, SessionRefusalWhy::GatesClosed}));
  }
  {  // 6. the answer slot comes after the channel slot; a refusal there gives back what was held
    struct Case {
      bool close_book;
      SessionRefusalWhy why;
    };
    for (const Case c :
         {Case{true, SessionRefusalWhy::GatesClosed}, Case{false, SessionRefusalWhy::OutcomeIdSpaceExhausted}}) {
      IngressFixture f(SessionHandle::kCommandChannelCapacity, c.close_book ? 0 : ReceiptBook::kNumberLimit);
      auto s = f.open_session(1);
      if (c.close_book) f.receipts->close();
      auto refused = runtime.block_on(s.handle->submit_intent(kIntent));
      EXPECT_EQ(refused_of(refused), (RefusedCommand{kIntent, Stamped{ids::Timestamp{100}}, c.why}));
      EXPECT_EQ(s.quota->available(), 8U);                                        // the permit went back
      EXPECT_EQ(f.gates->live_producers(), 0U);                                   // the ticket left
      EXPECT_EQ(f.commands->capacity(), SessionHandle::kCommandChannelCapacity);  // the slot is free
    }
  }
}

TEST(SubmissionOrderTest, TheTicketIsHeldForTheChannelWaitButNotForTheQuotaWait) {
  auto runtime = rt::Runtime::virtual_time();
  IngressFixture f(/*channel_capacity=*/1);
  auto a = f.open_session(1);
  auto b = f.open_session(2);
  // Session 1 has no permit left: its submission waits for quota without a ticket.
  auto spent = runtime.block_on(a.quota->acquire());
  for (int i = 0; i < 7; ++i) std::move(*runtime.block_on(a.quota->acquire())).consume();
  auto waiting_for_quota = runtime.spawn(a.handle->submit_request(add_stream()));
  settle(runtime);
  EXPECT_FALSE(waiting_for_quota.is_finished());
  EXPECT_EQ(f.gates->live_producers(), 0U);
  EXPECT_EQ(f.clock->readings(), 1U);  // already stamped

  // Session 2 fills the one-slot channel, then waits for a slot with its ticket held.
  auto first = runtime.block_on(b.handle->submit_request(add_stream()));
  ASSERT_TRUE(first);
  auto waiting_for_slot = runtime.spawn(b.handle->submit_request(add_stream()));
  settle(runtime);
  EXPECT_FALSE(waiting_for_slot.is_finished());
  EXPECT_EQ(f.gates->live_producers(), 1U);

  ASSERT_TRUE(f.queue->try_recv());  // the actor takes one: the slot frees
  settle(runtime);
  EXPECT_TRUE(waiting_for_slot.is_finished());
  EXPECT_EQ(f.gates->live_producers(), 0U);
  spent.reset();  // a permit that was never consumed goes straight back
  settle(runtime);
  EXPECT_FALSE(waiting_for_quota.is_finished());  // now it waits for a slot, holding a ticket
  EXPECT_EQ(f.gates->live_producers(), 1U);
  ASSERT_TRUE(f.queue->try_recv());
  settle(runtime);
  EXPECT_TRUE(waiting_for_quota.is_finished());
  EXPECT_EQ(f.gates->live_producers(), 0U);
}

TEST(SessionHandleTest, TheNinthSubmissionWaitsForAPermit) {
  auto runtime = rt::Runtime::virtual_time();
  IngressFixture f;
  auto s = f.open_session(1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(runtime.block_on(s.handle->submit_request(add_stream())));
  EXPECT_EQ(s.quota->available(), 0U);
  auto ninth = runtime.spawn(s.handle->submit_request(add_stream()));
  settle(runtime);
  EXPECT_FALSE(ninth.is_finished());  // waiting, not failed
  ASSERT_TRUE(f.queue->try_recv());
  s.quota->give_back();  // the runtime serves one of the eight
  settle(runtime);
  ASSERT_TRUE(ninth.is_finished());
  auto joined = runtime.block_on([](rt::JoinHandle<RequestResult> h) -> rt::Task<bool> {
    auto result = co_await h;
    co_return result.has_value() && result->has_value();
  }(std::move(ninth)));
  EXPECT_TRUE(joined);
}

TEST(SessionHandleTest, AQueuedIntentResolvesByItsAcknowledgement) {
  auto runtime = rt::Runtime::virtual_time();
  struct Case {
    std::optional<CommitAck> ack;  // none: the receipt is closed unanswered
    bool committed;
    std::optional<SessionRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {DecidedIntent::committed(), true, std::nullopt},
      {DecidedIntent::completed(), true, std::nullopt},
      {DecidedIntent::refused(outcome::Refusal::NotController), false, Refused{outcome::Refusal::NotController}},
      {CatalogAnswer{}, false, Uncommitted{}},  // not a commit outcome
      {std::nullopt, false, Uncommitted{}},
  };
  for (const auto& c : cases) {
    IngressFixture f;
    auto s = f.open_session(7);
    auto submitted = runtime.spawn(s.handle->submit_intent(kIntent));
    settle(runtime);
    auto envelope = f.queue->try_recv();
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->session, ids::SessionId{7});
    EXPECT_EQ(envelope->received_at, ids::Timestamp{100});
    const auto target = std::get<ids::ReceiptTarget>(envelope->outcome);
    EXPECT_EQ(s.quota->available(), 7U);  // consumed: returned only when the actor serves it
    EXPECT_EQ(f.wake->count(), 1U);
    if (c.ack) {
      // Catalog answers do not fit an intent's receipt; fire refuses them, so close instead.
      if (std::holds_alternative<CatalogAnswer>(*c.ack)) {
        EXPECT_EQ(f.receipts->fire(target, *c.ack), ReceiptBook::Fire::DoesNotFit);
        f.receipts->close();
      } else {
        EXPECT_EQ(f.receipts->fire(target, *c.ack), ReceiptBook::Fire::Fired);
      }
    } else {
      EXPECT_EQ(f.receipts->retire(target)->disposition, 2);
    }
    auto result = runtime.block_on([](rt::JoinHandle<IntentResult> h) -> rt::Task<IntentResult> {
      auto joined = co_await h;
      co_return std::move(*joined);
    }(std::move(submitted)));
    EXPECT_EQ(result.has_value(), c.committed);
    if (c.refusal) {
      EXPECT_EQ(result.error(), *c.refusal);
    }
  }
}

// The catalogue request travels as an intent whose receipt is of the
// catalogue class (the actor's custody check halts on a catalogue answer
// released to any other receipt), and resolves to what the actor answered.
TEST(SessionHandleTest, ACatalogRequestResolvesToTheCatalogueItsReceiptCarries) {
  auto runtime = rt::Runtime::virtual_time();
  effect::CatalogSnapshot snapshot;
  snapshot.displays.push_back(
      effect::CatalogEntry{std::nullopt, model::stream::SourceSel::display(1), "Display 1", 1920, 1080});
  snapshot.windows.push_back(
      effect::CatalogEntry{std::nullopt, model::stream::SourceSel::window(42), "Notes", 800, 600});
  snapshot.current = model::stream::SourceSel::window(42);
  struct Case {
    const char* name;
    std::optional<CommitAck> ack;  // none: the receipt is closed unanswered
    std::expected<CatalogAudience, SessionRefusal> expected;
  };
  const std::vector<Case> cases = {
      {"the catalogue", CatalogAnswer{snapshot}, CatalogAudience{snapshot}},
      {"an answer without one", CatalogAnswer{}, CatalogAudience{}},
      {"refused", DecidedIntent::refused(outcome::Refusal::NotAuthorized),
       std::unexpected(Refused{outcome::Refusal::NotAuthorized})},
      {"closed unanswered", std::nullopt, std::unexpected(Uncommitted{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngressFixture f;
    auto s = f.open_session(4);
    auto listed = runtime.spawn(s.handle->list_catalog());
    settle(runtime);
    auto envelope = f.queue->try_recv();
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->command, command::SessionCommand{command::ListCatalog{}});
    const auto target = std::get<ids::ReceiptTarget>(envelope->outcome);
    EXPECT_EQ(f.receipts->expectation_of(target), (ReceiptExpectation{true, ids::SessionId{4}}));
    // A bare commit does not fit a catalogue receipt.
    EXPECT_EQ(f.receipts->fire(target, DecidedIntent::committed()), ReceiptBook::Fire::DoesNotFit);
    if (c.ack) {
      EXPECT_EQ(f.receipts->fire(target, *c.ack), ReceiptBook::Fire::Fired);
    } else {
      EXPECT_EQ(f.receipts->retire(target)->disposition, 2);
    }
    using Result = std::expected<CatalogAudience, SessionRefusal>;
    auto result = runtime.block_on([](rt::JoinHandle<Result> h) -> rt::Task<Result> {
      auto joined = co_await h;
      co_return std::move(*joined);
    }(std::move(listed)));
    EXPECT_EQ(result, c.expected);
  }
  {  // the same request through submit_intent is registered alike and commits on the catalogue
    IngressFixture f;
    auto s = f.open_session(5);
    const command::SessionCommand list = command::ListCatalog{};
    auto submitted = runtime.spawn(s.handle->submit_intent(list));
    settle(runtime);
    auto envelope = f.queue->try_recv();
    ASSERT_TRUE(envelope);
    const auto target = std::get<ids::ReceiptTarget>(envelope->outcome);
    EXPECT_EQ(f.receipts->expectation_of(target), (ReceiptExpectation{true, ids::SessionId{5}}));
    EXPECT_EQ(f.receipts->fire(target, CatalogAnswer{snapshot}), ReceiptBook::Fire::Fired);
    auto result = runtime.block_on([](rt::JoinHandle<IntentResult> h) -> rt::Task<IntentResult> {
      auto joined = co_await h;
      co_return std::move(*joined);
    }(std::move(submitted)));
    EXPECT_TRUE(result.has_value());
  }
  {  // a closed session is refused before anything is registered
    IngressFixture f;
    auto s = f.open_session(6, /*open=*/false);
    auto refused = runtime.block_on(s.handle->list_catalog());
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<NotAccepted>(refused.error()).refused.why, SessionRefusalWhy::FenceClosed);
    EXPECT_TRUE(f.receipts->live().empty());
  }
}

TEST(SessionHandleTest, ARequestReturnsItsRouteOnceQueued) {
  auto runtime = rt::Runtime::virtual_time();
  IngressFixture f;
  auto s = f.open_session(3);
  auto route = runtime.block_on(s.handle->submit_request(add_stream()));
  ASSERT_TRUE(route);
  auto envelope = f.queue->try_recv();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(std::get<ids::ReplyTarget>(envelope->outcome), route->target());
  const auto live = f.replies->live();
  ASSERT_EQ(live.size(), 1U);
  EXPECT_EQ(live[0].second, (ReplyExpectation{ids::SessionId{3}, ids::ClientOperationId("add-1"), 0}));
  const outcome::Reply ack = outcome::StreamAck{ids::ClientOperationId("add-1"), true, {ids::StreamId{2}}, {}};
  ASSERT_EQ(f.replies->release(route->target(), ack), ReplyBook::Release::Released);
  auto reply = runtime.block_on(std::move(*route).reply());
  EXPECT_EQ(reply, ack);

  auto unanswered = runtime.block_on(s.handle->submit_request(add_stream()));
  f.replies->close();
  EXPECT_EQ(runtime.block_on(std::move(*unanswered).reply()).error(), ReplyClosed::Uncommitted);
}

TEST(LifecycleHandlesTest, EndRevokesThenOffers) {
  auto wake = std::make_shared<RuntimeWake>();
  auto fence = std::make_shared<SessionIngressFence>(ids::SessionId{1}, ids::SessionTaskLease{1},
                                                     ids::AuthorizationIncarnation{2}, ids::AuthorizationRevision{5});
  *fence->lock() = IngressState::Open;
  auto cell = std::make_shared<TerminalCell>(wake);

  // A stale handle (an older revision) changes nothing.
  SessionRevocationHandle stale(fence, cell, ids::AuthorizationIncarnation{2}, ids::AuthorizationRevision{4});
  EXPECT_EQ(stale.revoke_authorization(ids::AuthorizationRevision{6}, model::session::AuthorizationEndReason::Expired),
            RevocationOutcome::NotDelivered);
  EXPECT_EQ(fence->state(), IngressState::Open);
  EXPECT_FALSE(cell->holds_cause());

  auto ended = SessionLifecycleHandle(fence, cell).end(model::session::SessionEndCause::logout());
  EXPECT_EQ(ended.outcome, OfferOutcome::Stored);
  EXPECT_EQ(fence->state(), IngressState::Revoked);
  SessionRevocationHandle current(fence, cell, ids::AuthorizationIncarnation{2}, ids::AuthorizationRevision{5});
  EXPECT_EQ(
      current.revoke_authorization(ids::AuthorizationRevision{6}, model::session::AuthorizationEndReason::GrantRevoked),
      RevocationOutcome::HeldBehindEarlier);
  EXPECT_EQ(
      current.revoke_authorization(ids::AuthorizationRevision{7}, model::session::AuthorizationEndReason::GrantRevoked),
      RevocationOutcome::NotDelivered);  // the follow-up slot is full
  auto late = SessionLifecycleHandle(fence, cell).end(model::session::SessionEndCause::transport_ended());
  EXPECT_EQ(late.outcome, OfferOutcome::Dropped);
  EXPECT_EQ(late.handed_back, model::session::SessionEndCause::transport_ended());
}

TEST(LifecycleHandlesTest, ShutdownIsRequestedOnce) {
  auto wake = std::make_shared<RuntimeWake>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  LocalLifecycleHandle local(flag, wake);
  local.request_shutdown();
  local.request_shutdown();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(wake->count(), 1U);
}

}  // namespace
}  // namespace tavric_host_control::handles
